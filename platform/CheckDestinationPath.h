#pragma once
#include <string>

namespace dbrefresh {

// The tests a data file's path must pass before anything is written, in this order: its length
// and the length of each component (EPathTooLongException), its characters (EArgumentException
// for an empty or blank path or a NUL), and its folder, which must exist as a directory
// (EDirectoryNotFoundException). Looks at the disk but changes nothing.
void CheckDestinationPath(const std::string& path);

}  // namespace dbrefresh
