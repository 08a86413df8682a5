#pragma once
// One HTTP exchange over the system's HTTP library: a GET sent, the header lines and body bytes
// of what comes back handed over as they arrive, and how the exchange ended. What the lines
// mean (interim answers, redirects, lengths, the sheet) is the caller's to decide.
//
// On the wire: GET, HTTP/1.1, the target as given, the User-Agent of the settings, the "Cookie"
// value the caller gives, and no other header of the transport's own; the system library's
// own cookies stay off. TLS always verifies the server's certificate and host name.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace dbrefresh {

// The Windows HTTP service's numbers: the model for the "(%d)" of every transfer failure.
inline constexpr int kHttpErrorInternal = 12004;
inline constexpr int kHttpErrorTimeout = 12002;
inline constexpr int kHttpErrorNameNotResolved = 12007;
inline constexpr int kHttpErrorCannotConnect = 12029;
inline constexpr int kHttpErrorConnectionError = 12030;
inline constexpr int kHttpErrorClientCertificateNeeded = 12044;
inline constexpr int kHttpErrorInvalidServerResponse = 12152;
inline constexpr int kHttpErrorSecureFailure = 12175;

// Open connections, TLS sessions and name lookups that the transports of one run share: a
// connection left open by one client's answer may carry
// the next client's request to the same host and port. The transports of one pool take turns:
// one exchange at a time among them.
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

// The steps of setting a request up where a system's HTTP service can fail before anything
// goes out (WinHTTP's handles and settings); the transfer itself otherwise.
enum class TransportStep { kTransfer, kConnectionHandle, kOpenRequest, kSetTimeouts, kAddHeader };

// How an exchange failed, as the system's library saw it.
struct TransportFailure {
  int number = 0;                // one of the kHttpError numbers; 0: it did not fail
  bool tls = false;              // the TLS handshake or the check of the server's certificate
  bool connection_lost = false;  // the connection broke while sending or receiving
  bool out_of_memory = false;
  TransportStep step = TransportStep::kTransfer;
};

// What an exchange tells as it goes, on the thread of Exchange(). An exception thrown from
// here ends the exchange and comes back in its outcome.
class HttpExchangeListener {
 public:
  // The request has gone out in full.
  virtual void RequestSent() = 0;
  // The request goes out once more, on a new connection: the connection it went out on, kept
  // open from an earlier answer, closed before any byte of this answer came. The exchange is
  // back to sending.
  virtual void RequestResent() = 0;
  // One line of a header block, line end included: a proxy's answer to CONNECT (before
  // RequestSent), interim answers, the answer's head, trailer fields.
  virtual void HeaderLine(std::string_view line) = 0;
  // The next bytes of the body, transfer framing removed.
  virtual void BodyBytes(std::string_view bytes) = 0;

 protected:
  ~HttpExchangeListener() = default;
};

struct HttpExchangeOutcome {
  TransportFailure failure;  // none when the exchange came to its end
  bool client_certificate_requested = false;
  bool tls = false;  // the exchange went over TLS
  // The connection that carried the answer was ended by its server with the TLS close_notify
  // (not one used before it in the exchange, such as a kept connection that had died). Always
  // false where the system does not tell.
  bool orderly_tls_end = false;
  long proxy_status = 0;     // a proxy refused the tunnel with this status
  std::exception_ptr error;  // thrown by the listener
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends a GET for `url` (absolute, http or https, escaped), with a "Cookie" header of
  // `cookies` unless it is empty, and reads the whole answer. No byte for the settings'
  // time-out ends it as failure kHttpErrorTimeout.
  virtual HttpExchangeOutcome Exchange(const std::string& url, const std::string& cookies,
                                       HttpExchangeListener& listener) = 0;
};

// The system's transport, with the connections and cookie store of one client; none when the
// system's library cannot be set up.
std::unique_ptr<HttpTransport> MakeHttpTransport(const THTTPClientSettings& settings);

}  // namespace dbrefresh
