#pragma once
#include <string>

namespace dbrefresh {

// The folder of the running executable (resolved from /proc/self/exe), ending in "/".
std::string ExecutableFolder();

// The name the process was started by, without its folder ("dbrefresh"), for the lines that
// name the program; never fails.
std::string ExecutableName() noexcept;

}  // namespace dbrefresh
