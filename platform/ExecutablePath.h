#pragma once
#include <string>

namespace dbrefresh {

// The folder of the running executable, as the system reports the executable's full path
// whatever the current directory, ending in its separator ("/" on Linux, "\" on Windows).
std::string ExecutableFolder();

// The name of the executable's file, without its folder ("dbrefresh" on Linux, "dbrefresh.exe"
// on Windows), for the lines that name the program; never fails.
std::string ExecutableName() noexcept;

}  // namespace dbrefresh
