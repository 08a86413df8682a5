#pragma once
// What an HTTP client is made with: its time-outs, its trust, its User-Agent, and the
// connections it may share with the other clients of the run.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace dbrefresh {

// Open connections, TLS sessions and name lookups that the transports of one run share: a
// connection left open by one client's answer may carry the next client's request to the same
// host and port. The transports of one pool take turns: one exchange at a time among them.
class HttpConnectionPool {
 public:
  virtual ~HttpConnectionPool() = default;
};

// The system's pool, for clients whose requests carry `user_agent` (WinHTTP opens its session
// with it); none when the system's library cannot set one up.
std::shared_ptr<HttpConnectionPool> MakeHttpConnectionPool(std::string_view user_agent);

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
  // The trusted authorities, as PEM text (not a file name); empty means the system trust store.
  std::string TrustedAuthoritiesPem;
  // The product token and version that every request carries as its User-Agent (the tool's:
  // "dbrefresh/" and the version it was built as). The pool is made with the same.
  std::string UserAgent;
  // Shared with the other clients of the run; none: the client's connections are its own.
  std::shared_ptr<HttpConnectionPool> ConnectionPool;

  // The client's defaults: 60 s time-outs, the system trust store.
  static THTTPClientSettings Defaults();
};

}  // namespace dbrefresh
