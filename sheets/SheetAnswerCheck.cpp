/*
 * Judges an answer by status and media type, returning the refusal instead of throwing it, so one
 * rule can serve as a test or be raised later.
 */
#include "sheets/SheetAnswerCheck.h"

#include <string>

#include "base/AsciiText.h"
#include "base/Exception.h"
#include "text/PrintableText.h"

namespace dbrefresh {
namespace {

bool IsHtmlMediaType(std::string_view content_type) {
  // Parameters are cut off: "text/html; charset=utf-8" compares as "text/html"; without a
  // semicolon the whole value is kept.
  const std::string_view media_type =
      TrimBlanks(content_type.substr(0, content_type.find(';')), " \t");
  return EqualsIgnoringAsciiCase(media_type, "text/html");
}

}  // namespace

std::exception_ptr SheetAnswerRefusal(int status, std::string_view reason,
                                      std::string_view content_type) {
  if (status < 200 || status > 299) {
    return std::make_exception_ptr(ENetHTTPStatusException(
        "サーバーがエラーを返しました: (" + std::to_string(status) + ") " + PrintableText(reason)));
  }
  if (IsHtmlMediaType(content_type)) {
    return std::make_exception_ptr(ENetHTTPContentException(
        "サーバーの応答がシートではありません: " + PrintableText(content_type)));
  }
  return nullptr;
}

}  // namespace dbrefresh
