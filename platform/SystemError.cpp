#include "platform/SystemError.h"

#include <cstring>

namespace dbrefresh {

std::string SystemErrorText(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  std::string result = text != nullptr ? text : "";
  while (!result.empty() &&
         (static_cast<unsigned char>(result.back()) <= 0x20 || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

}  // namespace dbrefresh
