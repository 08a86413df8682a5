#pragma once
// What a test's own transfer hands the sheet's steps: the head of a CSV sheet, and the final
// answer made of a head alone.
#include <string>
#include <string_view>
#include <utility>

#include "net/HttpAnswerHead.h"
#include "net/HttpClient.h"

namespace dbrefresh::test {

inline HttpAnswerHead SheetHead(bool gzip = false) {
  HttpAnswerHead head;
  head.status = 200;
  head.reason = "OK";
  head.headers = {{"Content-Type", "text/csv"}};
  if (gzip) head.headers.emplace_back("Content-Encoding", "gzip");
  return head;
}

class HeadAnswer final : public IHTTPResponse {
 public:
  explicit HeadAnswer(HttpAnswerHead head) : head_(std::move(head)) {}
  int StatusCode() const noexcept override { return head_.status; }
  const std::string& StatusText() const noexcept override { return head_.reason; }
  std::string HeaderValue(std::string_view name) const override { return head_.Value(name); }

 private:
  HttpAnswerHead head_;
};

}  // namespace dbrefresh::test
