#include "platform/BufferMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace dbrefresh {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The whole pages of `page` bytes inside [begin, end) as an address and a length.
void AdviseWholePages(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page,
                      int advice) noexcept {
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void PrepareForFilling(void* data, std::size_t size) noexcept {
  PreferHugePages(data, size);
  MapPagesForWriting(data, size);
}

void PreferHugePages(void* data, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  AdviseWholePages(begin, begin + size, kHugePage, MADV_HUGEPAGE);
}

void MapPagesForWriting(void* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  AdviseWholePages(begin, begin + size, kPage, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void ReleasePages(void* data, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  AdviseWholePages(begin, begin + size, kPage, MADV_DONTNEED);
}

void KeepFreedMemoryForReuse() noexcept {
  // Blocks up to kLargestReusedBuffer come from the heap rather than from mappings of their
  // own, which are unmapped when freed, and that much of the top of the heap is kept. Larger
  // blocks are mapped and given back when freed: kept, a large sheet's memory would stand
  // beside the next sheet's and double the peak. Fixed values also stop glibc's own
  // adjusting of the threshold.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestReusedBuffer));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargestReusedBuffer));
}

}  // namespace dbrefresh
