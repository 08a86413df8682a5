#pragma once
// The call by which AtomicFile puts the new content in place, renaming the temporary file over
// the file, in a table of its own so that tests can hold it part way. The tool always uses the
// system's own.
#include "platform/windows/Win32.h"

namespace dbrefresh {

struct InPlaceCalls {
  BOOL(WINAPI* move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
};

// The table in use, which a test may change before it starts an AtomicFile.
InPlaceCalls& InPlaceRewriteCalls() noexcept;

}  // namespace dbrefresh
