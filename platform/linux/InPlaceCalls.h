#pragma once
// The calls by which AtomicFile puts the new content in place, by rewriting the file or by
// renaming the temporary file over it, gathered in one table so that tests can make them fail
// or go slowly part way. The tool always uses the system's own.
#include <sys/types.h>

#include <cstddef>

namespace dbrefresh {

struct InPlaceCalls {
  ssize_t (*copy_file_range)(int from, off_t* from_offset, int to, off_t* to_offset,
                             std::size_t length, unsigned int flags);
  ssize_t (*write)(int descriptor, const void* bytes, std::size_t count);
  int (*fallocate)(int descriptor, int mode, off_t offset, off_t length);
  int (*fsync)(int descriptor);
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
};

// The table in use, which a test may change before it starts an AtomicFile.
InPlaceCalls& InPlaceRewriteCalls() noexcept;

}  // namespace dbrefresh
