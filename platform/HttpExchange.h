#pragma once
// What one HTTP exchange reports to its caller: the stage its request reaches, the header lines
// and body bytes as they arrive (HttpExchangeListener), then the facts of how it ended
// (HttpExchangeOutcome). Facts only: whether the body came whole, and what a failure means, is
// the caller's to decide.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/RequestStage.h"

namespace dbrefresh {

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

// The framing fields of an answer's head as the system's library itself read them, for a
// library that hands over only its own rendering of the head's bytes (WinHTTP): the caller
// holds them against the head it reads from that rendering.
// The fields besides the framing that a TransportHeadView carries as the library read them.
inline constexpr std::string_view kFieldsAsTransportRead[] = {"Content-Type", "Content-Encoding",
                                                             "Location", "Set-Cookie"};

struct TransportHeadView {
  int status = 0;
  int version = 11;                  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::string> lengths;  // each Content-Length value, in order
  std::vector<std::string> codings;  // each Transfer-Encoding value, in order
  // The library's rendering of the head gives its bytes back exactly. False where it went
  // through a code page that may have merged lines (bytes past ASCII under a code page of
  // two-byte characters): a framing field may then be missing from the lines, and so may the
  // fields below, which the client then takes from here.
  bool lines_exact = true;
  // Each line of the kFieldsAsTransportRead fields as the library read it, in order;
  // characters outside ASCII become DEL.
  std::vector<std::pair<std::string, std::string>> fields;
};

// What an exchange tells as it goes, on the thread of Exchange(). An exception thrown from
// here ends the exchange and comes back in its outcome.
class HttpExchangeListener {
 public:
  // The request has reached `stage`: the next one, or kPrepared again where it goes out once
  // more on a new connection (MayGoOutAgain). Told once for each change, kPrepared at the start
  // not; it throws nothing.
  virtual void StageReached(RequestStage stage) noexcept = 0;
  // One line of a header block, line end included: a proxy's answer to CONNECT (before
  // kSent), interim answers, the answer's head, trailer fields.
  virtual void HeaderLine(std::string_view line) = 0;
  // Before the lines of the answer's head, where the library frames the body from its own
  // reading of the head (above); never where the lines are the head's bytes as they came.
  virtual void HeadAsTransportRead(const TransportHeadView& view) = 0;
  // The next bytes of the body, transfer framing removed.
  virtual void BodyBytes(std::string_view bytes) = 0;

 protected:
  ~HttpExchangeListener() = default;
};

// The stage of the request under way, held by the transport that carries it: each change is
// told to the listener as it is made, so that what the listener holds is always this stage.
class RequestProgress {
 public:
  RequestProgress() = default;  // tells no one
  explicit RequestProgress(HttpExchangeListener& listener) noexcept : listener_(&listener) {}

  RequestStage Stage() const noexcept { return stage_; }

  // Moves on to `stage` where it is the next one (IsNextStage); otherwise nothing changes.
  void Reach(RequestStage stage) noexcept {
    if (IsNextStage(stage_, stage)) Move(stage);
  }

  // Back to kPrepared for the request to go out once more, where the resend rule lets it
  // (MayGoOutAgain); false, and nothing changes, once its answer has begun.
  bool GoOutAgain() noexcept {
    if (!MayGoOutAgain(stage_)) return false;
    if (stage_ != RequestStage::kPrepared) Move(RequestStage::kPrepared);
    return true;
  }

 private:
  void Move(RequestStage stage) noexcept {
    stage_ = stage;
    if (listener_ != nullptr) listener_->StageReached(stage);
  }

  HttpExchangeListener* listener_ = nullptr;
  RequestStage stage_ = RequestStage::kPrepared;
};

struct HttpExchangeOutcome {
  TransportFailure failure;  // none when the exchange came to its end
  bool client_certificate_requested = false;
  bool tls = false;  // the exchange went over TLS
  // The connection that carried the answer was ended by its server with the TLS close_notify
  // (not one used before it in the exchange, such as a kept connection that had died). Always
  // false where the system does not tell.
  bool orderly_tls_end = false;
  // The library itself read the last chunk of a chunked body (and the end of its trailer).
  bool last_chunk_seen = false;
  long proxy_status = 0;     // a proxy refused the tunnel with this status
  std::exception_ptr error;  // thrown by the listener
};

}  // namespace dbrefresh
