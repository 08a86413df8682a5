// The transport over WinHTTP, synchronous.
//
// One WinHTTP session for the run (the connection pool's), or one per transport without a
// pool: its pool keeps connections between exchanges, and a request that meets a kept
// connection its server has closed without a byte of answer goes out once more on a new one.
// With a bundle of authorities, the server's chain is judged when WinHTTP is about to send
// the request (its status callback), and the request is cancelled there. WinHTTP's own redirects
// and cookies are off (the client's loop decides, and the client keeps the cookies and hands
// over the Cookie value of each request); it asks for no compression, so a gzip body passes
// through untouched.
// The proxy is chosen for each request from the current user's Internet settings.
//
// Wine's WinHTTP differs from Windows' in places; where it reports another number for the same
// event, the number Windows gives is reported instead.
#include "platform/windows/Win32.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/HttpTransport.h"
#include "platform/windows/WinHttpExchange.h"
#include "platform/windows/WinHttpFailure.h"
#include "platform/windows/WinHttpSession.h"
#include "platform/windows/WinHttpTrust.h"

namespace dbrefresh {
namespace {

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(THTTPClientSettings settings)
      : settings_(std::move(settings)), session_(SessionOf(settings_)) {
    if (!settings_.TrustedAuthoritiesPem.empty()) {
      bundle_.emplace(settings_.TrustedAuthoritiesPem);
      if (!*bundle_) throw SessionFailure();
    }
  }

  HttpExchangeOutcome Exchange(const std::string& url, const std::string& cookies,
                               HttpExchangeListener& listener) override {
    HttpExchangeOutcome outcome;
    RequestProgress progress(listener);
    try {
      if (!exchange_.Run(url, cookies, listener, progress, outcome) &&
          exchange_.MetDeadConnection() && progress.GoOutAgain()) {
        // The request went out on a kept connection that its server had closed, and no byte of
        // an answer came: once more, on a new one.
        outcome = HttpExchangeOutcome{};
        exchange_.Run(url, cookies, listener, progress, outcome);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = FailureFromError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return outcome;
  }

 private:
  // The pool's session, or one of the transport's own.
  static std::shared_ptr<WinHttpSession> SessionOf(const THTTPClientSettings& settings) {
    auto session = std::dynamic_pointer_cast<WinHttpSession>(settings.ConnectionPool);
    return session ? session : std::make_shared<WinHttpSession>(settings.UserAgent);
  }

  THTTPClientSettings settings_;
  std::shared_ptr<WinHttpSession> session_;  // the run's, or this transport's own
  std::optional<BundleTrust> bundle_;  // with a bundle: the authorities it names, and no other
  WinHttpExchange exchange_{settings_, *session_, bundle_};
};

}  // namespace

THTTPClientSettings THTTPClientSettings::Defaults() { return THTTPClientSettings{}; }

std::shared_ptr<HttpConnectionPool> MakeHttpConnectionPool(std::string_view user_agent) {
  try {
    return std::make_shared<WinHttpSession>(user_agent);
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

std::unique_ptr<HttpTransport> MakeHttpTransport(const THTTPClientSettings& settings) {
  try {
    return std::make_unique<WinHttpTransport>(settings);
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

}  // namespace dbrefresh
