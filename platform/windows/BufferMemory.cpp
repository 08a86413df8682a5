// Windows: committed memory is zero-filled on first touch and large pages need a privilege the
// tool does not ask for, so the filling hints do nothing here; the heap has no setting for
// what it keeps, so neither does KeepFreedMemoryForReuse(). GrowableBuffer keeps a small
// buffer's memory for the next one itself.
#include "platform/BufferMemory.h"

#include <cstdint>

#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

constexpr std::uintptr_t kPage = 4096;

}  // namespace

void PrepareForFilling(void* /*data*/, std::size_t /*size*/) noexcept {}

void PreferHugePages(void* /*data*/, std::size_t /*size*/) noexcept {}

void MapPagesForWriting(void* /*data*/, std::size_t /*size*/) noexcept {}

void ReleasePages(void* data, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + size) & ~(kPage - 1);
  if (last <= first) return;
  void* const pages = reinterpret_cast<void*>(first);
  // Decommitted pages give their memory back; committed again they read as zeros.
  if (::VirtualFree(pages, last - first, MEM_DECOMMIT)) {
    ::VirtualAlloc(pages, last - first, MEM_COMMIT, PAGE_READWRITE);
  }
}

void KeepFreedMemoryForReuse() noexcept {}

}  // namespace dbrefresh
