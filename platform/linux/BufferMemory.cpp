#include "platform/BufferMemory.h"

#include <malloc.h>

namespace dbrefresh {

void KeepFreedMemoryForReuse() noexcept {
  // Blocks up to kLargestReusedBuffer come from the heap rather than from mappings of their
  // own, which are unmapped when freed, and that much of the top of the heap is kept. Larger
  // blocks are mapped and given back when freed. Fixed values also stop glibc's own adjusting
  // of the threshold.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestReusedBuffer));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargestReusedBuffer));
}

}  // namespace dbrefresh
