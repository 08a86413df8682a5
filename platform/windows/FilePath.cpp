// Windows: "\" and "/" both separate; the full path is the system's (GetFullPathNameW).
#include "platform/FilePath.h"

#include <string>

#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {

FilePathParts SplitFilePath(std::string_view path) {
  const auto last_separator = path.find_last_of("\\/");
  if (last_separator == std::string_view::npos) return {".", std::string(path)};
  std::string_view folder = path.substr(0, last_separator);
  // A root keeps its separator: "C:" alone would name the drive's current directory and ""
  // nothing at all.
  if (folder.empty() || folder.ends_with(':')) folder = path.substr(0, last_separator + 1);
  return {std::string(folder), std::string(path.substr(last_separator + 1))};
}

std::string AbsoluteFilePath(const std::string& path) {
  try {
    const std::wstring wide = WideFromUtf8(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length == 0) return path;
      // Too small a buffer gives the size needed, its terminating NUL included.
      if (length < full.size()) {
        full.resize(length);
        return Utf8FromWide(full);
      }
      full.resize(length);
    }
  } catch (...) {
    return path;  // no memory for the conversion: the path as it was given still names it
  }
}

}  // namespace dbrefresh
