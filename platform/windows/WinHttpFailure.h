#pragma once
// WinHTTP's errors in the terms of the transport: the Windows HTTP service's numbers as Windows
// gives them, with the marks the Linux transport sets for the same event.
#include "platform/windows/Win32.h"

#include "platform/HttpErrorNumbers.h"
#include "platform/HttpExchange.h"

namespace dbrefresh {

// The failure for a WinHTTP or system error, with its marks set as the Linux transport sets
// them for the same event.
TransportFailure FailureFromError(DWORD error) noexcept;

// Whether `error` may say that the connection ended before an answer came: what a connection
// kept open meets when its server has closed it (Wine: an invalid answer, as for bytes that
// are not HTTP; the bytes counted tell the two apart).
bool IsConnectionEnd(DWORD error) noexcept;

}  // namespace dbrefresh
