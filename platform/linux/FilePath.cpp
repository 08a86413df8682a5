/*
 * Splits paths at the last slash and makes relative ones absolute, as text only: links, "." and
 * ".." stay as they are.
 */
#include "platform/FilePath.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace dbrefresh {

FilePathParts SplitFilePath(std::string_view path) {
  const auto last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) return {".", std::string(path)};
  // The root keeps its slash: "/a" gives "/" and "a", "/x/a" gives "/x" and "a".
  const std::string_view folder = last_slash == 0 ? path.substr(0, 1) : path.substr(0, last_slash);
  return {std::string(folder), std::string(path.substr(last_slash + 1))};
}

std::string AbsoluteFilePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  struct FreeDeleter {
    void operator()(char* memory) const noexcept { std::free(memory); }
  };
  // glibc allocates a buffer of the right size when given none.
  const std::unique_ptr<char, FreeDeleter> current_directory(::getcwd(nullptr, 0));
  // Without a current directory the result stays relative.
  if (!current_directory) return path;
  std::string absolute = current_directory.get();
  // Only the root, "/", already ends with a slash.
  if (!absolute.ends_with('/')) absolute += '/';
  return absolute + path;
}

}  // namespace dbrefresh
