#pragma once
// The head of an HTTP/1.x answer, read once and strictly (RFC 9112) from its header lines as
// they arrived: status, reason phrase and header fields, and what they say about where the body
// ends. The tool, not the transport, owns that reading: a head that another reader of HTTP could
// frame differently (obsolete folding, a blank before a colon, codings the tool does not undo,
// lengths that are not one number, ...) is no answer at all. Pure functions of the text:
// nothing here touches the network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/RequestStage.h"

namespace dbrefresh {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswerHead {
  int status = 0;          // 0 when the status line holds no three-digit code
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string reason;      // the reason phrase as sent (outer blanks trimmed); may be empty
  HttpHeaderList headers;  // in order; names as sent, values without their outer blanks
  // A head that breaks HTTP/1.1's syntax where readers may part ways: a field line that
  // begins with a blank (obsolete folding among them), a field name that is not a token (a
  // blank before the colon), a line without a colon, NUL or a lone CR in a line, a version other
  // than HTTP/1.0 or HTTP/1.1.
  bool malformed = false;

  // The value of a field, the name compared without regard to case; several lines with one
  // name are joined with ", ". Empty when absent.
  std::string Value(std::string_view name) const;
  // An interim (1xx) answer, which another head follows.
  bool IsInterim() const noexcept { return IsInterimStatus(status); }
};

// Whether `line` (its LF or CR LF included, or not) is the empty line that ends a header block.
bool EndsHeaderBlock(std::string_view line) noexcept;

// Reads one header block: a status line ("HTTP/1.1 200 OK"), then field lines up to the empty
// line that ends the block (which may be missing). Lines end in LF or CR LF.
HttpAnswerHead ParseAnswerHead(std::string_view block);

// The head that answers the request: the first block of `head` (one or more blocks as they
// arrived, each ended by an empty line) that is not an interim answer. Empty (status 0) when
// there is none yet; malformed when a block before it, or it, is.
HttpAnswerHead ParseFinalAnswerHead(std::string_view head);

// How the body of an answer is delimited: an interim answer, 204 and 304 have none; chunked
// ends with the last chunk; a Content-Length by that many bytes; otherwise the end of the
// connection.
enum class BodyDelimiter { kNone, kLastChunk, kLength, kConnectionEnd };

struct BodyFraming {
  BodyDelimiter delimiter = BodyDelimiter::kConnectionEnd;
  std::uint64_t length = 0;  // with kLength
};

// The framing fields as one reader saw them: every Content-Length and Transfer-Encoding
// value, in order, and the version of the answer.
struct FramingFields {
  int version = 11;
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
};
FramingFields FramingFieldsOf(const HttpAnswerHead& head);

// The framing of an answer with `status` and these fields; none when readers could take it
// differently: a Transfer-Encoding other than exactly "chunked" (the tool undoes no other
// transfer coding, and takes no parameter on it), a Transfer-Encoding on an HTTP/1.0 answer,
// Transfer-Encoding and Content-Length together, a Content-Length that is not one decimal
// number below 2^63, or Content-Length lines that differ.
std::optional<BodyFraming> FramingOf(int status, const FramingFields& fields);
std::optional<BodyFraming> FramingOf(const HttpAnswerHead& head);

// How a body ended, as the transport saw it.
struct BodyEndFacts {
  std::uint64_t received = 0;    // bytes of the body, transfer framing removed
  bool tls = false;              // over TLS
  bool orderly_tls_end = false;  // the connection that carried it ended with close_notify
  bool last_chunk_seen = false;  // the transport itself read the last chunk of a chunked body
};

// Whether the body that the transport read to its end without a failure is the whole body:
// a chunked one when the transport saw its last chunk; one with a length when it reached the
// length; one that the connection's end ends over TLS only when that end was the TLS
// close_notify (a bare close may as well be a cut).
bool BodyIsWhole(const BodyFraming& framing, const BodyEndFacts& facts) noexcept;

}  // namespace dbrefresh
