// Reading the head of an answer, offline: what the client learns from header lines.
#include "net/HttpAnswerHead.h"

#include <gtest/gtest.h>

#include <string>

namespace dbrefresh {
namespace {

TEST(HttpAnswerHead, ReadsStatusReasonAndFieldsOfTheAnswer) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string reason;
    HttpHeaderList headers;
  };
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
      {"folded lines join the field before",
       "HTTP/1.1 200 OK\r\nX: a\r\n  b\r\n\tc\r\nY: d\r\n\r\n",
       200,
       "OK",
       {{"X", "a b c"}, {"Y", "d"}}},
      {"repeated fields stay apart",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n",
       200,
       "OK",
       {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}},
      {"a line without a colon is ignored",
       "HTTP/1.1 200 OK\r\ngarbage\r\nA: 1\r\n\r\n",
       200,
       "OK",
       {{"A", "1"}}},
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
  }
}

TEST(HttpAnswerHead, JoinsRepeatedFieldsWhenAskedByName) {
  const HttpAnswerHead head =
      ParseAnswerHead("HTTP/1.1 302 Found\r\nLocation: /a\r\nx: 1\r\nLOCATION: /b\r\n\r\n");
  EXPECT_EQ(head.Value("location"), "/a, /b");
  EXPECT_EQ(head.Value("X"), "1");
  EXPECT_EQ(head.Value("Missing"), "");
}

TEST(HttpAnswerHead, TellsWhetherTheLengthIsCertain) {
  struct Case {
    HttpHeaderList headers;
    bool one_length;
  };
  const Case cases[] = {
      {{}, true},
      {{{"Content-Length", "75"}}, true},
      {{{"Content-Length", "75"}, {"content-length", " 75 "}}, true},
      {{{"Content-Length", "75, 75"}}, true},
      {{{"Content-Length", "75"}, {"Content-Length", "16"}}, false},
      {{{"Content-Length", "75, 16"}}, false},
      {{{"Content-Length", "075"}, {"Content-Length", "75"}}, true},  // the same number
      {{{"Content-Length", "x"}}, false},
      {{{"Content-Length", ""}}, false},
      {{{"Content-Length", "-1"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasOneContentLength(c.headers), c.one_length)
        << (c.headers.empty() ? "(none)" : c.headers.back().second);
  }
}

TEST(HttpAnswerHead, KnowsWhatDelimitsTheBody) {
  using enum BodyDelimiter;
  struct Case {
    std::string head;
    BodyDelimiter delimiter;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kConnectionEnd},
      {"HTTP/1.0 200 OK\r\n\r\n", kConnectionEnd},
      {"HTTP/1.1 404 Not Found\r\n\r\n", kConnectionEnd},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", kLength},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", kLastChunk},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 5\r\n\r\n",
       kLastChunk},
      // A Transfer-Encoding overrides a length; without chunks the connection's end ends it.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", kConnectionEnd},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n",
       kConnectionEnd},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunkedx\r\n\r\n",
       kConnectionEnd},
      {"HTTP/1.1 204 No Content\r\n\r\n", kNone},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", kNone},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DelimiterOf(ParseAnswerHead(c.head)), c.delimiter) << c.head;
  }
}

TEST(HttpAnswerHead, TakesABodyForWholeOnlyWhenItsEndIsCertain) {
  const std::string identity = "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n";
  struct Case {
    std::string head;
    BodyEndFacts facts;  // received, tls, orderly TLS end
    bool whole;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {5, true, false}, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {4, true, true}, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {4, false, false}, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {0, true, false}, true},
      {"HTTP/1.1 200 OK\r\n\r\n", {7, true, true}, true},
      {"HTTP/1.1 200 OK\r\n\r\n", {7, true, false}, false},
      {"HTTP/1.1 200 OK\r\n\r\n", {7, false, false}, true},  // plain HTTP cannot tell
      {identity + "\r\n", {7, true, false}, false},
      {identity + "\r\n", {7, true, true}, true},
      {identity + "Content-Length: 5\r\n\r\n", {5, true, false}, false},
      {identity + "Content-Length: 5\r\n\r\n", {4, true, true}, false},
      {identity + "Content-Length: 5\r\n\r\n", {4, false, false}, false},
      {identity + "Content-Length: 5\r\n\r\n", {5, true, true}, true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", {0, true, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BodyIsWhole(ParseAnswerHead(c.head), c.facts), c.whole)
        << c.head << c.facts.received << " bytes, tls " << c.facts.tls << ", orderly "
        << c.facts.orderly_tls_end;
  }
}

}  // namespace
}  // namespace dbrefresh
