#pragma once
// libcurl's result codes in the terms of the transport: the Windows HTTP service's numbers.
#include "platform/HttpErrorNumbers.h"
#include "platform/HttpExchange.h"

namespace dbrefresh {

// The failure for a libcurl result code (a CURLcode value); number 0 for CURLE_OK. A transfer
// that failed while libcurl or its TLS library ran short of memory failed for want of memory,
// whatever the code says (libcurl reports most such handshakes as TLS or certificate failures,
// and a name lookup it could not store or start as a name not resolved).
TransportFailure TransportFailureFromCurlCode(int curl_code,
                                              bool memory_ran_out = false) noexcept;

}  // namespace dbrefresh
