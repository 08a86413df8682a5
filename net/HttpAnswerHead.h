#pragma once
// The head of an HTTP/1.x answer, read from its header lines as they arrived: status, reason
// phrase and header fields, and what they say about where the body ends. Pure functions of the
// text: nothing here touches the network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbrefresh {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswerHead {
  int status = 0;          // 0 when the status line holds no three-digit code
  std::string reason;      // the reason phrase as sent (outer blanks trimmed); may be empty
  HttpHeaderList headers;  // in order; names and values trimmed, folded lines joined

  // The value of a field, the name compared without regard to case; several lines with one
  // name are joined with ", ". Empty when absent.
  std::string Value(std::string_view name) const;
  // An interim (1xx) answer, which another head follows.
  bool IsInterim() const noexcept { return status >= 100 && status <= 199; }
};

// Reads one header block: a status line ("HTTP/1.1 200 OK"), then field lines up to the empty
// line that ends the block (which may be missing). Lines end in LF or CR LF. A line that starts
// with a blank continues the field before it (obsolete folding) and is joined to it with one
// space; a line without a colon is ignored.
HttpAnswerHead ParseAnswerHead(std::string_view block);

// The head that answers the request: the first block of `head` (one or more blocks as they
// arrived, each ended by an empty line) that is not an interim answer. Empty (status 0) when
// there is none yet.
HttpAnswerHead ParseFinalAnswerHead(std::string_view head);

// False when the Content-Length fields (several lines, or values separated by commas in one)
// are not all the same number; the same value repeated is allowed. True without any.
bool HasOneContentLength(const HttpHeaderList& headers);

// The length that the Content-Length fields give; none without one, or when they do not all
// give the same number.
std::optional<std::uint64_t> ContentLength(const HttpHeaderList& headers);

// How the body of an answer with this head is delimited, by HTTP/1.1's rules: an interim
// answer, 204 and 304 have none; a Transfer-Encoding that holds "chunked" ends it with the last
// chunk; otherwise a Transfer-Encoding, which overrides any Content-Length, or the lack of a
// Content-Length leaves its end to the end of the connection.
enum class BodyDelimiter { kNone, kLastChunk, kLength, kConnectionEnd };
BodyDelimiter DelimiterOf(const HttpAnswerHead& head);

// How a body ended, as the transport saw it.
struct BodyEndFacts {
  std::uint64_t received = 0;    // bytes of the body, transfer framing removed
  bool tls = false;              // over TLS
  bool orderly_tls_end = false;  // the connection that carried it ended with close_notify
};

// Whether the body that the transport read to its end without a failure is the whole body.
// The transport fails a chunked body cut before its last chunk; a body with a length is whole
// when it reached the length; one that the connection's end ends is whole over TLS only when
// that end was the TLS close_notify (a bare close may as well be a cut), and never short of a
// length given beside a Transfer-Encoding.
bool BodyIsWhole(const HttpAnswerHead& head, const BodyEndFacts& facts);

}  // namespace dbrefresh
