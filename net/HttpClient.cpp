#include "net/HttpClient.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/AsciiText.h"
#include "base/Exception.h"
#include "net/CookieStore.h"
#include "net/HttpAnswerHead.h"
#include "net/HttpErrors.h"
#include "net/HttpUrl.h"
#include "platform/HttpTransport.h"

namespace dbrefresh {
namespace {

const char kSessionFailure[] = "セッション ハンドルの取得中にエラーが発生しました";

// An answer that sends the client on: a 3xx status with a Location. A 3xx without one is a
// final answer.
bool IsRedirect(const HttpAnswerHead& head) {
  return head.status >= 300 && head.status <= 399 && !TrimBlanks(head.Value("Location")).empty();
}

class THTTPResponse final : public IHTTPResponse {
 public:
  THTTPResponse(int status, HttpAnswerHead head) : status_(status), head_(std::move(head)) {}

  int StatusCode() const noexcept override { return status_; }
  const std::string& StatusText() const noexcept override { return head_.reason; }
  std::string HeaderValue(std::string_view name) const override { return head_.Value(name); }

 private:
  int status_;
  HttpAnswerHead head_;
};

// What one request and its answer leave behind, read from the transport's report as it comes.
class Exchange final : public HttpExchangeListener {
 public:
  explicit Exchange(IHTTPBodySink& sink) : sink_(sink) {}

  // The stage the transport told last, which picks the class of a failure.
  RequestStage Stage() const noexcept { return stage_; }
  HttpAnswerHead& Head() noexcept { return head_; }
  std::uint64_t Received() const noexcept { return received_; }
  // The answer's framing, once the client has taken its head; none before.
  const std::optional<BodyFraming>& Framing() const noexcept { return framing_; }
  // Whether the head so far, complete or not, breaks the rules where readers part ways.
  bool HeadSoFarMalformed() const {
    return ReadingHead() && !block_.empty() && ParseFinalAnswerHead(block_ + "\r\n").malformed;
  }

  void StageReached(RequestStage stage) noexcept override { stage_ = stage; }

  void HeadAsTransportRead(const TransportHeadView& view) override {
    if (ReadingHead()) transport_view_ = view;
  }

  void HeaderLine(std::string_view line) override {
    // Trailer fields after a chunked body are no part of the answer's head.
    if (framing_) return;
    block_.append(line);
    if (!EndsHeaderBlock(line)) return;
    // A whole header block. Before the request is out it is a proxy's answer to CONNECT; after
    // it, interim (1xx) answers may come before the one that answers the request.
    const bool answering = ReadingHead();
    HttpAnswerHead head = answering ? ParseFinalAnswerHead(block_) : ParseAnswerHead(block_);
    if (answering && head.status == 0) return;  // interim answers only, so far
    block_.clear();
    if (!answering) {
      head_ = std::move(head);
      return;
    }
    const std::optional<BodyFraming> framing = AgreedFraming(head);
    if (!framing) {
      // Where readers part ways on the end of the body, any end would be a guess.
      ThrowTransferFailure(TransportFailure{kHttpErrorInvalidServerResponse}, Stage(), false);
    }
    if (!TakeFieldsAsTransportRead(head)) {
      // A field may have taken the type's line with it: the answer may be a page.
      ThrowTransferFailure(TransportFailure{kHttpErrorInvalidServerResponse}, Stage(), false);
    }
    framing_ = *framing;
    head_ = std::move(head);
    // A redirect's body goes nowhere; the final answer's to the sink.
    to_sink_ = !IsRedirect(head_);
    if (to_sink_) sink_.BeginBody(head_);
  }

  // Where the head's lines were rendered through a code page that may have merged them, the
  // fields the client reads are taken from the library's own reading instead. False when a
  // success then has no Content-Type: the answer may be a page whose type went missing (the
  // sheet always has one), and it must not pass for the sheet.
  bool TakeFieldsAsTransportRead(HttpAnswerHead& head) const {
    if (!transport_view_ || transport_view_->lines_exact) return true;
    for (const std::string_view name : kFieldsAsTransportRead) {
      std::erase_if(head.headers,
                    [&](const auto& field) { return EqualsIgnoringAsciiCase(field.first, name); });
    }
    head.headers.insert(head.headers.end(), transport_view_->fields.begin(),
                        transport_view_->fields.end());
    return head.status < 200 || head.status > 299 || !head.Value("Content-Type").empty();
  }

  // The framing of the answer, from its head; where the transport frames the body from its
  // own reading of the head, from that reading, which the head's lines must not contradict.
  // None when the two could differ.
  std::optional<BodyFraming> AgreedFraming(const HttpAnswerHead& head) const {
    const std::optional<BodyFraming> framing = FramingOf(head);
    if (!framing || !transport_view_) return framing;
    const TransportHeadView& view = *transport_view_;
    const std::optional<BodyFraming> transport_framing =
        FramingOf(view.status, FramingFields{view.version, view.lengths, view.codings});
    if (!transport_framing || view.status != head.status || view.version != head.version) {
      return std::nullopt;
    }
    // Lines rendered through a code page may have lost a framing field to the field before it:
    // then the library's own reading frames the body, and what the lines still say must fit.
    const FramingFields lines = FramingFieldsOf(head);
    if (!view.lines_exact && lines.lengths.empty() && lines.codings.empty()) {
      return transport_framing;
    }
    if (transport_framing->delimiter != framing->delimiter ||
        transport_framing->length != framing->length) {
      return std::nullopt;
    }
    return framing;
  }

