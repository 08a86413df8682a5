#include "sheets/SheetAnswerCheck.h"

#include <string>
#include <string_view>

#include "base/AsciiText.h"
#include "base/Exception.h"
#include "text/PrintableText.h"

namespace dbrefresh {
namespace {

bool IsHtmlMediaType(std::string_view content_type) {
  const std::string_view media_type =
      TrimBlanks(content_type.substr(0, content_type.find(';')), " \t");
  return EqualsIgnoringAsciiCase(media_type, "text/html");
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

bool IsSheetAnswer(const HttpAnswerHead& head) {
  return IsSuccess(head.status) && !IsHtmlMediaType(head.Value("Content-Type"));
}

void RefuseNonSheetAnswer(const IHTTPResponse& response) {
  const int status = response.StatusCode();
  if (!IsSuccess(status)) {
    throw ENetHTTPStatusException("サーバーがエラーを返しました: (" + std::to_string(status) +
                                  ") " + PrintableText(response.StatusText()));
  }
  const std::string content_type = response.HeaderValue("Content-Type");
  if (IsHtmlMediaType(content_type)) {
    throw ENetHTTPContentException("サーバーの応答がシートではありません: " +
                                   PrintableText(content_type));
  }
}

}  // namespace dbrefresh
