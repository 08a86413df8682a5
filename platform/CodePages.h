#pragma once
// The system's own text conversions, as far as the tool needs to know of them.

namespace dbrefresh {

// Whether the system has the code page named `name` ("CP932"): on Linux glibc's iconv has a
// converter from UTF-8 into it, on Windows that code page is installed.
bool SystemHasCodePage(const char* name) noexcept;

}  // namespace dbrefresh
