#pragma once
// HTTP client over libcurl: one GET, the client's own redirect loop, an in-memory cookie
// store for the life of the client, strict TLS.
//
// One libcurl easy handle per client, driven through a multi handle of its own so that the
// client itself can time the silence of an answer to the millisecond. On the wire: GET,
// HTTP/1.1, the target as formed, "User-Agent: dbrefresh/1.0" and no other header of the
// client's own (no Accept, Accept-Encoding, Referer, Authorization...); "Cookie" from libcurl's
// in-memory engine. Proxy: libcurl's standard variables (https_proxy, no_proxy, ...).
// Failures (see platform/HttpErrors.h): ENetURIException for a URL that is not http(s) or
// cannot be parsed, also as a redirect target; ENetHTTPClientException while sending or
// receiving the answer's head; ENetHTTPResponseException while reading the body;
// ENetHTTPCertificateException for TLS, and (12044) when the server asked for a client
// certificate and the final answer is not a success; ENetHTTPRequestException after a sixth
// redirect. Otherwise a final answer is returned whatever its status (404, 500, 401, a 3xx
// without Location).
// An answer is whole only when its end is certain: its Content-Length reached, its last chunk,
// or for a body that the closing of the connection ends, the TLS closing message; a body cut
// otherwise fails as a lost connection (12030). Content-Length values that differ make an
// invalid answer (12152). Memory follows the bytes that arrive, whatever the answer announces.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/HttpAnswerHead.h"
#include "platform/Utf8Encoding.h"

namespace dbrefresh {

// The product token and version that every request carries as its User-Agent.
inline constexpr std::string_view kHttpUserAgent = "dbrefresh/1.0";
// Redirects that one Get follows at most; the next one fails the Get.
inline constexpr int kHttpMaxRedirects = 5;

// The final answer of a Get.
class IHTTPResponse {
 public:
  virtual ~IHTTPResponse() = default;
  virtual int StatusCode() const noexcept = 0;
  // The reason phrase of the status line; empty when the answer has none.
  virtual const std::string& StatusText() const noexcept = 0;
  // The value of a header (name compared without regard to case); several lines with one
  // name are joined with ", ". Empty when absent.
  virtual std::string HeaderValue(std::string_view name) const = 0;
  // The body as received (transfer framing removed, nothing else changed).
  virtual std::string_view ContentBytes() const noexcept = 0;
  // Hands the body over as text: inflated when Content-Encoding is exactly "gzip", then
  // decoded strictly as UTF-8. The response keeps no copy of the body afterwards.
  virtual std::string ContentAsString(const TUTF8Encoding& encoding) && = 0;
};

// Takes the body of the answer that a Get returns as it arrives, instead of the answer.
// Called on the thread of the Get, from inside the transfer: what it does there delays the
// reading of the next bytes. An exception it raises ends the Get with that exception.
class IHTTPBodySink {
 public:
  virtual ~IHTTPBodySink() = default;
  // The head of the answer that the Get returns unless the transfer fails; its body follows.
  // Not called for a proxy's refusal, which has no body.
  virtual void BeginBody(const HttpAnswerHead& head) = 0;
  // The next bytes of the body, transfer framing removed.
  virtual void TakeBody(std::string_view bytes) = 0;
};

// The client's settings. The tool always uses the defaults; tests may shorten the time-outs
// and name their own trust.
struct THTTPClientSettings {
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
  // Until the connection stands, the longest wait for it; then, until the request has gone out,
  // the longest silence (the TLS handshake).
  std::chrono::milliseconds ConnectionTimeout = kDefaultTimeout;
  // Once the request is out, no byte for this long ends the wait for the answer or for the
  // rest of its body; every byte received starts the count again.
  std::chrono::milliseconds ResponseTimeout = kDefaultTimeout;
  // PEM file of trusted authorities; empty means the system trust store.
  std::string CaBundle;

  // The client's defaults: 60 s time-outs, the system trust store.
  static THTTPClientSettings Defaults();
};

class THTTPClient {
 public:
  explicit THTTPClient(THTTPClientSettings settings);
  ~THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // Sends a GET for `url`, follows redirects (at most 5), reads the whole body and returns
  // the final answer, whatever its status code. The bodies of redirects are dropped.
  std::unique_ptr<IHTTPResponse> Get(const std::string& url);
  // The same, handing the final answer's body to `sink` as it arrives; the answer returned then
  // has an empty body.
  std::unique_ptr<IHTTPResponse> Get(const std::string& url, IHTTPBodySink& sink);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbrefresh
