/*
 * Trims a buffer inward to 2 MiB boundaries and advises the kernel on that range alone.
 */
#include "platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace dbrefresh {

void PreferHugePages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end rounds down: a buffer from 3 to 9 MiB gives 4 to 8.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // With no whole page inside, last may lie below first and the unsigned length would wrap.
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace dbrefresh
