#pragma once
// The few text rules of protocols: ASCII letters compared without regard to case, and blanks
// trimmed. Bytes beyond ASCII are compared as they are; nothing depends on a locale.
#include <string_view>

namespace dbrefresh {

constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same once ASCII letters are taken in one case.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::string_view::size_type i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `text` without the characters of `blanks` at either end (by default spaces, tabs, CR, LF).
constexpr std::string_view TrimBlanks(std::string_view text,
                                      std::string_view blanks = " \t\r\n") noexcept {
  const std::string_view::size_type first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace dbrefresh
