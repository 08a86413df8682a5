#pragma once
#include <exception>
#include <string_view>

namespace dbrefresh {

// The one rule of which final answer is the sheet: a status in 2xx and a Content-Type that is
// not text/html. Null for the sheet; otherwise the refusal to raise: ENetHTTPStatusException
// for a status outside 2xx, else ENetHTTPContentException for a web page, such as the
// service's sign-in page for a private sheet.
std::exception_ptr SheetAnswerRefusal(int status, std::string_view reason,
                                      std::string_view content_type);

}  // namespace dbrefresh
