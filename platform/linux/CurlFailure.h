#pragma once
// libcurl's result codes in the terms of the transport: the Windows HTTP service's numbers.
#include "platform/HttpErrorNumbers.h"
#include "platform/HttpExchange.h"

namespace dbrefresh {

// The failure for a libcurl result code (a CURLcode value); number 0 for CURLE_OK.
TransportFailure TransportFailureFromCurlCode(int curl_code) noexcept;

}  // namespace dbrefresh
