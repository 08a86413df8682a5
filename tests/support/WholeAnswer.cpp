/*
 * Gathers a response body in a local sink while Get runs, then moves it into the returned answer,
 * whose text form inflates gzip before decoding.
 */
#include "tests/support/WholeAnswer.h"

#include <utility>

namespace dbrefresh {
namespace {

class KeepBody final : public IHTTPBodySink {
 public:
  // Clearing here means that only the body begun last is kept, without bytes of an earlier one.
  void BeginBody(const HttpAnswerHead& /*head*/) override { body.clear(); }
  void TakeBody(std::string_view bytes) override { body.append(bytes); }

  std::string body;
};

}  // namespace

std::string WholeAnswer::ContentAsString(const TUTF8Encoding& encoding) && {
  std::string bytes = std::move(body_);
  if (HeaderValue("Content-Encoding") == "gzip") bytes = InflateGzip(bytes);
  return encoding.GetString(std::move(bytes));
}

std::unique_ptr<WholeAnswer> GetWhole(THTTPClient& client, const std::string& url) {
  KeepBody sink;
  std::unique_ptr<IHTTPResponse> answer = client.Get(url, sink);
  return std::make_unique<WholeAnswer>(std::move(answer), std::move(sink.body));
}

}  // namespace dbrefresh
