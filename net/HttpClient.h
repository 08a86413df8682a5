#pragma once
// HTTP client: one GET, the client's own redirect loop, its own cookie store (net/CookieStore.h)
// for the life of the client, strict TLS. What goes on the wire is the system transport's
// (platform/HttpTransport.h); what the answers mean is decided here, the same on every system.
// Failures (see net/HttpErrors.h): ENetURIException for a URL that is not http(s) or
// cannot be parsed, also as a redirect target; ENetHTTPClientException while sending or
// receiving the answer's head; ENetHTTPResponseException while reading the body;
// ENetHTTPCertificateException for TLS, and (12044) when the server asked for a client
// certificate and the final answer is not a success; ENetHTTPRequestException after a sixth
// redirect. Otherwise a final answer is returned whatever its status (404, 500, 401, a 3xx
// without Location).
// Every answer's head is read once, strictly (net/HttpAnswerHead.h): a head that readers could
// frame differently is an invalid answer (12152), nothing handed on. An answer is whole only
// when its end is certain (BodyIsWhole): its Content-Length reached, its last chunk seen by the
// transport's library, or for a body that the closing of the connection ends, the TLS closing
// message on the connection that carried it; a body cut otherwise fails as a lost connection
// (12030). Memory follows the bytes that arrive, whatever the answer announces.
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpAnswerHead.h"
#include "platform/HttpClientSettings.h"

namespace dbrefresh {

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
};

// Takes the body of the answer that a Get returns, as it arrives.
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

class THTTPClient {
 public:
  explicit THTTPClient(THTTPClientSettings settings);
  ~THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // Sends a GET for `url`, follows redirects (at most 5), hands the final answer's body to
  // `sink` as it arrives and returns the final answer, whatever its status code, once the body
  // has come whole. The bodies of redirects are dropped.
  std::unique_ptr<IHTTPResponse> Get(const std::string& url, IHTTPBodySink& sink);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbrefresh
