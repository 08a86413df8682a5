#pragma once
#include <cstddef>

namespace dbrefresh {

// Readies the memory of a large buffer that is about to be filled: the kernel is asked to back
// its whole 2 MiB pages with huge pages and to map all its pages at once. Filling a body of a
// hundred megabytes then takes one call instead of tens of thousands of page faults, each of
// which is dear on a virtual machine. Only hints: nothing changes where they are refused.
void PrepareForFilling(void* data, std::size_t size) noexcept;

}  // namespace dbrefresh
