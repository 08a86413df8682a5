#pragma once
#include <string>

namespace dbrefresh {

// Empties every line of `text` (valid UTF-8) that holds nothing but commas (U+002C). Lines are
// separated by LF, VT, FF, CR, CR LF, NEL, U+2028 or U+2029; every break and every other line
// stays exactly as it was. Works in place on the text it is given and returns it.
std::string BlankCommaOnlyLines(std::string text);

}  // namespace dbrefresh
