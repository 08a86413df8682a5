/*
 * Reads an HTTP answer's header blocks into a status, a reason and a list of fields, and decides
 * from these how the body ends and whether it arrived whole. ParseFinalAnswerHead cuts the text
 * into blocks and hands them to ParseAnswerHead until one is not interim. BodyIsWhole relies on
 * DelimiterOf, which takes the length from ReadLengthFields by way of ContentLength. No state is
 * kept between calls, so text that has grown can be read again from its start.
 */
#include "net/HttpAnswerHead.h"

#include <charconv>
#include <optional>

#include "base/AsciiText.h"

namespace dbrefresh {
namespace {

// The next line of `text` without its LF or CR LF; removes it from `text`.
std::string_view NextLine(std::string_view& text) noexcept {
  const std::string_view::size_type end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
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

HttpAnswerHead ParseAnswerHead(std::string_view block) {
  HttpAnswerHead head;
  // "HTTP/1.1 200 OK": the version, the code, then the reason phrase, which may hold blanks.
  std::string_view status_line = TrimBlanks(NextLine(block));
  const std::string_view::size_type space = status_line.find(' ');
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1);
  rest = TrimBlanks(rest, " ");
  int status = 0;
  // Reads at most three characters and accepts the code when it used up three and a blank or the
  // end follows: `200 OK` gives 200, while `20` and `2000` leave the status 0 and the reason
  // empty.
  const auto [end, error] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
  if (error == std::errc() && end == rest.data() + 3 && (rest.size() == 3 || rest[3] == ' ')) {
    head.status = status;
    head.reason = std::string(TrimBlanks(rest.substr(3)));
  }
  while (!block.empty()) {
    const std::string_view line = NextLine(block);
    if (TrimBlanks(line).empty()) break;  // the end of the block
    // The check above rules out an empty line, so front() is valid. Before the first field there
    // is nothing to continue, and back() would have no element.
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      std::string& value = head.headers.back().second;
      if (!value.empty()) value += ' ';
      value += TrimBlanks(line);
      continue;
    }
    const std::string_view::size_type colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                              std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return head;
}

HttpAnswerHead ParseFinalAnswerHead(std::string_view head) {
  while (!head.empty()) {
    // One block: up to and including its empty line.
    std::string_view rest = head;
    // Counts what NextLine took, line ends included: `HTTP/1.1 100 Continue` with CR LF and an
    // empty line is 21 + 2 + 2 = 25, so remove_prefix lands on the next status line.
    std::string_view::size_type block_size = 0;
    bool ended = false;
    while (!rest.empty()) {
      const std::string_view::size_type before = rest.size();
      const std::string_view line = NextLine(rest);
      block_size += before - rest.size();
      if (TrimBlanks(line).empty()) {
        ended = true;
        break;
      }
    }
    HttpAnswerHead parsed = ParseAnswerHead(head.substr(0, block_size));
    if (!ended) return HttpAnswerHead{};  // the block is not complete yet
    if (!parsed.IsInterim()) return parsed;
    head.remove_prefix(block_size);
  }
  return HttpAnswerHead{};
}

namespace {

// The Content-Length fields (several lines, or values separated by commas in one): whether
// they agree, and on what.
struct LengthFields {
  bool agree = true;
  std::optional<std::uint64_t> length;
};

// One bad item spoils the result: `5, 5` gives 5, but `5, 6`, `5,` and a number beyond 64 bits
// give no length and `agree` false. Without a Content-Length field `agree` stays true.
LengthFields ReadLengthFields(const HttpHeaderList& headers) {
  LengthFields fields;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoringAsciiCase(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::string_view::size_type comma = rest.find(',');
      const std::string_view item = TrimBlanks(rest.substr(0, comma));
      std::uint64_t number = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
      if (item.empty() || error != std::errc() || end != item.data() + item.size() ||
          (fields.length && *fields.length != number)) {
        return LengthFields{false, std::nullopt};
      }
      fields.length = number;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return fields;
}

// Whether one of the codings of a Transfer-Encoding value is "chunked".
bool NamesChunked(std::string_view codings) {
  for (;;) {
    const std::string_view::size_type comma = codings.find(',');
    std::string_view coding = codings.substr(0, comma);
    coding = TrimBlanks(coding.substr(0, coding.find(';')));
    if (EqualsIgnoringAsciiCase(coding, "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    codings.remove_prefix(comma + 1);
  }
}

}  // namespace

bool HasOneContentLength(const HttpHeaderList& headers) { return ReadLengthFields(headers).agree; }

// None can mean no field or fields that disagree; HasOneContentLength tells the two apart.
std::optional<std::uint64_t> ContentLength(const HttpHeaderList& headers) {
  return ReadLengthFields(headers).length;
}

// A head without a readable code has status 0 and so counts as having no body. Transfer-Encoding
// is looked at before Content-Length: with `gzip` alone the connection's end decides, even beside
// a length.
BodyDelimiter DelimiterOf(const HttpAnswerHead& head) {
  if (head.status < 200 || head.status == 204 || head.status == 304) return BodyDelimiter::kNone;
  bool transfer_encoded = false;
  for (const auto& [name, value] : head.headers) {
    if (!EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) continue;
    if (NamesChunked(value)) return BodyDelimiter::kLastChunk;
    transfer_encoded = true;
  }
  if (transfer_encoded || !ContentLength(head.headers)) return BodyDelimiter::kConnectionEnd;
  return BodyDelimiter::kLength;
}

bool BodyIsWhole(const HttpAnswerHead& head, const BodyEndFacts& facts) {
  const std::optional<std::uint64_t> length = ContentLength(head.headers);
  switch (DelimiterOf(head)) {
    case BodyDelimiter::kNone:
    case BodyDelimiter::kLastChunk:
      return true;
    case BodyDelimiter::kLength:
      // DelimiterOf picks kLength only when ContentLength has a value, so `length` is set here.
      return facts.received >= *length;
    case BodyDelimiter::kConnectionEnd:
      // Over plain HTTP without a length any end passes; with a length of 100 and 80 bytes
      // received the body is cut, however the connection ended.
      return (!facts.tls || facts.orderly_tls_end) && (!length || facts.received >= *length);
  }
  return false;
}

}  // namespace dbrefresh
