#pragma once
#include <string>

namespace dbrefresh {

// The tests a data file's path must pass before anything is written, in this order: the
// system's rules for a path's length (EPathTooLongException) and characters
// (EArgumentException for an empty or blank path or a character no path may hold; on Windows
// also ENotSupportedException for a misplaced ":" and for a path the system cannot expand),
// then its folder, which must exist as a directory (EDirectoryNotFoundException). Looks at the
// disk but changes nothing. The rules of each system are told in its implementation.
void CheckDestinationPath(const std::string& path);

}  // namespace dbrefresh
