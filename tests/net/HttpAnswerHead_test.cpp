// Reading the head of an answer, offline: what the client learns from header lines.
#include "net/HttpAnswerHead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dbrefresh {
namespace {

// Checks, on literal header text, how the head of an answer is parsed, how the framing of the body
// follows from it, and when a received body counts as complete. The tests go along that path:
// ParseFinalAnswerHead or ParseAnswerHead gives an HttpAnswerHead, FramingOf turns it into a
// BodyFraming or nothing, and BodyIsWhole holds a framing against the facts known at the end of
// the transfer. A malformed head still carries its status; it is FramingOf that refuses it. The
// tests share no state and can run in any order.
TEST(HttpAnswerHead, ReadsStatusReasonAndFieldsOfTheAnswer) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string reason;
    HttpHeaderList headers;
  };
  // Interim answers are skipped and their fields dropped: the Link field of the 103 does not show
  // up in the 404. Status 0 with no reason and no fields stands for "no final answer": a status
  // line that cannot be read, an interim answer alone, or a block whose empty line has not come,
  // even if a full field line such as "A: 1" is already there.
  const Case cases[] = {
      {"plain",
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 3\r\n\r\n",
       200,
       "OK",
       {{"Content-Type", "text/csv"}, {"Content-Length", "3"}}},
      {"interim 100, then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: 1\r\n\r\n",
       200,
       "OK",
       {{"A", "1"}}},
      {"two interim answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\n\r\n",
       404,
       "Not Found",
       {}},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "", {}},
      {"a reason with blanks", "HTTP/1.1 404   Not   Found  \r\n\r\n", 404, "Not   Found", {}},
      {"LF alone ends lines", "HTTP/1.1 200 OK\nA:1\n\n", 200, "OK", {{"A", "1"}}},
      {"repeated fields stay apart",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n",
       200,
       "OK",
       {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}},
      {"an empty value", "HTTP/1.1 200 OK\r\nA:\r\n\r\n", 200, "OK", {{"A", ""}}},
      {"no three-digit code", "HTTP/1.1 2000 OK\r\n\r\n", 0, "", {}},
      {"only an interim answer so far", "HTTP/1.1 100 Continue\r\n\r\n", 0, "", {}},
      {"a block not ended yet", "HTTP/1.1 200 OK\r\nA: 1\r\n", 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswerHead head = ParseFinalAnswerHead(c.head);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.headers, c.headers);
    // This holds for the rows with status 0 too: a head that is incomplete, or has a four-digit
    // code, is reported by the status and not by this flag.
    EXPECT_FALSE(head.malformed);
  }
}

TEST(HttpAnswerHead, JoinsRepeatedFieldsWhenAskedByName) {
  const HttpAnswerHead head =
      ParseAnswerHead("HTTP/1.1 302 Found\r\nLocation: /a\r\nx: 1\r\nLOCATION: /b\r\n\r\n");
  // Names match without regard to case, and the values are joined with a comma and a blank in the
  // order they came, so neither of two Location lines silently wins.
  EXPECT_EQ(head.Value("location"), "/a, /b");
  EXPECT_EQ(head.Value("X"), "1");
  // A missing field reads as an empty string, not as an error.
  EXPECT_EQ(head.Value("Missing"), "");
}

// Lines that readers of HTTP take in different ways make the head malformed, whatever the field.
TEST(HttpAnswerHead, AHeadThatReadersCouldTakeDifferentlyIsMalformed) {
  // Most rows append their field lines and the closing empty line to this; rows about the version
  // or an interim answer write their own status line.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool malformed;
  };
  // The flag covers the whole text, not just the last block: a bad line in the 100 answer marks
  // the result malformed although the 200 after it is well formed. Versions other than 1.0 and 1.1
  // are malformed even where the rest reads normally. The rows expecting false mark the other side
  // of the rule: blanks around a value, bytes past ASCII and bare LF line ends are accepted.
  const Case cases[] = {
      {"folded onto the line before", status + "X-A: a\r\n b\r\n\r\n", true},
      {"folded with a tab", status + "Transfer-Encoding:\r\n\tchunked\r\n\r\n", true},
      {"the first field line begins with a blank", status + " X-A: a\r\n\r\n", true},
      {"a line of blanks", status + "X-A: a\r\n \r\n\r\n", true},
      {"a blank before the colon", status + "Transfer-Encoding : chunked\r\n\r\n", true},
      {"a tab before the colon", status + "Content-Length\t: 3\r\n\r\n", true},
      {"a line without a colon", status + "garbage\r\n\r\n", true},
      {"an empty name", status + ": x\r\n\r\n", true},
      {"a name that is not a token", status + "X(A): 1\r\n\r\n", true},
      {"NUL in a value", status + std::string("Content-Length: 3\0 9\r\n\r\n", 25), true},
      {"a lone CR in a value", status + "X-A: a\rContent-Length: 3\r\n\r\n", true},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", true},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", true},
      {"a malformed interim answer", "HTTP/1.1 100 Continue\r\n X: 1\r\n\r\n" + status + "\r\n",
       true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false},
      {"raw UTF-8 and other bytes past ASCII in a value", status + "X-Name: \xE3\x81\x82\r\n\r\n",
       false},
      {"blanks and tabs around a value", status + "X-A: \t a b \t\r\n\r\n", false},
      {"LF alone", "HTTP/1.1 200 OK\nX-A: a\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswerHead head = ParseFinalAnswerHead(c.head);
    // Shows that a final answer was found, so the flag below is judged on a head that was read and
    // not on the empty result that status 0 stands for.
    EXPECT_NE(head.status, 0);
    EXPECT_EQ(head.malformed, c.malformed);
    // Ties the two steps together: a malformed head gives no framing, and each well-formed row has
    // to give one. Those without a length are framed by the end of the connection.
    EXPECT_EQ(FramingOf(head).has_value(), !c.malformed);
  }
  // The version is held as major times ten plus minor, so 1.0 is 10 and 1.1 is 11; FramingFields
  // takes the same form.
  EXPECT_EQ(ParseAnswerHead("HTTP/1.0 200 OK\r\n\r\n").version, 10);
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\n\r\n").version, 11);
}

