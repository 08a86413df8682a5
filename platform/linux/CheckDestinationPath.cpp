// Linux's path rules: a path of PATH_MAX bytes or more, or with a component longer than
// NAME_MAX bytes, is too long; an empty or blank path, or one that holds a NUL, is refused. A
// colon and the characters Windows refuses are ordinary here.
#include "platform/CheckDestinationPath.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "base/Exception.h"
#include "platform/FilePath.h"

namespace dbrefresh {

namespace {

bool IsTooLong(std::string_view path) {
  if (path.size() >= PATH_MAX) return true;
  std::size_t component_start = 0;
  while (component_start <= path.size()) {
    std::size_t component_end = path.find('/', component_start);
    if (component_end == std::string_view::npos) component_end = path.size();
    if (component_end - component_start > NAME_MAX) return true;
    component_start = component_end + 1;
  }
  return false;
}

// Empty, or nothing but blanks and control characters (every byte up to 0x20; in UTF-8 no
// other character has such bytes).
bool IsBlank(std::string_view path) {
  return std::all_of(path.begin(), path.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) <= 0x20; });
}

// A folder that cannot be looked at for another reason (no search permission, an I/O error)
// counts as present: creating the file there then fails with the real reason.
bool IsMissingFolder(const std::string& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) return !S_ISDIR(status.st_mode);
  return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
}

}  // namespace

void CheckDestinationPath(const std::string& path) {
  if (IsTooLong(path)) throw EPathTooLongException("指定されたパスが長すぎます");
  if (IsBlank(path) || path.find('\0') != std::string::npos) {
    throw EArgumentException("パスに無効な文字が含まれています");
  }
  if (IsMissingFolder(SplitFilePath(path).folder)) {
    throw EDirectoryNotFoundException("指定されたパスが見つかりません");
  }
}

}  // namespace dbrefresh
