#pragma once
#include <string>

namespace dbrefresh {

// Empties every line of `text` (valid UTF-8) that holds nothing but commas (U+002C). Lines are
// separated by LF, VT, FF, CR, CR LF, NEL, U+2028 or U+2029; every break and every other line
// stays exactly as it was. Works in place on the text it is given and returns it.
// The text is not checked for valid UTF-8 again. Should PCRE2 give up on a line (its match
// limit is reached only by a line that opens with about ten million commas and then holds
// something else), that line and everything after it stay as they are; no failure is raised.
std::string BlankCommaOnlyLines(std::string text);

// Whether the expression behind BlankCommaOnlyLines runs as PCRE2 JIT code (rather than in the
// interpreter, which gives the same result more slowly).
bool CommaOnlyLineMatchingUsesJit();

}  // namespace dbrefresh
