#pragma once
// Text that a server supplied, made fit for the one report line a user reads in a terminal.
#include <string>
#include <string_view>

namespace dbrefresh {

// `text` with every byte that is not part of well-formed UTF-8, and every byte of a control
// character (U+0000 to U+001F, U+007F, U+0080 to U+009F), written as "\xNN" (upper-case hex).
// The result is valid UTF-8 and holds no control character: no escape sequence, no line
// break, no bell can reach the terminal. Everything else stays as it was.
std::string PrintableText(std::string_view text);

}  // namespace dbrefresh
