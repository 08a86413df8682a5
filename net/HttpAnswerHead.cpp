#include "net/HttpAnswerHead.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/AsciiText.h"

namespace dbrefresh {
namespace {

constexpr std::string_view kOptionalWhitespace = " \t";

// The next line of `text` without its LF or CR LF; removes it from `text`.
std::string_view NextLine(std::string_view& text) noexcept {
  const std::string_view::size_type end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// RFC 9110's tchar: what a field name is made of.
bool IsTokenCharacter(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenCharacter(c)) return false;
  }
  return true;
}

// The version of a status line's "HTTP/1.x"; none for any other.
std::optional<int> VersionOf(std::string_view word) noexcept {
  if (word == "HTTP/1.1") return 11;
  if (word == "HTTP/1.0") return 10;
  return std::nullopt;
}

// A decimal number of one or more digits that fits a signed 64-bit length, as both libcurl
// and WinHTTP can hold it.
std::optional<std::uint64_t> DecimalLength(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() ||
      number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::string HttpAnswerHead::Value(std::string_view name) const {
  std::string value;
  bool found = false;
  for (const auto& [field, field_value] : headers) {
    if (!EqualsIgnoringAsciiCase(field, name)) continue;
    // `found`, not an empty `value`, decides on the comma, so a first field with an empty value
    // still counts: followed by `a` it gives `, a`.
    if (found) value += ", ";
    value += field_value;
    found = true;
  }
  return value;
}

bool EndsHeaderBlock(std::string_view line) noexcept {
  return line.empty() || line == "\n" || line == "\r\n";
}

HttpAnswerHead ParseAnswerHead(std::string_view block) {
  HttpAnswerHead head;
  // "HTTP/1.1 200 OK": the version, the code, then the reason phrase, which may hold blanks.
  const std::string_view status_line = NextLine(block);
  const std::string_view::size_type space = status_line.find(' ');
  const std::optional<int> version = VersionOf(status_line.substr(0, space));
  head.malformed = !version || status_line.find('\0') != std::string_view::npos;
  head.version = version.value_or(11);
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1);
  rest = TrimBlanks(rest, " ");
  int status = 0;
  const auto [end, error] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
  if (error == std::errc() && end == rest.data() + 3 && (rest.size() == 3 || rest[3] == ' ')) {
    head.status = status;
    head.reason = std::string(TrimBlanks(rest.substr(3)));
  }
  while (!block.empty()) {
    const std::string_view line = NextLine(block);
    if (line.empty()) break;  // the end of the block
    const std::string_view::size_type colon = line.find(':');
    // A line that begins with a blank folds onto the field before it, or is no field line at
    // all: readers join it, drop it or refuse it. NUL or a lone CR ends a line for some.
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
        !IsToken(line.substr(0, colon)) || line.find('\0') != std::string_view::npos ||
        line.find('\r') != std::string_view::npos) {
      head.malformed = true;
      continue;
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimBlanks(line.substr(colon + 1), kOptionalWhitespace)));
  }
  return head;
}

HttpAnswerHead ParseFinalAnswerHead(std::string_view head) {
  bool malformed = false;
  while (!head.empty()) {
    // One block: up to and including its empty line.
    std::string_view rest = head;
    std::string_view::size_type block_size = 0;
    bool ended = false;
    while (!rest.empty()) {
      const std::string_view::size_type before = rest.size();
      const std::string_view line = NextLine(rest);
      block_size += before - rest.size();
      if (line.empty()) {
        ended = true;
        break;
      }
    }
    HttpAnswerHead parsed = ParseAnswerHead(head.substr(0, block_size));
    if (!ended) return HttpAnswerHead{};  // the block is not complete yet
    malformed = malformed || parsed.malformed;
    if (!parsed.IsInterim()) {
      parsed.malformed = malformed;
      return parsed;
    }
    head.remove_prefix(block_size);
  }
  return HttpAnswerHead{};
}

FramingFields FramingFieldsOf(const HttpAnswerHead& head) {
  FramingFields fields;
  fields.version = head.version;
  for (const auto& [name, value] : head.headers) {
    if (EqualsIgnoringAsciiCase(name, "Content-Length")) fields.lengths.push_back(value);
    if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) fields.codings.push_back(value);
  }
  return fields;
}

std::optional<BodyFraming> FramingOf(int status, const FramingFields& fields) {
  // Every line is read, whatever the status: a reader that takes the status otherwise still
  // frames the body by them.
  std::optional<std::uint64_t> length;
  for (const std::string& value : fields.lengths) {
    const std::optional<std::uint64_t> number = DecimalLength(TrimBlanks(value, kOptionalWhitespace));
    if (!number || (length && *length != *number)) return std::nullopt;
    length = number;
  }
  if (!fields.codings.empty()) {
    // Exactly one coding in all, "chunked": any other is one the tool does not undo, and two
    // would chunk the body twice.
    if (fields.version < 11 || length || fields.codings.size() != 1 ||
        !EqualsIgnoringAsciiCase(TrimBlanks(fields.codings.front(), kOptionalWhitespace),
                                 "chunked")) {
      return std::nullopt;
    }
  }
  if (status < 200 || status == 204 || status == 304) return BodyFraming{BodyDelimiter::kNone};
  if (!fields.codings.empty()) return BodyFraming{BodyDelimiter::kLastChunk};
  if (length) return BodyFraming{BodyDelimiter::kLength, *length};
  return BodyFraming{BodyDelimiter::kConnectionEnd};
}

std::optional<BodyFraming> FramingOf(const HttpAnswerHead& head) {
  if (head.malformed) return std::nullopt;
  return FramingOf(head.status, FramingFieldsOf(head));
}

bool BodyIsWhole(const BodyFraming& framing, const BodyEndFacts& facts) noexcept {
  switch (framing.delimiter) {
    case BodyDelimiter::kNone:
      return true;
    case BodyDelimiter::kLastChunk:
      return facts.last_chunk_seen;
    case BodyDelimiter::kLength:
      return facts.received >= framing.length;
    case BodyDelimiter::kConnectionEnd:
      return !facts.tls || facts.orderly_tls_end;
  }
  return false;
}

}  // namespace dbrefresh
