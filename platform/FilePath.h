#pragma once
// Splitting and completing file paths, as text (nothing on disk is looked at).
#include <string>
#include <string_view>

namespace dbrefresh {

struct FilePathParts {
  // Everything before the last "/" ("/" itself for a file in the root, "." when the path has
  // no "/" at all, so that it names the current directory).
  std::string folder;
  // Everything after the last "/"; empty when the path ends in "/".
  std::string name;
};

FilePathParts SplitFilePath(std::string_view path);

// `path` made absolute against the current directory; unchanged when it is absolute already or
// the current directory cannot be found. Nothing is resolved or normalised.
std::string AbsoluteFilePath(const std::string& path);

}  // namespace dbrefresh
