// The WinHTTP transport, and the client above it, against the local stand-in of the spreadsheet
// service, which tests/standin/with_standin.py runs beside this program and names in its
// environment. Under Wine, where WinHTTP reports another number than Windows for an event,
// these tests expect the one Windows gives: the transport reports that one.
// Host names: "localhost" for TLS (Wine refuses a certificate that names only an address),
// "127.0.0.1" as the second name, over plain HTTP.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#define UNICODE
#include <windows.h>

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "net/Gzip.h"
#include "net/HttpAnswerHead.h"
#include "net/HttpClient.h"
#include "platform/HttpTransport.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/FramingAnswers.h"
#include "tests/support/QueryValue.h"
#include "tests/support/WholeAnswer.h"

namespace dbrefresh {
namespace {

using test::QueryValue;
using test::RawAnswerPath;

using std::chrono::milliseconds;
using test::ExpectFailure;
using Clock = std::chrono::steady_clock;

// ---- The stand-in, as with_standin.py names it

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run under with_standin.py");
  }
  return value;
}

int Port(std::string_view listener) {
  std::istringstream pairs(Environment("DBREFRESH_STANDIN_PORTS"));
  std::string pair;
  while (pairs >> pair) {
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == listener) return std::stoi(pair.substr(equals + 1));
  }
  throw std::runtime_error("no listener " + std::string(listener));
}

// The text of one of the stand-in's certificates (PEM), such as "ca.pem".
std::string Certificate(std::string_view name) {
  const std::string path = Environment("DBREFRESH_STANDIN_CERTS") + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.empty()) throw std::runtime_error("cannot read " + path);
  return text;
}

// "https://localhost:<port><path>" for a TLS listener; "http://127.0.0.1:..." for "plain".
std::string Url(std::string_view path, std::string_view listener = "main") {
  if (listener == "plain")
    return "http://127.0.0.1:" + std::to_string(Port("plain")) + std::string(path);
  return "https://localhost:" + std::to_string(Port(listener)) + std::string(path);
}

// A loopback port on which nothing listens.
int ClosedPort() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  int port = 0;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::closesocket(socket);
  }
  ::WSACleanup();
  return port;
}

// Whether this runs under Wine, whose WinHTTP gives less than Windows' in a few places.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const char* kTestUserAgent = "dbrefresh/0.9.8";

THTTPClientSettings Settings(milliseconds response_timeout = milliseconds(10000)) {
  THTTPClientSettings settings;
  settings.ConnectionTimeout = milliseconds(10000);
  settings.ResponseTimeout = response_timeout;
  settings.TrustedAuthoritiesPem = Certificate("ca.pem");
  settings.UserAgent = kTestUserAgent;
  return settings;
}

std::string Text(std::unique_ptr<WholeAnswer> response) {
  return std::move(*response).ContentAsString(TUTF8Encoding::Instance());
}

// What /echo says it received: the request's header pairs as `["Name", "value"]`.
std::string EchoedHeader(std::string_view name, std::string_view value) {
  return "[\"" + std::string(name) + "\", \"" + std::string(value) + "\"]";
}

bool EchoedHeaderNamed(std::string_view echo, std::string_view name) {
  return echo.find("[\"" + std::string(name) + "\", ") != std::string_view::npos;
}

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Everything a transport tells, in order.
class Recorder final : public HttpExchangeListener {
 public:
  void StageReached(RequestStage stage) noexcept override {
    stages.push_back(stage);
    if (stage == RequestStage::kSent) {
      ++sent;
      if (!lines.empty()) lines_before_sent = true;
    }
    if (stage == RequestStage::kPrepared) ++resent;  // back, to go out once more
    if (stage == RequestStage::kBody) lines_before_body = lines.size();
  }
  void HeadAsTransportRead(const TransportHeadView& seen) override {
    if (lines.empty()) view = seen;  // before the head's lines
  }
  void HeaderLine(std::string_view line) override { lines.emplace_back(line); }
  void BodyBytes(std::string_view bytes) override {
    body.append(bytes);
    if (throw_on_body) throw std::runtime_error("listener refuses the body");
  }

  std::string Head() const {
    std::string head;
    for (const std::string& line : lines) head += line;
    return head;
  }

  std::vector<RequestStage> stages;
  int sent = 0;
  int resent = 0;
  bool lines_before_sent = false;
  std::size_t lines_before_body = 0;
  bool throw_on_body = false;
  std::vector<std::string> lines;
  std::optional<TransportHeadView> view;
  std::string body;
};

HttpExchangeOutcome Exchange(HttpTransport& transport, const std::string& url, Recorder& recorder) {
  return transport.Exchange(url, "", recorder);
}

std::unique_ptr<HttpTransport> Transport(THTTPClientSettings settings = Settings()) {
  auto transport = MakeHttpTransport(settings);
  if (!transport) throw std::runtime_error("no transport");
  return transport;
}

