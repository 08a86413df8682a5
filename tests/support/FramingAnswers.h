#pragma once
// Answers for the differential test of framing: a table of answers written by hand and a
// seeded generator of more, each with the outcome that a model of the framing rules, written
// here apart from the client's own reader, says the client must come to. Header only, for both
// flavours' tests.
//
// The model: a head that readers could frame differently is an invalid answer (12152); a body
// with a length is whole once that many bytes came (more are not taken); a chunked body is whole
// once its last chunk and the end of its trailer came; a body without either is whole only
// when the connection ended with TLS close_notify (Linux; Windows cannot tell, and refuses it).
// A body cut short is a lost connection (12030) when the connection ends, a time-out (12002)
// when it stays open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dbrefresh::test {

inline constexpr char kInvalidAnswerLine[] =
    "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
    "サーバーから無効な応答が返されました";
inline constexpr char kCutAnswerLine[] =
    "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
    "サーバーとの接続が異常終了しました";
inline constexpr char kStalledAnswerLine[] =
    "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12002) "
    "操作がタイムアウトしました";

enum class AnswerEnd { kCloseNotify, kBareClose, kKeptOpen };
// The Windows flavour in an ANSI code page of one-byte characters (1252) or two-byte ones (932).
enum class FramingFlavour { kLinux, kWindows, kWindowsTwoByteCodePage };

// How the body is framed, and what is wrong with the head, if anything.
enum class BodyFrame { kLength, kChunked, kToTheEnd };

// One answer as planned: what the model reads. `Write` gives its bytes.
struct FramingPlan {
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> fields;  // before the framing fields
  BodyFrame frame = BodyFrame::kLength;
  std::string fault;  // a fault of the head that makes it invalid; empty: none
  std::string body;
  std::uint64_t declared_length = 0;  // kLength: what Content-Length says
  std::vector<std::size_t> chunks;    // kChunked: the sizes of the chunks before the last one
  bool upper_hex = false;
  bool extensions = false;  // chunk extensions on every chunk
  bool trailer = false;     // a trailer field after the last chunk
  std::optional<std::size_t> cut;  // bytes of the framed body sent; none: all of it
  std::string cut_kind;            // where the cut falls
  AnswerEnd end = AnswerEnd::kCloseNotify;
  bool announces_close = false;  // "Connection: close"
};

// A few bytes of the head that real servers send (nginx, Apache, squid, tinyproxy), and raw
// UTF-8 as some send it in a field's value.
inline const std::vector<std::pair<std::string, std::string>>& RealServerFields() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"Server", "nginx/1.22.1"},
      {"Server", "Apache/2.4.57 (Debian)"},
      {"Date", "Mon, 04 Jan 2027 02:00:00 GMT"},
      {"Content-Type", "text/csv; charset=utf-8"},
      {"Connection", "keep-alive"},
      {"Keep-Alive", "timeout=5, max=100"},
      {"Keep-Alive", "timeout=5"},
      {"Via", "1.1 proxy (squid/5.7)"},
      {"Via", "1.1 tinyproxy (tinyproxy/1.11.1)"},
      {"X-Cache", "MISS from proxy"},
      {"ETag", "\"26-5f0\""},
      {"Accept-Ranges", "bytes"},
      {"Vary", "Accept-Encoding"},
      {"X-Name", "\xE3\x81\x82"},
      {"Content-Disposition", "attachment; filename=\"\xE3\x82\xB7\xE3\x83\xBC\xE3\x83\x88.csv\""},
  };
  return fields;
}

// Faults of the head, each one that readers could take differently.
inline const std::vector<std::string>& HeadFaults() {
  static const std::vector<std::string> faults = {
      "folded unrelated field", "folded Transfer-Encoding", "blank before a colon",
      "blank before the colon of Transfer-Encoding", "blank before the colon of Content-Length",
      "first field line begins with a blank", "chunked with a parameter", "gzip, chunked",
      "two Transfer-Encoding lines", "Transfer-Encoding and Content-Length",
      "Content-Length and Transfer-Encoding", "a list of lengths", "lengths that differ",
      "a length with a sign", "a hexadecimal length", "identity", "chunked on HTTP/1.0",
  };
  return faults;
}

struct FramedBody {
  std::string bytes;
  // The kind of position of each byte of `bytes`, for cuts.
  std::vector<std::string> kinds;
};

inline std::string Hex(std::size_t number, bool upper) {
  std::string text(upper ? "%zX" : "%zx");
  char digits[32];
  const int size = std::snprintf(digits, sizeof digits, text.c_str(), number);
  return std::string(digits, static_cast<std::size_t>(size));
}

