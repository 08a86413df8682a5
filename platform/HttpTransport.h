#pragma once
// One HTTP exchange over the system's HTTP library: a GET sent, the header lines and body bytes
// of what comes back handed over as they arrive, and how the exchange ended
// (platform/HttpExchange.h). What the lines mean (interim answers, redirects, lengths, the end
// of the body, the sheet) is the caller's to decide.
//
// On the wire: GET, HTTP/1.1, the target as given, the User-Agent of the settings, the "Cookie"
// value the caller gives, and no other header of the transport's own; the system library's
// own cookies stay off. TLS always verifies the server's certificate and host name.
#include <memory>
#include <string>
#include <string_view>

#include "platform/HttpClientSettings.h"
#include "platform/HttpErrorNumbers.h"
#include "platform/HttpExchange.h"

namespace dbrefresh {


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