// ---------------------------------------------------------------------------------------------
// The wire and what the listener is told

TEST(WinHttpTransportTest, SendsAnHttp11GetWithTheUserAgentAndNoOtherHeaderOfItsOwn) {
  auto transport = Transport();
  Recorder recorder;
  const HttpExchangeOutcome outcome =
      Exchange(*transport, Url("/echo?q=a%20b&p=%41&r=%C3%A9"), recorder);
  ASSERT_EQ(outcome.failure.number, 0);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.tls);
  const std::string& echo = recorder.body;
  EXPECT_NE(echo.find("\"method\": \"GET\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"version\": \"HTTP/1.1\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"host\": \"localhost\""), std::string::npos) << echo;
  // The target goes out exactly as given: WinHTTP escapes nothing more.
  EXPECT_NE(echo.find("\"target\": \"/echo?q=a%20b&p=%41&r=%C3%A9\""), std::string::npos) << echo;
  EXPECT_NE(echo.find(EchoedHeader("User-Agent", kTestUserAgent)), std::string::npos) << echo;
  EXPECT_EQ(Count(echo, "\"User-Agent\""), 1u) << echo;
  for (const char* absent : {"Accept", "Accept-Encoding", "Accept-Charset", "Accept-Language",
                             "Referer", "Authorization", "Cookie", "TE", "Expect"}) {
    EXPECT_FALSE(EchoedHeaderNamed(echo, absent)) << absent << " in " << echo;
  }
}

TEST(WinHttpTransportTest, TellsTheRequestOnceThenTheHeadALineAtATimeThenTheBody) {
  auto transport = Transport();
  Recorder recorder;
  const HttpExchangeOutcome outcome = Exchange(
      *transport, Url("/status/404?reason=Gone%20Away&h=X-A:1&h=x-a:%202&body=page"), recorder);
  ASSERT_EQ(outcome.failure.number, 0);
  EXPECT_EQ(recorder.sent, 1);
  EXPECT_FALSE(recorder.lines_before_sent);
  const std::vector<RequestStage> stages = {RequestStage::kSent, RequestStage::kAnswerBegun,
                                            RequestStage::kBody, RequestStage::kEnded};
  EXPECT_EQ(recorder.stages, stages);
  EXPECT_EQ(recorder.lines_before_body, recorder.lines.size()) << "the whole head, then the body";
  ASSERT_GE(recorder.lines.size(), 3u);
  EXPECT_EQ(recorder.lines.front(), "HTTP/1.1 404 Gone Away\r\n");
  EXPECT_EQ(recorder.lines.back(), "\r\n");
  for (const std::string& line : recorder.lines) {
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line at a time: " << line;
  }
  const HttpAnswerHead head = ParseAnswerHead(recorder.Head());
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.reason, "Gone Away");
  EXPECT_EQ(head.Value("x-a"), "1, 2");
  EXPECT_EQ(head.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Value("Content-Length"), std::to_string(recorder.body.size()));
  EXPECT_NE(recorder.body.find("page"), std::string::npos);
  // Before the lines, the framing fields as WinHTTP itself read them.
  ASSERT_TRUE(recorder.view);
  EXPECT_EQ(recorder.view->status, 404);
  EXPECT_EQ(recorder.view->version, 11);
  EXPECT_EQ(recorder.view->lengths, std::vector<std::string>{std::to_string(recorder.body.size())});
  EXPECT_TRUE(recorder.view->codings.empty());
}

TEST(WinHttpTransportTest, GivesTheHeadsBytesBackAsTheServerSentThem) {
  // A reason phrase with a byte that is not ASCII (E9), nor UTF-8 either.
  auto transport = Transport();
  Recorder recorder;
  const std::string answer = "HTTP/1.1 500 caf\xE9\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(Exchange(*transport, Url(RawAnswerPath(answer)), recorder).failure.number, 0);
  ASSERT_FALSE(recorder.lines.empty());
  EXPECT_EQ(recorder.lines.front(), "HTTP/1.1 500 caf\xE9\r\n");
}

TEST(WinHttpTransportTest, LeavesRedirectsToTheCaller) {
  auto transport = Transport();
  Recorder recorder;
  const std::string location = Url("/echo", "plain");
  ASSERT_EQ(
      Exchange(*transport, Url("/redirect?code=307&location=" + QueryValue(location)), recorder)
          .failure.number,
      0);
  const HttpAnswerHead head = ParseAnswerHead(recorder.Head());
  EXPECT_EQ(head.status, 307);
  EXPECT_EQ(head.Value("Location"), location);
}

TEST(WinHttpTransportTest, AListenerThatThrowsEndsTheExchangeAndTheTransportGoesOn) {
  auto transport = Transport();
  Recorder refusing;
  refusing.throw_on_body = true;
  const HttpExchangeOutcome outcome = Exchange(*transport, Url("/content?size=300000"), refusing);
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), std::runtime_error);
  EXPECT_LT(refusing.body.size(), 300000u);  // nothing more was read
  Recorder next;
  ASSERT_EQ(Exchange(*transport, Url("/content?text=again"), next).failure.number, 0);
  EXPECT_EQ(next.body, "again");
}