  void BodyBytes(std::string_view bytes) override {
    if (framing_ && framing_->delimiter == BodyDelimiter::kLength) {
      // Never more than the length the head gave, whatever a transport hands over past it.
      const std::uint64_t room = framing_->length - std::min(framing_->length, received_);
      if (bytes.size() > room) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    }
    received_ += bytes.size();
    if (to_sink_ && !bytes.empty()) sink_.TakeBody(bytes);
  }

 private:
  // After the request went out, until the client has taken the answer's head.
  bool ReadingHead() const noexcept { return stage_ >= RequestStage::kSent && !framing_; }

  IHTTPBodySink& sink_;
  RequestStage stage_ = RequestStage::kPrepared;  // as the transport told it
  std::string block_;    // the lines of the header block being received
  HttpAnswerHead head_;  // the last whole header block: the answer's, once it is complete
  std::optional<BodyFraming> framing_;  // the answer's, once its head is complete
  // The framing fields as the transport's library read them, where it tells them.
  std::optional<TransportHeadView> transport_view_;
  bool to_sink_ = false;
  std::uint64_t received_ = 0;  // bytes of the body, wherever they went
};

// The one place that decides whether an exchange failed, and how.
void RaiseForOutcome(const HttpExchangeOutcome& outcome, Exchange& exchange,
                     const std::string& url) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (outcome.proxy_status != 0) return;  // the proxy's refusal is the final answer
  if (outcome.failure.number != 0) {
    if (exchange.HeadSoFarMalformed() && !outcome.failure.out_of_memory &&
        outcome.failure.number != kHttpErrorTimeout) {
      // The library stopped at a line the client refuses too: an invalid answer.
      ThrowTransferFailure(TransportFailure{kHttpErrorInvalidServerResponse}, exchange.Stage(),
                           outcome.client_certificate_requested);
    }
    const std::optional<HttpUrlParts> parts = SplitHttpUrl(url);
    ThrowTransferFailure(outcome.failure, exchange.Stage(), outcome.client_certificate_requested,
                         parts ? std::string_view(parts->host) : std::string_view(url));
  }
  if (!exchange.Framing()) {
    // The connection ended inside the answer's head, which is no answer.
    ThrowTransferFailure(TransportFailure{kHttpErrorInvalidServerResponse}, exchange.Stage(),
                         outcome.client_certificate_requested);
  }
  const BodyEndFacts facts{exchange.Received(), outcome.tls, outcome.orderly_tls_end,
                           outcome.last_chunk_seen};
  if (!BodyIsWhole(*exchange.Framing(), facts)) {
    TransportFailure cut{kHttpErrorConnectionError};
    cut.connection_lost = true;
    ThrowTransferFailure(cut, RequestStage::kBody, outcome.client_certificate_requested);
  }
}

}  // namespace

class THTTPClient::Impl {
 public:
  explicit Impl(const THTTPClientSettings& settings) : transport_(MakeHttpTransport(settings)) {
    if (!transport_) throw ENetHTTPClientException(kSessionFailure);
  }

  std::unique_ptr<IHTTPResponse> Get(const std::string& given_url, IHTTPBodySink& sink) {
    std::string url = PrepareRequestUrl(given_url);
    int redirects = 0;
    for (;;) {
      Exchange exchange(sink);
      const HttpExchangeOutcome outcome =
          transport_->Exchange(url, cookies_.HeaderFor(url, CookieStore::Clock::now()), exchange);
      RaiseForOutcome(outcome, exchange, url);
      if (outcome.proxy_status == 0) {
        for (const auto& [name, value] : exchange.Head().headers) {
          if (EqualsIgnoringAsciiCase(name, "Set-Cookie")) {
            cookies_.Take(value, url, CookieStore::Clock::now());
          }
        }
      }
      if (outcome.proxy_status != 0) {
        // A proxy that refuses the tunnel (407 and the like) gives the final answer itself,
        // as the HTTP service does: its status and headers, no body.
        return Answer(static_cast<int>(outcome.proxy_status), exchange);
      }
      const int status = exchange.Head().status;
      if (IsRedirect(exchange.Head())) {
        if (++redirects > kHttpMaxRedirects) {
          throw ENetHTTPRequestException("リダイレクトの最大数 (" +
                                         std::to_string(kHttpMaxRedirects) + ") を超えました");
        }
        url = ResolveRedirectUrl(url, exchange.Head().Value("Location"));
        continue;
      }
      // A server that asked for a client certificate and then refuses the request refuses it
      // for the certificate that was not offered, whatever status it chose to say so with.
      if (outcome.client_certificate_requested && (status < 200 || status > 299)) {
        ThrowClientCertificateNeeded();
      }
      return Answer(status, exchange);
    }
  }

 private:
  static std::unique_ptr<IHTTPResponse> Answer(int status, Exchange& exchange) {
    return std::make_unique<THTTPResponse>(status, std::move(exchange.Head()));
  }

  std::unique_ptr<HttpTransport> transport_;
  CookieStore cookies_;  // for the life of the client
};

THTTPClient::THTTPClient(THTTPClientSettings settings) : impl_(std::make_unique<Impl>(settings)) {}

THTTPClient::~THTTPClient() = default;

std::unique_ptr<IHTTPResponse> THTTPClient::Get(const std::string& url, IHTTPBodySink& sink) {
  return impl_->Get(url, sink);
}

}  // namespace dbrefresh
