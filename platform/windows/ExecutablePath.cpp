// Windows: the main module's full path (GetModuleFileNameW), whatever the current directory and
// however the program was started.
#include "platform/ExecutablePath.h"

#include <cstddef>
#include <string>

#include "base/Exception.h"
#include "platform/SystemError.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

// The longest path Windows knows, with the extended-length prefix.
constexpr std::size_t kLongestPath = 32768;

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      const DWORD error = ::GetLastError();
      throw EInOutError(SystemErrorText(static_cast<int>(error)));
    }
    // A path that fills the buffer may have been cut short: try again with more room.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= kLongestPath) throw EPathTooLongException("指定されたパスが長すぎます");
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string ExecutableFolder() {
  const std::wstring path = ModulePath();
  // The folder ends at the last "\" or ":", as Windows' own path functions see it.
  const auto last_separator = path.find_last_of(L"\\:");
  if (last_separator == std::wstring::npos) return {};
  return Utf8FromWide(std::wstring_view(path).substr(0, last_separator + 1));
}

std::string ExecutableName() noexcept {
  try {
    const std::wstring path = ModulePath();
    const auto last_separator = path.find_last_of(L"\\/:");
    return Utf8FromWide(last_separator == std::wstring::npos
                            ? std::wstring_view(path)
                            : std::wstring_view(path).substr(last_separator + 1));
  } catch (...) {
    return {};
  }
}

}  // namespace dbrefresh