// ---------------------------------------------------------------------------------------------
// Bodies, through the client

TEST(WinHttpTransportTest, ReadsBodiesWhateverTheirFraming) {
  constexpr std::size_t kLarge = 3 * 1024 * 1024 + 17;
  // A body that only the connection's end ends is taken over plain HTTP; over TLS the client
  // refuses it (below), since WinHTTP does not tell an orderly end from a cut.
  struct Case {
    const char* name;
    std::string url;
    std::size_t size;  // of the text
  };
  const Case cases[] = {
      {"length", Url("/content?text=a,b"), 3},
      {"chunked", Url("/content?chunked=1&text=a,b"), 3},
      {"connection's end, plain HTTP", Url("/content?nolength=1&text=a,b", "plain"), 3},
      {"empty", Url("/content?hex="), 0},
      // Wine 8 fails to read a chunked body whose first chunk is the last (122); Windows gives
      // 0 bytes, and so does the transport.
      {"empty chunked", Url("/content?chunked=1&hex="), 0},
      {"large with a length", Url("/content?size=" + std::to_string(kLarge)), kLarge},
      {"large chunked", Url("/content?chunked=1&size=" + std::to_string(kLarge)), kLarge},
      {"large to the connection's end, plain HTTP",
       Url("/content?nolength=1&size=" + std::to_string(kLarge), "plain"), kLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THTTPClient client(Settings());
    auto response = GetWhole(client, c.url);
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->ContentBytes().size(), c.size);
    const std::string text = Text(std::move(response));
    EXPECT_EQ(text.size(), c.size);
    if (c.size == 3) {
      EXPECT_EQ(text, "a,b");
    }
  }
}

