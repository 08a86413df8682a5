#pragma once
// Whether OpenSSL or libcurl ran out of memory. libcurl reports a handshake that failed for want
// of memory as a TLS or certificate failure, and OpenSSL's error queue does not always say so
// either (a certificate whose key cannot be decoded for want of memory fails as "decode
// error"); a name lookup that libcurl could not store or start for want of memory fails as a
// name not resolved. So the failed allocations themselves are counted.
#include <cstdint>

namespace dbrefresh {

// Routes OpenSSL's allocations through the count. Takes effect only before OpenSSL's first
// allocation in the process (false after it: nothing is counted then).
bool CountOpenSslMemoryShortages() noexcept;

// Sets libcurl up (curl_global_init's flags, its result) with its allocations routed through
// the count. Counted only when this is libcurl's first set-up in the process.
int InitialiseCurlCountingMemoryShortages(long flags) noexcept;

// The allocations of OpenSSL and libcurl that have failed on this thread so far.
std::uint64_t LibraryMemoryShortagesOnThisThread() noexcept;

}  // namespace dbrefresh
