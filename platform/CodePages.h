#pragma once
// The system's own text conversions, as far as the tool needs to know of them.

namespace dbrefresh {

// Whether the system lets the tool use the code page named `name` ("CP932"), whose conversion
// the tool carries: on Windows that code page must be installed, as for the system's own
// conversions; Linux keeps no such list, and glibc's conversion modules are not needed.
bool SystemHasCodePage(const char* name) noexcept;

}  // namespace dbrefresh
