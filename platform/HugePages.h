#pragma once
#include <cstddef>

namespace dbrefresh {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages
// where it allows that on request. Filling a buffer of a hundred megabytes then takes a few
// hundred page faults instead of tens of thousands. Only a hint: nothing changes if refused.
void PreferHugePages(void* data, std::size_t size) noexcept;

}  // namespace dbrefresh