inline FramedBody FrameBody(const FramingPlan& plan) {
  FramedBody framed;
  const auto add = [&](const std::string& bytes, const char* kind) {
    framed.bytes += bytes;
    framed.kinds.insert(framed.kinds.end(), bytes.size(), kind);
  };
  if (plan.frame != BodyFrame::kChunked) {
    add(plan.body, "data");
    return framed;
  }
  std::size_t offset = 0;
  for (const std::size_t size : plan.chunks) {
    add(Hex(size, plan.upper_hex) + (plan.extensions ? ";name=value" : "") + "\r\n", "size line");
    add(plan.body.substr(offset, size), "data");
    add("\r\n", "end of data");
    offset += size;
  }
  add(std::string("0") + (plan.extensions ? ";last" : "") + "\r\n", "last chunk");
  if (plan.trailer) add("X-Checksum: 1\r\n", "trailer");
  add("\r\n", "final CR LF");
  return framed;
}

// The bytes the server sends, up to the cut.
inline std::string Write(const FramingPlan& plan) {
  const std::string& fault = plan.fault;
  std::string head = (plan.http10 || fault == "chunked on HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1");
  head += " 200 OK\r\n";
  if (fault == "first field line begins with a blank") head += " X-First: 1\r\n";
  for (const auto& [name, value] : plan.fields) head += name + ": " + value + "\r\n";
  if (plan.announces_close) head += "Connection: close\r\n";
  if (fault == "folded unrelated field") head += "X-Folded: a\r\n b\r\n";
  if (fault == "blank before a colon") head += "X-Blank : a\r\n";
  const std::string length = std::to_string(plan.declared_length);
  switch (plan.frame) {
    case BodyFrame::kLength:
      if (fault == "blank before the colon of Content-Length") {
        head += "Content-Length : " + length + "\r\n";
      } else if (fault == "a list of lengths") {
        head += "Content-Length: " + length + ", " + length + "\r\n";
      } else if (fault == "lengths that differ") {
        head += "Content-Length: " + length + "\r\nContent-Length: " +
                std::to_string(plan.declared_length + 1) + "\r\n";
      } else if (fault == "a length with a sign") {
        head += "Content-Length: +" + length + "\r\n";
      } else if (fault == "a hexadecimal length") {
        head += "Content-Length: 0x" + Hex(plan.declared_length, false) + "\r\n";
      } else if (fault == "identity") {
        head += "Transfer-Encoding: identity\r\nContent-Length: " + length + "\r\n";
      } else {
        head += "Content-Length: " + length + "\r\n";
      }
      break;
    case BodyFrame::kChunked:
      if (fault == "folded Transfer-Encoding") {
        head += "Transfer-Encoding:\r\n chunked\r\n";
      } else if (fault == "blank before the colon of Transfer-Encoding") {
        head += "Transfer-Encoding : chunked\r\n";
      } else if (fault == "chunked with a parameter") {
        head += "Transfer-Encoding: chunked;ext=1\r\n";
      } else if (fault == "gzip, chunked") {
        head += "Transfer-Encoding: gzip, chunked\r\n";
      } else if (fault == "two Transfer-Encoding lines") {
        head += "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n";
      } else if (fault == "Transfer-Encoding and Content-Length") {
        head += "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n";
      } else if (fault == "Content-Length and Transfer-Encoding") {
        head += "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n";
      } else {
        head += std::string("Transfer-Encoding: ") + (plan.upper_hex ? "Chunked" : "chunked") + "\r\n";
      }
      break;
    case BodyFrame::kToTheEnd:
      break;
  }
  head += "\r\n";
  const FramedBody framed = FrameBody(plan);
  return head + framed.bytes.substr(0, plan.cut.value_or(framed.bytes.size()));
}

// What the client must come to: "ok" with the body taken, or the failure line.
struct FramingOutcome {
  std::string line;  // "ok" or the failure line
  std::string body;  // with "ok"
};

