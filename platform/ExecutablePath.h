#pragma once
#include <string>

namespace dbrefresh {

// The folder of the running executable (resolved from /proc/self/exe), ending in "/".
std::string ExecutableFolder();

}  // namespace dbrefresh
