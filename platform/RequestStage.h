#pragma once
// How far one request has come, as the transport that carries it knows it. The transport moves
// it forward at the point where each step is known, and tells its listener each stage reached
// (platform/HttpExchange.h); which failure a fault is (sending, receiving, reading) and whether
// the request may go out once more are read from it alone.

namespace dbrefresh {

enum class RequestStage {
  kPrepared,     // set up; resolving, connecting, TLS, a proxy's tunnel, sending
  kSent,         // the request has gone out in full; no byte of its answer yet
  kAnswerBegun,  // a byte of the answer came on the connection the request went out on
  kBody,         // the answer's head came whole; its body is being read
  kEnded,        // the answer came to its end
};

// Whether a request at `from` moves on to `to`: each step follows the one before it, so that
// an answer begins only after the request went out, and its body only after it began.
constexpr bool IsNextStage(RequestStage from, RequestStage to) noexcept {
  return static_cast<int>(to) == static_cast<int>(from) + 1;
}

// Whether a head of `status` is an interim answer's (1xx), after which the answer's own head is
// still to come. Any other head is the answer's, and its body begins (kBody).
constexpr bool IsInterimStatus(int status) noexcept { return status >= 100 && status <= 199; }

// The resend rule, the one way back: a request whose connection, kept open from an earlier
// answer, ended before any byte of an answer came on it was not answered, and may go out once
// more on a new connection, from kPrepared. Once a byte came, the server has read the request.
constexpr bool MayGoOutAgain(RequestStage stage) noexcept {
  return stage == RequestStage::kPrepared || stage == RequestStage::kSent;
}

}  // namespace dbrefresh
