#pragma once
#include <string>

namespace dbrefresh {

// The system's text for one of its error numbers (errno on Linux, a Windows error code on
// Windows), with trailing blanks, control characters and full stops removed; empty when the
// system has no text for it.
std::string SystemErrorText(int error_number);

}  // namespace dbrefresh
