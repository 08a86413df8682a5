#pragma once
// What WinHTTP read of an answer's head, asked once the head has come.
#include <optional>
#include <string>

#include "platform/HttpExchange.h"
#include "platform/windows/Win32.h"

// After <windows.h>, which it needs.
#include <winhttp.h>

namespace dbrefresh {

// The header lines of the answer as WinHTTP keeps them: status line, fields, empty line.
// `exact`: they give the head's bytes back exactly (see the implementation for when they may
// not). False when WinHTTP cannot give them.
bool ReadHead(HINTERNET request, std::string& head, bool& exact);

// The framing fields of the answer as WinHTTP itself read them: its status, its version, and
// each Content-Length and Transfer-Encoding line; and the fields the client reads that the
// rendered head may have lost too. None when WinHTTP cannot tell them.
std::optional<TransportHeadView> HeadView(HINTERNET request);

// Whether the answer says that its server closes the connection after it.
bool AnnouncesClose(HINTERNET request);

}  // namespace dbrefresh
