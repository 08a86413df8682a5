#pragma once
#include <cstddef>

namespace dbrefresh {

// The largest block whose memory the process keeps for the next one once it is freed. A sheet
// goes through in blocks of a few hundred KiB (the queue between the threads, the inflater's
// output, the converted text), made afresh for each sheet: kept, the next sheet's blocks fill
// pages that are already mapped rather than fresh ones, which on a virtual machine is most of
// the cost of a small sheet. Beyond this size memory goes back at once.
inline constexpr std::size_t kLargestReusedBuffer = std::size_t{8} << 20;

// Sets the allocator to keep freed blocks up to kLargestReusedBuffer for reuse and give larger
// ones back. Call once, before the first sheet. Only a hint to the allocator; on Windows, whose
// heap has no such setting, it does nothing.
void KeepFreedMemoryForReuse() noexcept;

}  // namespace dbrefresh
