#pragma once
#include <string>

namespace dbrefresh {

// The system's text for an errno value, with trailing blanks, control characters and full
// stops removed; empty when the system has no text for it.
std::string SystemErrorText(int error_number);

}  // namespace dbrefresh
