#pragma once
// The calls by which AtomicFile puts the new content in place, flushing the temporary file and
// renaming it over the file, in a table of their own so that tests can hold them part way. The
// tool always uses the system's own.
#include "platform/windows/Win32.h"

namespace dbrefresh {

struct InPlaceCalls {
  BOOL(WINAPI* flush_file)(HANDLE file);
  BOOL(WINAPI* move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
};

// The table in use, which a test may change before it starts an AtomicFile.
InPlaceCalls& InPlaceRewriteCalls() noexcept;

}  // namespace dbrefresh
