#pragma once
// One exchange over WinHTTP, synchronous: the request opened on the session, its settings and
// headers, the send (with the check of the server's chain where a bundle names the
// authorities), the answer's head, the body's reads, and the facts that say whether the request
// may go out once more.
#include "platform/windows/Win32.h"

#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpClientSettings.h"
#include "platform/HttpExchange.h"
#include "platform/windows/WinHttpSession.h"
#include "platform/windows/WinHttpTrust.h"

namespace dbrefresh {

// A request's notifications stop before it is closed, so that none comes after its owner.
struct RequestClose {
  void operator()(HINTERNET request) const noexcept {
    ::WinHttpSetStatusCallback(request, nullptr, 0, 0);
    ::WinHttpCloseHandle(request);
  }
};
using RequestHandle = std::unique_ptr<void, RequestClose>;

// What WinHTTP's status notifications tell of one request, which its callback records. The
// callback may run on a thread of WinHTTP's own.
struct RequestEvents {
  // With a bundle: the authorities the server's chain must end at.
  const BundleTrust* bundle = nullptr;
  std::atomic<bool> judged{false};     // the chain was judged before the request went out
  std::atomic<bool> untrusted{false};  // and refused: the request's handle is closed
  std::atomic<bool> new_connection{false};
  std::atomic<std::uint64_t> answer_bytes{0};  // received for the answer, head included
  std::atomic<bool> head_came{false};
  // WinHTTP closed the connection once the head had come: what it reports when the server's
  // end of the connection, and not the last chunk, ended the body. Closes before the head (a
  // kept connection found dead and replaced) do not count.
  std::atomic<bool> closed_after_head{false};

  void Reset(const BundleTrust* trust) noexcept {
    bundle = trust;
    judged = false;
    untrusted = false;
    new_connection = false;
    answer_bytes = 0;
    head_came = false;
    closed_after_head = false;
  }
};

// The exchanges of one transport, one at a time.
class WinHttpExchange {
 public:
  WinHttpExchange(const THTTPClientSettings& settings, WinHttpSession& session,
                  const std::optional<BundleTrust>& bundle)
      : settings_(settings), session_(session), bundle_(bundle) {}

  // One request and its answer; every handle it opens is closed on the way out, which also
  // drops the connection of an answer not read to its end.
  // False when it failed; the outcome says how.
  // `progress` moves on as the request does.
  bool Run(const std::string& url, const std::string& cookies, HttpExchangeListener& listener,
           RequestProgress& progress, HttpExchangeOutcome& outcome);

  // The request met a kept connection that had ended.
  bool MetDeadConnection() const noexcept { return met_dead_connection_; }

 private:
  // Hands something to the listener; what it throws ends the exchange and goes in the outcome.
  template <typename Call>
  static bool Tell(HttpExchangeOutcome& outcome, Call&& call) noexcept {
    try {
      call();
      return true;
    } catch (...) {
      outcome.error = std::current_exception();
      return false;
    }
  }

  // Waits for the answer's head, no byte for the answer's limit ending the wait, which then
  // holds for the body too.
  bool AwaitAnswer(HINTERNET request);
  // Until the request is out, the connection's limit holds for every wait, the handshake's
  // included (which WinHTTP times as a receive); AwaitAnswer() then sets the answer's. Name
  // resolution has no limit of its own: the system's resolver has its own.
  bool SetTimeouts(HINTERNET request);
  // The request's settings: no redirects, no cookies of WinHTTP's own, no logon, the trust.
  bool Prepare(HINTERNET request, bool secure);
  // The shorter of the two limits: under Wine, one limit covers the handshake and the wait for
  // the answer's head.
  int FirstLimitMs() const noexcept;
  // Hands the head over a line at a time, each ending in CR LF, then the empty line.
  bool TellHead(std::string_view head, HttpExchangeListener& listener,
                HttpExchangeOutcome& outcome);
  // Reads the body to its end, handing each piece over as it comes, never more of it than a
  // length WinHTTP read (Wine hands over bytes past it).
  bool ReadBody(HINTERNET request, const TransportHeadView& view, HttpExchangeListener& listener,
                HttpExchangeOutcome& outcome);

  const THTTPClientSettings& settings_;
  WinHttpSession& session_;  // the run's, or the transport's own
  // With a bundle: the authorities it names, and no other.
  const std::optional<BundleTrust>& bundle_;
  bool met_dead_connection_ = false;  // the request met a kept connection that had ended
  RequestEvents events_;              // of the request under way
  std::unique_ptr<char[]> buffer_;
};

}  // namespace dbrefresh