TEST(WinHttpTransportTest, PassesGzipThroughUntouched) {
  const std::string text = "h\xC3\xA9llo,\xE3\x83\x86";
  for (const char* framing : {"", "&chunked=1"}) {
    SCOPED_TRACE(framing);
    THTTPClient client(Settings());
    auto response =
        GetWhole(client, Url("/content?encoding=gzip&text=" + QueryValue(text) + framing));
    EXPECT_EQ(response->HeaderValue("Content-Encoding"), "gzip");
    const std::string_view bytes = response->ContentBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");  // as the server sent it
    EXPECT_EQ(InflateGzip(bytes, 0), text);
    EXPECT_EQ(Text(std::move(response)), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Redirects and cookies, through the client

TEST(WinHttpTransportTest, TheClientFollowsA307ToTheOtherHostName) {
  THTTPClient client(Settings());
  const std::string target = Url("/echo?second");
  auto response =
      GetWhole(client, Url("/redirect?code=307&location=" + QueryValue(target), "plain"));
  EXPECT_EQ(response->StatusCode(), 200);
  const std::string echo = Text(std::move(response));
  EXPECT_NE(echo.find("\"host\": \"localhost\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"target\": \"/echo?second\""), std::string::npos) << echo;
  EXPECT_NE(echo.find(EchoedHeader("User-Agent", kTestUserAgent)), std::string::npos) << echo;
}

TEST(WinHttpTransportTest, KeepsCookiesForTheLifeOfOneClientOnly) {
  std::string same_client;
  {
    THTTPClient client(Settings());
    GetWhole(client, Url("/set-cookie?c=" + QueryValue("kept=1; Path=/")));
    same_client = Text(GetWhole(client, Url("/echo?same-client")));
  }
  THTTPClient other(Settings());
  const std::string other_client = Text(GetWhole(other, Url("/echo?other-client")));
  EXPECT_NE(same_client.find(EchoedHeader("Cookie", "kept=1")), std::string::npos) << same_client;
  EXPECT_EQ(Count(same_client, "kept=1"), 1u) << same_client;
  EXPECT_FALSE(EchoedHeaderNamed(other_client, "Cookie")) << other_client;
}

// The clients of a run share one WinHTTP session, and no cookie.
TEST(WinHttpTransportTest, ClientsOfOnePoolShareASessionButNoCookie) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  ASSERT_NE(settings.ConnectionPool, nullptr);
  for (int client = 0; client < 3; ++client) {
    SCOPED_TRACE(client);
    const std::string cookie = "SHEET" + std::to_string(client) + "=1";
    const std::string echo =
        Text(GetWhole(THTTPClient(settings),
                      Url("/set-cookie?c=" + QueryValue(cookie + "; Path=/") + "&then=/echo")));
    EXPECT_NE(echo.find(EchoedHeader("Cookie", cookie)), std::string::npos) << echo;
    EXPECT_EQ(Count(echo, "SHEET"), 1u) << echo;
  }
}

// One client's exchange with the stand-in leaves a connection in the pool of `settings`; the
// next client's exchange for `url` then goes out on it.
HttpExchangeOutcome ExchangeOnAKeptConnection(const THTTPClientSettings& settings,
                                              const std::string& url, Recorder& recorder) {
  Recorder first;
  EXPECT_EQ(Exchange(*Transport(settings), Url("/echo"), first).failure.number, 0);
  return Exchange(*Transport(settings), url, recorder);
}

// A connection kept from one client's answer, which its server ends when the next client's
// request comes on it, is replaced: the request goes out once more on a new connection.
// (Wine's WinHTTP reuses the connection and then fails; Windows' is not documented to replace
// it either.) Wine does not see the end of a connection that its server ends with close_notify
// and then keeps open for the answer to it, as the stand-in does: there a bare close ends it.
TEST(WinHttpTransportTest, AKeptConnectionThatItsServerEndedIsReplaced) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  Recorder second;
  const HttpExchangeOutcome outcome = ExchangeOnAKeptConnection(
      settings, Url(UnderWine() ? "/close-if-kept?close=cut" : "/close-if-kept"), second);
  EXPECT_EQ(outcome.failure.number, 0);
  EXPECT_EQ(second.body, "fresh connection");
  EXPECT_EQ(second.sent, 2);
  EXPECT_EQ(second.resent, 1);
  const std::vector<RequestStage> stages = {RequestStage::kSent,        RequestStage::kPrepared,
                                            RequestStage::kSent,        RequestStage::kAnswerBegun,
                                            RequestStage::kBody,        RequestStage::kEnded};
  EXPECT_EQ(second.stages, stages);

  // The answer on the new connection is judged on its own: cut short by a bare close, it is
  // refused however the dead connection ended.
  THTTPClient client(settings);
  EXPECT_NE(Text(GetWhole(client, Url("/echo"))), "");
  EXPECT_EQ(test::Outcome([&] { GetWhole(client, Url("/close-if-kept?close=cut&then=cut")); }),
            "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
            "サーバーとの接続が異常終了しました");
}

// A kept connection whose server answers the next request, with bytes that are not HTTP or
// with a status line cut short, has answered: the request does not go out again, as it does
// when the connection gave nothing (above). The transport counts the bytes that WinHTTP's
// RESPONSE_RECEIVED notification reports, which Wine gives for a failed answer too.
// Only the answer's own head begins its body: a head of interim answers alone, which WinHTTP
// may hand up (Wine does), begins none; any other status does, even one below 100, which
// Wine takes for a final one. Where WinHTTP refuses a head itself (as Windows may for these),
// nothing is handed up and no body begins.
TEST(WinHttpTransportTest, OnlyTheAnswersOwnHeadBeginsItsBody) {
  const std::pair<const char*, std::string> cases[] = {
      {"100", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"102", "HTTP/1.1 102 Processing\r\n\r\n"},
      {"103", "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"},
      {"199", "HTTP/1.1 199 Odd\r\n\r\n"},
      {"099, part of its body",
       "HTTP/1.1 099 X\r\nContent-Type: text/csv\r\nContent-Length: 100\r\n\r\n1,2"},
      {"200, part of its body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 100\r\n\r\n1,2"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    auto transport = Transport();
    Recorder recorder;
    Exchange(*transport, Url(RawAnswerPath(answer) + "&end=cut"), recorder);
    const bool body_begun = std::find(recorder.stages.begin(), recorder.stages.end(),
                                      RequestStage::kBody) != recorder.stages.end();
    if (recorder.lines.empty()) {
      EXPECT_FALSE(body_begun);
      continue;
    }
    ASSERT_TRUE(recorder.view);
    EXPECT_EQ(body_begun, !IsInterimStatus(recorder.view->status)) << recorder.view->status;
  }
}

TEST(WinHttpTransportTest, ARequestThatAKeptConnectionAnsweredIsNotSentAgain) {
  const std::pair<const char*, std::string> cases[] = {
      {"not HTTP", "THIS IS NOT HTTP\r\n\r\n"},
      {"a status line cut short", "HTTP/1.1 200"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    THTTPClientSettings settings = Settings();
    settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
    Recorder second;
    const HttpExchangeOutcome outcome =
        ExchangeOnAKeptConnection(settings, Url(RawAnswerPath(answer) + "&end=cut"), second);
    EXPECT_NE(outcome.failure.number, 0);
    EXPECT_EQ(second.sent, 1);
    EXPECT_EQ(second.resent, 0);
    const std::vector<RequestStage> stages = {RequestStage::kSent, RequestStage::kAnswerBegun};
    EXPECT_EQ(second.stages, stages);
  }
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  THTTPClient client(settings);
  EXPECT_NE(Text(GetWhole(client, Url("/echo"))), "");
  EXPECT_EQ(test::Outcome([&] {
              GetWhole(client, Url(RawAnswerPath("THIS IS NOT HTTP\r\n\r\n") + "&end=cut"));
            }),
            "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
            "サーバーから無効な応答が返されました");
}

TEST(WinHttpTransportTest, ACookieGoesBackOnTheNextHopButNotToAnotherHost) {
  // 127.0.0.1 sets a cookie and sends the client to localhost, which sends it back.
  THTTPClient client(Settings());
  const std::string back = Url("/echo?back", "plain");
  const std::string away = Url("/redirect?location=" + QueryValue(back));
  const std::string echo = Text(GetWhole(
      client,
      Url("/set-cookie?c=" + QueryValue("host=1; Path=/") + "&then=" + QueryValue(away), "plain")));
  EXPECT_NE(echo.find(EchoedHeader("Cookie", "host=1")), std::string::npos) << echo;
  const std::string at_localhost = Text(GetWhole(client, Url("/echo?localhost")));
  EXPECT_FALSE(EchoedHeaderNamed(at_localhost, "Cookie")) << at_localhost;
}

// ---------------------------------------------------------------------------------------------
// Failures: the numbers Windows gives, and how the transport marks them

struct FailureCase {
  const char* name;
  std::string url;
  THTTPClientSettings settings;
  int number;
  bool tls;
  bool connection_lost;
  bool request_sent;
};

std::vector<FailureCase> TransportFailures() {
  THTTPClientSettings quick = Settings(milliseconds(1000));
  THTTPClientSettings system_trust = Settings();
  system_trust.TrustedAuthoritiesPem.clear();
  THTTPClientSettings other_root = Settings();
  other_root.TrustedAuthoritiesPem = Certificate("untrusted-ca.pem");
  const std::string closed = "https://localhost:" + std::to_string(ClosedPort()) + "/echo";
  return {
      {"connection refused", closed, Settings(), kHttpErrorCannotConnect, false, false, false},
      {"answer stalls", Url("/stall-headers?ms=5000"), quick, kHttpErrorTimeout, false, false,
       true},
      {"body stalls", Url("/stall-body?ms=5000"), quick, kHttpErrorTimeout, false, false, true},
      {"unknown authority", Url("/echo", "untrusted"), Settings(), kHttpErrorSecureFailure, true,
       false, false},
      {"unknown authority, system trust", Url("/echo", "untrusted"), system_trust,
       kHttpErrorSecureFailure, true, false, false},
      {"test authority, system trust", Url("/echo"), system_trust, kHttpErrorSecureFailure, true,
       false, false},
      {"wrong host name", Url("/echo", "wrong-host"), Settings(), kHttpErrorSecureFailure, true,
       false, false},
      {"expired", Url("/echo", "expired"), Settings(), kHttpErrorSecureFailure, true, false, false},
      {"bundle without the server's root", Url("/echo"), other_root, kHttpErrorSecureFailure, true,
       false, false},
  };
}

TEST(WinHttpTransportTest, MarksFailuresAsTheLinuxTransportDoes) {
  for (const FailureCase& c : TransportFailures()) {
    SCOPED_TRACE(c.name);
    auto transport = Transport(c.settings);
    Recorder recorder;
    const HttpExchangeOutcome outcome = Exchange(*transport, c.url, recorder);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.failure.number, c.number);
    EXPECT_EQ(outcome.failure.tls, c.tls);
    EXPECT_EQ(outcome.failure.connection_lost, c.connection_lost);
    EXPECT_FALSE(outcome.failure.out_of_memory);
    EXPECT_FALSE(outcome.client_certificate_requested);
    EXPECT_EQ(recorder.sent, c.request_sent ? 1 : 0);
    if (c.tls) {
      EXPECT_TRUE(recorder.lines.empty()) << "no answer is taken from a refused server";
    }
  }
}

TEST(WinHttpTransportTest, TheClientReportsFailuresWithWindowsNumbers) {
  const std::string certificate = "サーバー証明書が無効であるか存在しません";
  const std::map<int, std::string> description = {
      {kHttpErrorCannotConnect, "サーバーへの接続を確立できませんでした"},
      {kHttpErrorConnectionError, "サーバーとの接続が異常終了しました"},
      {kHttpErrorTimeout, "操作がタイムアウトしました"},
  };
  for (const FailureCase& c : TransportFailures()) {
    SCOPED_TRACE(c.name);
    std::string expected_class = "ENetHTTPCertificateException";
    std::string expected = certificate;
    if (!c.tls) {
      const std::string numbered =
          ": (" + std::to_string(c.number) + ") " + description.at(c.number);
      if (!c.request_sent) {
        expected_class = "ENetHTTPClientException";
        expected = "データの送信中にエラーが発生しました" + numbered;
      } else if (c.url.find("stall-headers") != std::string::npos) {
        expected_class = "ENetHTTPClientException";
        expected = "データの受信中にエラーが発生しました" + numbered;
      } else {
        expected_class = "ENetHTTPResponseException";
        expected = "データの読み取り中にエラーが発生しました" + numbered;
      }
    }
    const auto start = Clock::now();
    ExpectFailure([&] { GetWhole(THTTPClient(c.settings), c.url); }, expected_class, expected);
    const auto elapsed = Clock::now() - start;
    if (c.number == kHttpErrorTimeout) {
      EXPECT_GE(elapsed, milliseconds(900));
      EXPECT_LT(elapsed, milliseconds(4000));
    }
  }
}

// The client judges whether a body is whole from what the transport saw: a body short of its
// length (which Wine reports as complete, Windows as 12030), and over TLS any body that only
// the connection's end ends, since WinHTTP does not tell the TLS close_notify from a cut.
// Wine's WinHTTP does not see the end of a connection that its server ends with close_notify
// and then keeps open for the answer to it: there the bare close stands in for it.
TEST(WinHttpTransportTest, TheClientRefusesABodyWhoseEndIsNotCertain) {
  const std::string cut =
      "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
      "サーバーとの接続が異常終了しました";
  const std::string to_the_end = UnderWine() ? "nolength=cut" : "nolength=1";
  const std::pair<const char*, std::string> cases[] = {
      {"short of its length", Url("/truncated-body")},
      {"to the connection's end", Url("/content?" + to_the_end + "&text=a,b")},
      {"to the connection's end, large",
       Url("/content?" + to_the_end + "&size=" + std::to_string(3 * 1024 * 1024))},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::Outcome([&] { GetWhole(THTTPClient(Settings()), url); }), cut);
  }
}

TEST(WinHttpTransportTest, AHandshakeThatNeverComesTimesOutWhileSending) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionTimeout = milliseconds(1000);
  const auto start = Clock::now();
  ExpectFailure([&] { GetWhole(THTTPClient(settings), Url("/echo", "silent")); },
                "ENetHTTPClientException",
                "データの送信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(900));
  EXPECT_LT(elapsed, milliseconds(4000));
}

TEST(WinHttpTransportTest, AServerThatDemandsAClientCertificate) {
  // Windows reports the demand (12044); Wine only a failed handshake (12157), which is then
  // a refused server as far as anyone can tell.
  ExpectFailure([&] { GetWhole(THTTPClient(Settings()), Url("/echo", "client-cert")); },
                "ENetHTTPCertificateException",
                UnderWine() ? "サーバー証明書が無効であるか存在しません"
                            : "クライアントからの証明書が指定されていません");
}

TEST(WinHttpTransportTest, AnswersThatAreNotWholeOrNotHttpFailWhileReceiving) {
  // A connection closed before any answer: curl says 12030; WinHTTP under Wine says 12152,
  // which WinHTTP's own number for it may well be; either way a receiving failure.
  const std::string receiving = "ENetHTTPClientException: データの受信中にエラーが発生しました: (";
  EXPECT_EQ(test::Outcome([&] {
              GetWhole(THTTPClient(Settings()), Url("/close"));
            }).substr(0, receiving.size()),
            receiving);
  EXPECT_EQ(test::Outcome([&] { GetWhole(THTTPClient(Settings()), Url("/garbage")); }),
            receiving + "12152) サーバーから無効な応答が返されました");
  // An interim answer, then the connection's end: no final answer began, whatever WinHTTP
  // hands up (Wine hands up the interim head itself).
  const std::string interim_only =
      "/raw?end=cut&hex=" +
      test::HexValue("HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n");
  EXPECT_EQ(test::Outcome([&] {
              GetWhole(THTTPClient(Settings()), Url(interim_only));
            }).substr(0, receiving.size()),
            receiving);
}

// ---------------------------------------------------------------------------------------------
// Proxy: the current user's Internet settings

// The user's connection settings, replaced for the life of the object and then put back.
class ConnectionSettingsOverride {
 public:
  // `flags`: 1 direct, 2 named proxy, 4 configuration script, 8 automatic discovery.
  ConnectionSettingsOverride(DWORD flags, std::string_view proxy, std::string_view bypass) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &key_, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot open the Internet settings");
    }
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()),
                         &size);
      saved_->resize(size);
    }
    std::string blob;
    const auto put_word = [&blob](DWORD word) {
      blob.append(reinterpret_cast<const char*>(&word), sizeof word);
    };
    const auto put_text = [&](std::string_view text) {
      put_word(static_cast<DWORD>(text.size()));
      blob.append(text);
    };
    put_word(0x46);  // the version of this layout
    put_word(1);     // change counter
    put_word(flags);
    put_text(proxy);
    put_text(bypass);
    put_text("");  // no configuration script
    blob.append(32, '\0');
    Write(blob);
  }

  ~ConnectionSettingsOverride() {
    if (saved_) {
      Write(*saved_);
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }

  ConnectionSettingsOverride(const ConnectionSettingsOverride&) = delete;
  ConnectionSettingsOverride& operator=(const ConnectionSettingsOverride&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

  void Write(const std::string& blob) {
    ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                     static_cast<DWORD>(blob.size()));
  }

  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

TEST(WinHttpTransportTest, TakesTheNamedProxyAndItsBypassListFromTheUsersSettings) {
  // Nothing listens on this port: only the stand-in's plain listener, as the proxy, can answer.
  const std::string url =
      "http://localhost:" + std::to_string(ClosedPort()) + "/content?text=proxied";
  const std::string proxy = "127.0.0.1:" + std::to_string(Port("plain"));
  {
    ConnectionSettingsOverride settings(3, proxy, "");
    EXPECT_EQ(
        test::Outcome([&] { EXPECT_EQ(Text(GetWhole(THTTPClient(Settings()), url)), "proxied"); }),
        "ok");
  }
  {
    // Through the proxy's tunnel, the server at its end is judged by the bundle: Windows tells
    // SENDING_REQUEST for the CONNECT too, before any TLS session stands.
    ConnectionSettingsOverride settings(3, proxy, "");
    const std::string tunnelled = Url("/content?text=tunnelled");
    EXPECT_EQ(test::Outcome([&] {
                EXPECT_EQ(Text(GetWhole(THTTPClient(Settings()), tunnelled)), "tunnelled");
              }),
              "ok");
  }
  {
    ConnectionSettingsOverride settings(3, proxy, "localhost");
    EXPECT_EQ(test::Outcome([&] { GetWhole(THTTPClient(Settings()), url); }),
              "ENetHTTPClientException: データの送信中にエラーが発生しました: (12029) "
              "サーバーへの接続を確立できませんでした");
  }
  ConnectionSettingsOverride direct(1, "", "");
  EXPECT_EQ(test::Outcome([&] { GetWhole(THTTPClient(Settings()), url); }),
            "ENetHTTPClientException: データの送信中にエラーが発生しました: (12029) "
            "サーバーへの接続を確立できませんでした");
}

// ---------------------------------------------------------------------------------------------
// The differential test of framing (tests/support/FramingAnswers.h), here through WinHTTP, in the
// ANSI code page of the run: 1252, and 932 as a second test (LC_ALL=ja_JP.UTF-8).

// Where Wine's WinHTTP cannot show what Windows' does (WINDOWS.md): why, and the line Wine
// gives instead, if any ("": any failure line; none: Wine takes the answer, which is skipped).
struct WineDifference {
  std::string why;
  std::optional<std::string> wine_line;
};

std::optional<WineDifference> OnlyWindowsShows(const test::FramingPlan& plan) {
  using test::AnswerEnd;
  using test::BodyFrame;
  const bool past_ascii = std::any_of(plan.fields.begin(), plan.fields.end(),
                                      [](const auto& field) { return test::PastAscii(field.second); });
  const bool has_type = std::any_of(plan.fields.begin(), plan.fields.end(),
                                    [](const auto& field) { return field.first == "Content-Type"; });
  // Refused on its head before any of the body is read, under Wine as on Windows.
  if (plan.fault.empty() && ::GetACP() == 932 && past_ascii && !has_type) return std::nullopt;
  if (!plan.fault.empty()) {
    if (::GetACP() != 932 || !past_ascii) return std::nullopt;
    // Wine widens the whole head through code page 932: raw UTF-8 in a field may take the next
    // line, the faulty one among them, out of the lines the client reads. WinHTTP's own fields
    // still frame the body, and the answer fails on that framing.
    return WineDifference{"a fault hidden behind raw UTF-8 in Wine's code page 932 rendering of "
                          "the head: refused on WinHTTP's framing instead",
                          ""};
  }
  const test::FramedBody framed = test::FrameBody(plan);
  const bool short_of_end =
      plan.frame == BodyFrame::kToTheEnd ||
      (plan.frame == BodyFrame::kChunked && plan.cut) ||
      (plan.frame == BodyFrame::kLength && plan.cut.value_or(framed.bytes.size()) < plan.declared_length);
  if (!short_of_end) return std::nullopt;
  if (plan.frame == BodyFrame::kChunked &&
      (plan.cut_kind == "last chunk" || plan.cut_kind == "trailer" || plan.cut_kind == "final CR LF")) {
    // Wine's chunk reader ends the body at the last chunk's size, before its line and trailer
    // are read: it takes some such cuts for whole, fails others with lines of its own.
    return WineDifference{"a chunked body cut inside its last chunk's line or trailer",
                          std::nullopt};
  }
  if (plan.end == AnswerEnd::kKeptOpen) return std::nullopt;
  if (plan.end == AnswerEnd::kCloseNotify) {
    // Windows fails the read at the connection's end; Wine waits for the receive time-out.
    return WineDifference{"Wine never sees the end of a connection that its server ended with "
                          "close_notify: it waits for the receive time-out",
                          test::kStalledAnswerLine};
  }
  if (plan.frame == BodyFrame::kChunked) {
    // Windows' WinHTTP fails a chunked body cut before its last chunk, and tells the close; Wine's
    // gives 0 bytes at the cut and notifies no close (measured: no CLOSING_CONNECTION), so the
    // transport cannot tell the cut from the end.
    return WineDifference{"a chunked body cut before its end by a bare close", std::nullopt};
  }
  return std::nullopt;
}

test::FramingOutcome FetchFramed(const test::FramingPlan& plan,
                                 const std::shared_ptr<HttpConnectionPool>& pool) {
  static const char* const kEnds[] = {"", "&end=cut", "&end=keep"};
  const std::string url =
      Url(RawAnswerPath(test::Write(plan)) + kEnds[static_cast<int>(plan.end)]);
  try {
    THTTPClientSettings settings = Settings(milliseconds(250));
    // One pool for the run, as the tool has: Wine's WinHTTP shares its connections among all
    // the sessions of a process, and only the pool knows which may have been kept.
    settings.ConnectionPool = pool;
    THTTPClient client(settings);
    const std::unique_ptr<WholeAnswer> answer = GetWhole(client, url);
    return {"ok", std::string(answer->ContentBytes())};
  } catch (const Exception& failure) {
    return {std::string(failure.ClassName()) + ": " + failure.Message(), ""};
  }
}

// Fetches the plans on a few threads: the disagreements with the model, and what was skipped.
std::vector<std::string> FramingDisagreements(const std::vector<test::FramingPlan>& plans,
                                              std::vector<std::string>& skipped) {
  std::vector<std::string> found;
  std::mutex found_mutex;
  std::atomic<std::size_t> next{0};
  const std::shared_ptr<HttpConnectionPool> pool = MakeHttpConnectionPool(kTestUserAgent);
  std::vector<std::thread> threads;
  // One thread: the sessions of the pool keep their notes of kept connections unlocked.
  for (int t = 0; t < 1; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < plans.size(); i = next++) {
        std::string described = "#";
        described += std::to_string(i);
        described += ' ';
        described += test::Describe(plans[i]);
        test::FramingOutcome expected = test::ModelOutcome(
            plans[i], ::GetACP() == 932 ? test::FramingFlavour::kWindowsTwoByteCodePage
                                        : test::FramingFlavour::kWindows);
        if (const std::optional<WineDifference> wine = OnlyWindowsShows(plans[i]); wine && UnderWine()) {
          if (!wine->wine_line) {
            const std::lock_guard<std::mutex> hold(found_mutex);
            skipped.push_back(described + ": " + wine->why);
            continue;
          }
          expected.line = *wine->wine_line;
          const std::lock_guard<std::mutex> hold(found_mutex);
          skipped.push_back(described + ": " + wine->why + " (Wine's line expected instead)");
        }
        const test::FramingOutcome got = FetchFramed(plans[i], pool);
        const bool any_failure = expected.line.empty() && got.line != "ok";
        if (!any_failure && (got.line != expected.line || got.body != expected.body)) {
          const std::lock_guard<std::mutex> hold(found_mutex);
          found.push_back(described + ": expected " + expected.line + ", got " + got.line);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return found;
}

void ReportSkipped(const std::vector<std::string>& skipped) {
  for (const std::string& line : skipped) std::cout << "under Wine: " << line << "\n";
}

TEST(WinHttpFramingTest, TheTableOfAnswersComesOutAsTheModelSays) {
  std::cout << "ANSI code page " << ::GetACP() << "\n";
  std::vector<std::string> skipped;
  const std::vector<std::string> found = FramingDisagreements(test::TablePlans(), skipped);
  ReportSkipped(skipped);
  for (const std::string& line : found) ADD_FAILURE() << line;
}

TEST(WinHttpFramingTest, RandomAnswersComeOutAsTheModelSays) {
  constexpr int kRandomAnswers = 500;
  std::mt19937 random(20270104 + ::GetACP());
  std::vector<test::FramingPlan> plans;
  for (int i = 0; i < kRandomAnswers; ++i) plans.push_back(test::RandomPlan(random));
  std::vector<std::string> skipped;
  const auto start = Clock::now();
  const std::vector<std::string> found = FramingDisagreements(plans, skipped);
  std::cout << plans.size() << " random answers in code page " << ::GetACP() << ", "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()
            << " s: " << found.size() << " disagreements; under Wine, " << skipped.size()
            << " rows that only Windows shows ("
            << std::count_if(skipped.begin(), skipped.end(),
                             [](const std::string& line) {
                               return line.find("(Wine's line expected instead)") == std::string::npos;
                             })
            << " skipped)\n";
  ReportSkipped(skipped);
  for (std::size_t i = 0; i < found.size() && i < 30; ++i) ADD_FAILURE() << found[i];
  EXPECT_TRUE(found.empty()) << found.size() << " of " << plans.size();
}

}  // namespace
}  // namespace dbrefresh
