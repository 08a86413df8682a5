#pragma once
// Reading where a symbolic link points.
#include <optional>
#include <string>

namespace dbrefresh {

// The target of the symbolic link `name` (relative to the open folder `folder`, or to the
// current directory for AT_FDCWD), exactly as stored. On failure: nothing, with errno set
// (ENAMETOOLONG for a target longer than any path the system can use).
std::optional<std::string> ReadFileLink(int folder, const char* name);

}  // namespace dbrefresh
