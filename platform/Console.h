#pragma once
#include <string_view>

namespace dbrefresh {

// Writes all of `text` (UTF-8) to standard output, unbuffered, in the form the system's
// console or the file or pipe behind it takes (on Linux the bytes as they are; on Windows see
// its implementation). Throws EInOutError when a write fails (a closed pipe included).
void WriteStandardOutput(std::string_view text);

// Reads standard input up to and including the next line feed, or to its end (end of file, a
// broken pipe, or the byte 1A), discarding what it reads. Throws EInOutError when a read fails.
void WaitForLineFeed();

// Best effort: nothing is left to report a failure of standard error itself.
void WriteStandardError(std::string_view text) noexcept;

}  // namespace dbrefresh
