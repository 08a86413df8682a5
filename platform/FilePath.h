#pragma once
// Splitting and completing file paths, as text (nothing on disk is looked at).
#include <string>
#include <string_view>

namespace dbrefresh {

struct FilePathParts {
  // Everything before the last separator ("/"; on Windows "\" as well). For a file in a root
  // the root itself with its separator ("/", "C:\"); "." when the path has no separator at
  // all, so that it names the current directory.
  std::string folder;
  // Everything after the last separator; empty when the path ends in one.
  std::string name;
};

FilePathParts SplitFilePath(std::string_view path);

// `path` made absolute against the current directory; unchanged when it cannot be. On Linux
// an absolute path is left as it is and nothing is resolved or normalised; on Windows it is
// the system's full path of `path` (GetFullPathNameW: "/" becomes "\", "." and ".." are
// taken out), as the system's messages name a file.
std::string AbsoluteFilePath(const std::string& path);

}  // namespace dbrefresh
