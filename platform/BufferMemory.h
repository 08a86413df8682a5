#pragma once
#include <cstddef>

namespace dbrefresh {

// Readies the memory of a large buffer that is about to be filled: the kernel is asked to back
// its whole 2 MiB pages with huge pages and to map all its pages at once. Filling a body of a
// hundred megabytes then takes one call instead of tens of thousands of page faults, each of
// which is dear on a virtual machine. Only hints: nothing changes where they are refused, and
// on a system without them (Windows) they do nothing.
void PrepareForFilling(void* data, std::size_t size) noexcept;

// The two halves of PrepareForFilling, for a buffer that is filled a piece at a time: the
// huge-page hint for the whole buffer, and the mapping of the pages of the next piece only.
void PreferHugePages(void* data, std::size_t size) noexcept;
void MapPagesForWriting(void* data, std::size_t size) noexcept;

// Gives the whole pages inside [data, data + size) of a private anonymous mapping (on Windows:
// of memory from VirtualAlloc) back to the system; they read as zeros afterwards.
void ReleasePages(void* data, std::size_t size) noexcept;

// The largest buffer whose memory the process keeps for the next one once it is freed. A run
// holds one sheet at a time, each about as large as the one before: the next sheet then fills
// pages that are already mapped rather than fresh ones, which on a virtual machine is most of
// the cost of a small sheet. Beyond this size memory goes back at once, so that a large sheet's
// pages never stand beside the next sheet's.
inline constexpr std::size_t kLargestReusedBuffer = std::size_t{8} << 20;

// Sets the allocator to keep freed blocks up to kLargestReusedBuffer for reuse and give larger
// ones back. Call once, before the first large buffer. Only a hint to the allocator; on
// Windows, whose heap has no such setting, it does nothing.
void KeepFreedMemoryForReuse() noexcept;

}  // namespace dbrefresh
