#include "sheets/SheetAnswerCheck.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/PrintableText.h"

namespace dbrefresh {
namespace {

bool IsHtmlMediaType(std::string_view content_type) {
  std::string_view media_type = content_type.substr(0, content_type.find(';'));
  constexpr std::string_view kBlanks = " \t";
  const size_t first = media_type.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  media_type = media_type.substr(first, media_type.find_last_not_of(kBlanks) - first + 1);
  constexpr std::string_view kHtml = "text/html";
  return std::equal(media_type.begin(), media_type.end(), kHtml.begin(), kHtml.end(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == b;
                    });
}

}  // namespace

void RefuseNonSheetAnswer(const IHTTPResponse& response) {
  const int status = response.StatusCode();
  if (status < 200 || status > 299) {
    throw ENetHTTPStatusException("サーバーがエラーを返しました: (" + std::to_string(status) + ") " +
                                  PrintableText(response.StatusText()));
  }
  const std::string content_type = response.HeaderValue("Content-Type");
  if (IsHtmlMediaType(content_type)) {
    throw ENetHTTPContentException("サーバーの応答がシートではありません: " +
                                   PrintableText(content_type));
  }
}

}  // namespace dbrefresh