TEST(HttpAnswerHead, OnlyAnEmptyLineEndsAHeaderBlock) {
  EXPECT_TRUE(EndsHeaderBlock("\r\n"));
  EXPECT_TRUE(EndsHeaderBlock("\n"));
  // A line of blanks looks empty but does not end the block. If it did, the field lines after it
  // would be taken for the body; the parser marks such a head malformed instead.
  EXPECT_FALSE(EndsHeaderBlock(" \r\n"));
  EXPECT_FALSE(EndsHeaderBlock("\t\r\n"));
  EXPECT_FALSE(EndsHeaderBlock("A: 1\r\n"));
}

// The framing that the head gives, or none where readers could frame the body differently.
// Among the heads taken, what nginx, Apache, squid and tinyproxy send.
TEST(HttpAnswerHead, FramesTheBodyOnlyWhereEveryReaderFramesItAlike) {
  using enum BodyDelimiter;
  struct Case {
    const char* name;
    std::string head;
    std::optional<BodyFraming> framing;
  };
  // An empty optional, the expected value of each row whose head must not be framed.
  const std::optional<BodyFraming> kRefused;
  // Rows before the gap are framed, those after it refused. Lengths compare as numbers, so "38"
  // and "038" agree on 38, while "38, 38" in one field is refused even though its items agree. The
  // limit is 2^63 - 1: one more is refused although it would fit in 64 unsigned bits. Status 304
  // means no body whatever length it states, yet a 204 with lengths 1 and 2 is refused, so the
  // fields are checked for such statuses too.
  const Case cases[] = {
      {"nginx, chunked",
       "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 04 Jan 2027 02:00:00 GMT\r\n"
       "Content-Type: text/csv; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\n\r\n",
       BodyFraming{kLastChunk}},
      {"nginx, gzip with a length",
       "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/csv\r\nContent-Length: 38\r\n"
       "Connection: keep-alive\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n",
       BodyFraming{kLength, 38}},
      {"Apache, keep-alive",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 02:00:00 GMT\r\nServer: Apache/2.4.57 (Debian)\r\n"
       "Last-Modified: Sun, 03 Jan 2027 10:00:00 GMT\r\nETag: \"26-5f0\"\r\n"
       "Accept-Ranges: bytes\r\nContent-Length: 38\r\nKeep-Alive: timeout=5, max=100\r\n"
       "Connection: Keep-Alive\r\nContent-Type: text/csv\r\n\r\n",
       BodyFraming{kLength, 38}},
      {"Apache, chunked", 
       "HTTP/1.1 200 OK\r\nServer: Apache\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: text/csv\r\n\r\n",
       BodyFraming{kLastChunk}},
      {"squid",
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 38\r\nX-Cache: MISS from proxy\r\n"
       "Via: 1.1 proxy (squid/5.7)\r\nConnection: keep-alive\r\n\r\n",
       BodyFraming{kLength, 38}},
      {"tinyproxy, HTTP/1.0 to the end of the connection",
       "HTTP/1.0 200 OK\r\nVia: 1.1 tinyproxy (tinyproxy/1.11.1)\r\nContent-Type: text/csv\r\n"
       "Connection: close\r\n\r\n",
       BodyFraming{kConnectionEnd}},
      {"chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n",
       BodyFraming{kLastChunk}},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 38\r\ncontent-length: 038\r\n\r\n",
       BodyFraming{kLength, 38}},
      {"a length of 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", BodyFraming{kLength, 0}},
      {"the largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
       BodyFraming{kLength, 9223372036854775807u}},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", BodyFraming{kConnectionEnd}},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", BodyFraming{kNone}},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       BodyFraming{kNone}},
      {"103", "HTTP/1.1 103 Early Hints\r\n\r\n", BodyFraming{kNone}},

      {"a parameter on chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;ext=1\r\n\r\n",
       kRefused},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kRefused},
      {"chunked, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       kRefused},
      {"two chunked lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       kRefused},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", kRefused},
      {"gzip alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", kRefused},
      {"an empty coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n", kRefused},
      {"chunked and a trailing comma", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n",
       kRefused},
      {"chunkedx", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n", kRefused},
      {"chunked on HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", kRefused},
      {"chunked, then a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 38\r\n\r\n", kRefused},
      {"a length, then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", kRefused},
      {"a list of lengths", "HTTP/1.1 200 OK\r\nContent-Length: 38, 38\r\n\r\n", kRefused},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 38\r\nContent-Length: 39\r\n\r\n",
       kRefused},
      {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +38\r\n\r\n", kRefused},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", kRefused},
      {"a hexadecimal length", "HTTP/1.1 200 OK\r\nContent-Length: 0x26\r\n\r\n", kRefused},
      {"blanks inside a length", "HTTP/1.1 200 OK\r\nContent-Length: 3 8\r\n\r\n", kRefused},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", kRefused},
      {"a length past 2^63 - 1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       kRefused},
      {"a length past 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       kRefused},
      {"a 204 with two lengths",
       "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kRefused},
      {"a folded unrelated field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 3\r\n\r\n",
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BodyFraming> framing = FramingOf(ParseFinalAnswerHead(c.head));
    // This has to be an ASSERT: with an EXPECT the test would go on and read c.framing below while
    // it may be empty.
    ASSERT_EQ(framing.has_value(), c.framing.has_value());
    if (!framing) continue;
    EXPECT_EQ(framing->delimiter, c.framing->delimiter);
    // Compared for each delimiter. The 304 row sends a length of 9 but expects the default, so an
    // ignored Content-Length must not turn up here.
    EXPECT_EQ(framing->length, c.framing->length);
  }
}

// The same rules hold for the fields as another reader (WinHTTP) read them.
TEST(HttpAnswerHead, FramesFieldsAsAnotherReaderReadThem) {
  // The braces hold the version, the Content-Length values and the Transfer-Encoding values, in
  // that order.
  EXPECT_TRUE(FramingOf(200, FramingFields{11, {"38"}, {}}).has_value());
  EXPECT_FALSE(FramingOf(200, FramingFields{11, {"38, 38"}, {}}).has_value());
  EXPECT_FALSE(FramingOf(200, FramingFields{10, {}, {"chunked"}}).has_value());
  EXPECT_FALSE(FramingOf(200, FramingFields{11, {"38"}, {"chunked"}}).has_value());
  // These values have not been through the head parser, so FramingOf itself has to cope with
  // blanks around the coding.
  EXPECT_EQ(FramingOf(200, FramingFields{11, {}, {" chunked "}})->delimiter,
            BodyDelimiter::kLastChunk);
}

TEST(HttpAnswerHead, TakesABodyForWholeOnlyWhenItsEndIsCertain) {
  using enum BodyDelimiter;
  struct Case {
    BodyFraming framing;
    BodyEndFacts facts;  // received, tls, orderly TLS end, last chunk seen
    bool whole;
  };
  // Each delimiter has its own proof of the end. With a length it is the byte count: 5 of 5 is
  // whole without an orderly TLS end, 4 of 5 is cut even with one. With chunks it is the last
  // chunk, so 0 bytes can be whole. When the connection's end is the only mark, TLS must have
  // closed in order.
  const Case cases[] = {
      {{kLength, 5}, {5, true, false, false}, true},
      {{kLength, 5}, {4, true, true, false}, false},
      {{kLength, 5}, {4, false, false, false}, false},
      {{kLastChunk}, {0, true, false, true}, true},
      {{kLastChunk}, {7, true, true, true}, true},
      // Whatever else the facts say, no last chunk is a cut.
      {{kLastChunk}, {7, true, true, false}, false},
      {{kLastChunk}, {7, false, false, false}, false},
      {{kConnectionEnd}, {7, true, true, false}, true},
      {{kConnectionEnd}, {7, true, false, false}, false},
      {{kConnectionEnd}, {7, false, false, false}, true},  // plain HTTP cannot tell
      {{kNone}, {0, true, false, false}, true},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure prints the delimiter and the facts to tell which one it
    // was.
    EXPECT_EQ(BodyIsWhole(c.framing, c.facts), c.whole)
        << static_cast<int>(c.framing.delimiter) << " " << c.facts.received << " bytes, tls "
        << c.facts.tls << ", orderly " << c.facts.orderly_tls_end << ", last chunk "
        << c.facts.last_chunk_seen;
  }
}


}  // namespace
}  // namespace dbrefresh
