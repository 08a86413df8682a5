#pragma once
// Whether OpenSSL ran out of memory. libcurl reports a handshake that failed for want of memory
// as a TLS or certificate failure, and OpenSSL's error queue does not always say so either (a
// certificate whose key cannot be decoded for want of memory fails as "decode error"), so the
// failed allocations themselves are counted.
#include <cstdint>

namespace dbrefresh {

// Routes OpenSSL's allocations through the count. Takes effect only before OpenSSL's first
// allocation in the process (false after it: nothing is counted then).
bool CountOpenSslMemoryShortages() noexcept;

// The allocations of OpenSSL that have failed on this thread so far.
std::uint64_t OpenSslMemoryShortagesOnThisThread() noexcept;

}  // namespace dbrefresh
