// Windows' path rules, in this order, the first that fails raising: a path of MAX_PATH (260)
// UTF-16 code units or more without the extended-length prefix "\\?\" is too long; a ":"
// anywhere but after a leading drive letter is not supported; an empty or blank path, or one
// that holds a control character, a double quote, "<", ">" or "|", is invalid; the path must
// expand to a full path; and the folder of that full path must exist as a directory.
#include "platform/CheckDestinationPath.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/FilePath.h"
#include "platform/SystemError.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

constexpr std::wstring_view kExtendedLengthPrefix = L"\\\\?\\";

[[noreturn]] void RefuseCharacters() {
  throw EArgumentException("パスに無効な文字が含まれています");
}

// The path after the extended-length prefix, if it has one.
std::wstring_view WithoutPrefix(std::wstring_view path) {
  if (path.starts_with(kExtendedLengthPrefix)) path.remove_prefix(kExtendedLengthPrefix.size());
  return path;
}

bool IsDriveLetter(wchar_t character) {
  return (character >= L'A' && character <= L'Z') || (character >= L'a' && character <= L'z');
}

bool HasMisplacedColon(std::wstring_view path) {
  const std::wstring_view rest = WithoutPrefix(path);
  for (std::size_t index = rest.find(L':'); index != std::wstring_view::npos;
       index = rest.find(L':', index + 1)) {
    if (index != 1 || !IsDriveLetter(rest[0])) return true;
  }
  return false;
}

bool IsBlank(std::wstring_view path) {
  return std::all_of(path.begin(), path.end(), [](wchar_t character) { return character <= 0x20; });
}

// The wildcards and "/" are not among them: they pass here and meet the system later.
bool HasInvalidCharacter(std::wstring_view path) {
  const std::wstring_view rest = WithoutPrefix(path);
  return std::any_of(rest.begin(), rest.end(), [](wchar_t character) {
    return character < 0x20 || character == L'"' || character == L'<' || character == L'>' ||
           character == L'|';
  });
}

// The full path of `path`, or `path` itself when the system reports only that no such file
// exists.
std::wstring ExpandedPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return path;
      throw ENotSupportedException(SystemErrorText(static_cast<int>(error)));
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size needed, its terminating NUL included
  }
}

// The reasons for which attributes that cannot be read mean that the folder is not there. Any
// other (access denied, say) counts as present: creating the file then fails with the real
// reason.
bool MeansMissing(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

bool IsMissingFolder(const std::wstring& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return MeansMissing(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // A link or junction counts only if what it leads to can be opened.
  const UniqueHandle opened(::CreateFileW(
      folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !opened.IsOpen();
}

}  // namespace

void CheckDestinationPath(const std::string& path) {
  const std::wstring wide = WideFromUtf8(path);
  if (wide.size() >= MAX_PATH && !wide.starts_with(kExtendedLengthPrefix)) {
    throw EPathTooLongException("指定されたパスが長すぎます");
  }
  if (HasMisplacedColon(wide)) throw ENotSupportedException("パスの形式がサポートされていません");
  if (IsBlank(wide) || HasInvalidCharacter(wide)) RefuseCharacters();
  const std::wstring expanded = ExpandedPath(wide);
  const std::string folder = SplitFilePath(Utf8FromWide(expanded)).folder;
  if (IsMissingFolder(WideFromUtf8(folder))) {
    throw EDirectoryNotFoundException("指定されたパスが見つかりません");
  }
}

}  // namespace dbrefresh
