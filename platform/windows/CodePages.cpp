// Windows: a code page named "CP<number>" is there when the system has it installed.
#include "platform/CodePages.h"

#include <charconv>
#include <cstring>

#include "platform/windows/Win32.h"

namespace dbrefresh {

bool SystemHasCodePage(const char* name) noexcept {
  if (std::strncmp(name, "CP", 2) != 0) return false;
  const char* digits = name + 2;
  const char* end = digits + std::strlen(digits);
  unsigned int number = 0;
  const auto [stop, error] = std::from_chars(digits, end, number);
  if (error != std::errc() || stop != end || digits == end) return false;
  return ::IsValidCodePage(number) != FALSE;
}

}  // namespace dbrefresh