// Whether a field's value holds a byte past ASCII.
inline bool PastAscii(const std::string& value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

inline FramingOutcome ModelOutcome(const FramingPlan& plan, FramingFlavour flavour) {
  if (!plan.fault.empty()) return {kInvalidAnswerLine, ""};
  // A head rendered through a code page of two-byte characters may have lost lines: without a
  // Content-Type that the library read, the answer could be a page.
  const auto is_type = [](const auto& field) { return field.first == "Content-Type"; };
  if (flavour == FramingFlavour::kWindowsTwoByteCodePage &&
      std::any_of(plan.fields.begin(), plan.fields.end(),
                  [](const auto& field) { return PastAscii(field.second); }) &&
      std::none_of(plan.fields.begin(), plan.fields.end(), is_type)) {
    return {kInvalidAnswerLine, ""};
  }
  const FramedBody framed = FrameBody(plan);
  const std::size_t sent = plan.cut.value_or(framed.bytes.size());
  const FramingOutcome short_of_end{plan.end == AnswerEnd::kKeptOpen ? kStalledAnswerLine
                                                                     : kCutAnswerLine,
                                    ""};
  switch (plan.frame) {
    case BodyFrame::kLength:
      if (sent < plan.declared_length) return short_of_end;
      return {"ok", plan.body.substr(0, static_cast<std::size_t>(plan.declared_length))};
    case BodyFrame::kChunked:
      if (sent < framed.bytes.size()) return short_of_end;
      return {"ok", plan.body};
    case BodyFrame::kToTheEnd:
      if (plan.end == AnswerEnd::kKeptOpen) return {kStalledAnswerLine, ""};
      if (plan.end == AnswerEnd::kCloseNotify && flavour == FramingFlavour::kLinux) {
        return {"ok", plan.body.substr(0, sent)};
      }
      return {kCutAnswerLine, ""};
  }
  return {};
}

// A random answer: mostly sound heads of the kinds real servers send, some with a fault; whole
// or cut at a random kind of position; every kind of end.
inline FramingPlan RandomPlan(std::mt19937& random, bool kept_open_allowed = true) {
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto chance = [&](int percent) { return static_cast<int>(below(100)) < percent; };
  FramingPlan plan;
  plan.http10 = chance(10);
  const std::size_t field_count = below(5);
  for (std::size_t i = 0; i < field_count; ++i) {
    plan.fields.push_back(RealServerFields()[below(RealServerFields().size())]);
  }
  plan.announces_close = chance(15);
  const std::size_t frame = below(10);
  plan.frame = frame < 5 ? BodyFrame::kLength : frame < 9 ? BodyFrame::kChunked : BodyFrame::kToTheEnd;
  if (plan.http10 && plan.frame == BodyFrame::kChunked) plan.frame = BodyFrame::kLength;
  const std::size_t size = chance(10) ? 0 : below(300);
  static constexpr char kCsv[] = "abcdefghijklmnopqrstuvwxyz0123456789,,\r\n";
  for (std::size_t i = 0; i < size; ++i) plan.body += kCsv[below(sizeof kCsv - 1)];
  plan.declared_length = plan.body.size();
  if (plan.frame == BodyFrame::kLength && chance(5)) {
    plan.declared_length = below(plan.body.size() + 1);  // more bytes come than it says
  }
  if (plan.frame == BodyFrame::kChunked) {
    std::size_t left = plan.body.size();
    while (left > 0) {
      const std::size_t piece = std::min(left, 1 + below(std::min<std::size_t>(left, 120)));
      plan.chunks.push_back(piece);
      left -= piece;
    }
    plan.upper_hex = chance(30);
    plan.extensions = chance(20);
    plan.trailer = chance(20);
  }
  if (chance(20)) {
    // A fault that fits the framing.
    std::vector<std::string> fitting;
    for (const std::string& fault : HeadFaults()) {
      const bool chunked_fault = fault.find("ransfer-Encoding") != std::string::npos ||
                                 fault.find("chunked") != std::string::npos;
      const bool length_fault = fault.find("length") != std::string::npos ||
                                fault.find("Content-Length") != std::string::npos ||
                                fault == "identity";
      const bool either = !chunked_fault && !length_fault;
      if (either || (plan.frame == BodyFrame::kChunked && chunked_fault && fault != "identity") ||
          (plan.frame == BodyFrame::kLength && length_fault &&
           fault.find("Transfer-Encoding") == std::string::npos)) {
        fitting.push_back(fault);
      }
    }
    if (plan.frame == BodyFrame::kChunked) {
      fitting.push_back("Transfer-Encoding and Content-Length");
      fitting.push_back("Content-Length and Transfer-Encoding");
    }
    plan.fault = fitting[below(fitting.size())];
    if (plan.fault == "chunked on HTTP/1.0") plan.frame = BodyFrame::kChunked;
  }
  const FramedBody framed = FrameBody(plan);
  if (!framed.bytes.empty() && chance(40)) {
    // A cut at a kind of position chosen first, then a byte of that kind.
    std::vector<std::string> kinds;
    for (const std::string& kind : framed.kinds) {
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    const std::string kind = kinds[below(kinds.size())];
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < framed.kinds.size(); ++i) {
      if (framed.kinds[i] == kind) positions.push_back(i);
    }
    plan.cut = positions[below(positions.size())];
    plan.cut_kind = kind;
  }
  const std::size_t end = below(100);
  plan.end = end < 42 ? AnswerEnd::kCloseNotify : end < 84 || !kept_open_allowed ? AnswerEnd::kBareClose : AnswerEnd::kKeptOpen;
  // A kept connection that the answer said it would close is closed.
  if (plan.end == AnswerEnd::kKeptOpen && (plan.announces_close || plan.http10)) {
    plan.end = AnswerEnd::kBareClose;
  }
  return plan;
}

// The table: answers that real servers send, each fault of the head on its own, and a chunked
// body cut at each kind of position; each under every end.
inline std::vector<FramingPlan> TablePlans() {
  std::vector<FramingPlan> plans;
  const auto with_every_end = [&](FramingPlan plan) {
    for (const AnswerEnd end : {AnswerEnd::kCloseNotify, AnswerEnd::kBareClose, AnswerEnd::kKeptOpen}) {
      if (end == AnswerEnd::kKeptOpen && (plan.announces_close || plan.http10)) continue;
      plan.end = end;
      plans.push_back(plan);
    }
  };
  FramingPlan nginx;
  nginx.fields = {{"Server", "nginx/1.22.1"}, {"Content-Type", "text/csv; charset=utf-8"},
                  {"Connection", "keep-alive"}};
  nginx.frame = BodyFrame::kChunked;
  nginx.body = "id,name\r\n1,a\r\n2,b\r\n";
  nginx.chunks = {9, 5, 5};
  with_every_end(nginx);
  FramingPlan apache;
  apache.fields = {{"Server", "Apache/2.4.57 (Debian)"}, {"Keep-Alive", "timeout=5, max=100"},
                   {"Connection", "Keep-Alive"}, {"Content-Type", "text/csv"}};
  apache.body = "id,name\r\n1,a\r\n";
  apache.declared_length = apache.body.size();
  with_every_end(apache);
  FramingPlan proxy = apache;
  proxy.fields = {{"Via", "1.1 proxy (squid/5.7)"}, {"X-Name", "\xE3\x81\x82"}};
  with_every_end(proxy);
  FramingPlan tinyproxy;
  tinyproxy.http10 = true;
  tinyproxy.fields = {{"Via", "1.1 tinyproxy (tinyproxy/1.11.1)"}};
  tinyproxy.frame = BodyFrame::kToTheEnd;
  tinyproxy.announces_close = true;
  tinyproxy.body = "a,b\r\n";
  with_every_end(tinyproxy);
  FramingPlan empty_chunked = nginx;
  empty_chunked.body.clear();
  empty_chunked.chunks.clear();
  with_every_end(empty_chunked);
  FramingPlan excess = apache;
  excess.declared_length = 4;
  with_every_end(excess);
  for (const std::string& fault : HeadFaults()) {
    FramingPlan faulty = fault.find("chunked") != std::string::npos ||
                                 fault.find("Transfer-Encoding") != std::string::npos
                             ? nginx
                             : apache;
    if (fault == "identity") faulty = apache;
    faulty.fault = fault;
    with_every_end(faulty);
  }
  FramingPlan rich = nginx;
  rich.extensions = true;
  rich.trailer = true;
  rich.upper_hex = true;
  const FramedBody framed = FrameBody(rich);
  for (std::size_t cut = 0; cut < framed.bytes.size(); ++cut) {
    if (cut > 0 && framed.kinds[cut] == framed.kinds[cut - 1] && cut + 1 < framed.bytes.size() &&
        framed.kinds[cut + 1] == framed.kinds[cut]) {
      continue;  // the first and last byte of each run of one kind, and the last byte
    }
    FramingPlan cut_plan = rich;
    cut_plan.cut = cut;
    cut_plan.cut_kind = framed.kinds[cut];
    with_every_end(cut_plan);
  }
  return plans;
}

inline std::string Describe(const FramingPlan& plan) {
  static const char* const kFrames[] = {"length", "chunked", "to the end"};
  static const char* const kEnds[] = {"close_notify", "bare close", "kept open"};
  std::string text = std::string(plan.http10 ? "HTTP/1.0, " : "") +
                     kFrames[static_cast<int>(plan.frame)] + ", " +
                     std::to_string(plan.body.size()) + " bytes";
  if (plan.frame == BodyFrame::kLength) text += ", length " + std::to_string(plan.declared_length);
  if (!plan.fault.empty()) text += ", fault: " + plan.fault;
  if (plan.cut) text += ", cut at " + std::to_string(*plan.cut) + " (" + plan.cut_kind + ")";
  if (plan.announces_close) text += ", Connection: close";
  return text + ", " + kEnds[static_cast<int>(plan.end)];
}

}  // namespace dbrefresh::test
