#pragma once
// The final answer of a Get with its whole body kept, for tests of the client: what the tool's
// sink is handed, gathered in one string.
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpClient.h"
#include "tests/support/WholeText.h"

namespace dbrefresh {

class WholeAnswer final : public IHTTPResponse {
 public:
  WholeAnswer(std::unique_ptr<IHTTPResponse> answer, std::string body)
      : answer_(std::move(answer)), body_(std::move(body)) {}

  int StatusCode() const noexcept override { return answer_->StatusCode(); }
  const std::string& StatusText() const noexcept override { return answer_->StatusText(); }
  std::string HeaderValue(std::string_view name) const override {
    return answer_->HeaderValue(name);
  }
  // The body as received (transfer framing removed, nothing else changed).
  std::string_view ContentBytes() const noexcept { return body_; }
  // The body as text: inflated when Content-Encoding is exactly "gzip", then decoded strictly
  // as UTF-8.
  std::string ContentAsString(const TUTF8Encoding& encoding) &&;

 private:
  std::unique_ptr<IHTTPResponse> answer_;
  std::string body_;
};

// Gets `url` with `client`, keeping the final answer's whole body.
std::unique_ptr<WholeAnswer> GetWhole(THTTPClient& client, const std::string& url);
inline std::unique_ptr<WholeAnswer> GetWhole(THTTPClient&& client, const std::string& url) {
  return GetWhole(client, url);
}

}  // namespace dbrefresh
