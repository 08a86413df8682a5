#pragma once
#include "net/HttpClient.h"

namespace dbrefresh {

// Refuses a final answer that cannot be the sheet: a status outside 2xx
// (ENetHTTPStatusException) or a text/html page (ENetHTTPContentException), such as the
// service's sign-in page for a private sheet.
void RefuseNonSheetAnswer(const IHTTPResponse& response);

// Whether RefuseNonSheetAnswer lets an answer with this head pass.
bool IsSheetAnswer(const HttpAnswerHead& head);

}  // namespace dbrefresh
