// THTTPClient against the local stand-in of the spreadsheet service (tests/standin/standin.py):
// what goes on the wire, redirects, cookies, bodies, statuses, TLS and failures. Every request
// goes to loopback only.
#include "net/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/HttpTransport.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/EnvironmentOverride.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/QueryValue.h"
#include "tests/support/StandIn.h"
#include "tests/support/WholeAnswer.h"

namespace dbrefresh {
namespace {

using test::QueryValue;
using test::RawAnswerPath;

using std::chrono::milliseconds;
using test::ClosedPort;
using test::EnvironmentOverride;
using test::Listener;
using test::LoggedRequest;
using test::StandIn;

using dbrefresh::test::ExpectFailure;

// The names of the cookies that a request carried.
std::set<std::string> CookieNames(const LoggedRequest& request) {
  std::set<std::string> names;
  const std::string header = request.Header("Cookie");
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = header.substr(start, end - start);
    names.insert(pair.substr(0, pair.find('=')));
    start = end + 2;
  }
  return names;
}

std::string Text(std::unique_ptr<WholeAnswer> response) {
  return std::move(*response).ContentAsString(TUTF8Encoding::Instance());
}

constexpr const char* kTestUserAgent = "dbrefresh/0.9.8";

class HttpClientTest : public ::testing::Test {
 protected:
  static THTTPClientSettings Settings(milliseconds response_timeout = milliseconds(10000)) {
    THTTPClientSettings settings;
    settings.ConnectionTimeout = milliseconds(10000);
    settings.ResponseTimeout = response_timeout;
    settings.TrustedAuthoritiesPem = StandIn::Certificate("ca.pem");
    settings.UserAgent = kTestUserAgent;
    return settings;
  }

  std::unique_ptr<WholeAnswer> Get(const std::string& url,
                                   THTTPClientSettings settings = Settings()) {
    THTTPClient client(std::move(settings));
    return GetWhole(client, url);
  }

  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return server_.Url(host, path);
  }

  std::vector<LoggedRequest> Requests() const { return server_.Requests(); }

  StandIn server_;
};

// ---------------------------------------------------------------------------------------------
// The wire

TEST_F(HttpClientTest, SendsAnHttp11GetWithTheUserAgentAndNoOtherHeaderOfItsOwn) {
  auto response = Get(Url("/echo?x=1"));
  EXPECT_EQ(response->StatusCode(), 200);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const LoggedRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.target, "/echo?x=1");
  EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_EQ(request.Header("User-Agent"), kTestUserAgent);
  for (const char* absent : {"Accept", "Accept-Encoding", "Accept-Charset", "Accept-Language",
                             "Referer", "Authorization", "Cookie", "TE", "Expect"}) {
    EXPECT_FALSE(request.HasHeader(absent)) << absent << ": " << request.Header(absent);
  }
  std::set<std::string> names;
  for (const auto& header : request.headers) names.insert(header.first);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent"}));
}

TEST_F(HttpClientTest, SendsTheExportTargetExactlyAsFormed) {
  const std::string id = "1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq";
  const std::string target =
      "/spreadsheets/d/" + id + "/export?format=csv&id=" + id + "&gid=330495422";
  auto response = Get(Url(target));
  EXPECT_EQ(response->StatusCode(), 404);  // no --sheets: the stand-in knows no sheet
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, target);
}

TEST_F(HttpClientTest, EscapesBlanksAndNonAsciiInPathAndQuery) {
  Get(Url("/echo?q=a b&r=\xC3\xA9&p=%41"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/echo?q=a%20b&r=%C3%A9&p=%41");
}

TEST_F(HttpClientTest, NeverSendsCredentialsFromTheUrl) {
  Get("https://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/echo");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

TEST_F(HttpClientTest, SpeaksPlainHttpToo) {
  auto response = Get(server_.Url("127.0.0.1", "/content?text=plain", Listener::kPlain));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(Text(std::move(response)), "plain");
}

TEST_F(HttpClientTest, RefusesUrlsThatAreNotHttp) {
  for (const char* url : {"not a url", "https:///echo", "https://127.0.0.1:port/echo",
                          "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    ExpectFailure([&] { Get(url); }, "ENetURIException",
                  std::string("URL が無効です: \"") + url + "\"");
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(HttpClientTest, ClientsOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        texts[i] = Text(Get(Url("/content?text=t" + std::to_string(i))));
      } catch (const std::exception& error) {
        texts[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "t" + std::to_string(i));
  EXPECT_EQ(Requests().size(), texts.size());
}

TEST_F(HttpClientTest, DefaultsAreSixtySecondsAndTheSystemsTrust) {
  const THTTPClientSettings settings = THTTPClientSettings::Defaults();
  EXPECT_EQ(settings.ConnectionTimeout, milliseconds(60000));
  EXPECT_EQ(settings.ResponseTimeout, milliseconds(60000));
  EXPECT_EQ(settings.TrustedAuthoritiesPem, "");
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, FollowsAnAbsoluteRedirectToTheOtherHost) {
  auto response =
      Get(Url("/redirect?code=307&location=" + QueryValue(Url("/content?text=csv", "localhost"))));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(Text(std::move(response)), "csv");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_EQ(requests[1].target, "/content?text=csv");
  EXPECT_EQ(requests[1].Header("User-Agent"), kTestUserAgent);
  EXPECT_FALSE(requests[1].HasHeader("Referer"));
}

TEST_F(HttpClientTest, ResolvesRelativeLocationsAgainstTheUrlThatAnswered) {
  auto response = Get(Url("/chain/2?style=relative"));
  EXPECT_EQ(response->StatusCode(), 200);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/chain/1?style=relative");
  EXPECT_EQ(requests[2].target, "/chain/0?style=relative");

  response = Get(Url("/redirect?location=" + QueryValue("../echo?d=1")));
  requests = Requests();
  EXPECT_EQ(requests.back().target, "/echo?d=1");
}

TEST_F(HttpClientTest, FollowsRedirectsAcrossHostsBackAndForth) {
  auto response = Get(Url("/chain/4?style=alternate"));
  EXPECT_EQ(response->StatusCode(), 200);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_EQ(requests[2].host, "127.0.0.1");
  EXPECT_EQ(requests[3].host, "localhost");
  EXPECT_EQ(requests[4].host, "127.0.0.1");
}

TEST_F(HttpClientTest, FiveRedirectsThenSuccess) {
  auto response = Get(Url("/chain/5"));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(Text(std::move(response)), "end of chain");
  EXPECT_EQ(Requests().size(), 6u);
}

TEST_F(HttpClientTest, SixRedirectsFailAfterSixRequests) {
  ExpectFailure([&] { Get(Url("/chain/6")); }, "ENetHTTPRequestException",
                "リダイレクトの最大数 (5) を超えました");
  EXPECT_EQ(Requests().size(), 6u);
}

TEST_F(HttpClientTest, A308IsFollowedAndCountedLikeAnyRedirect) {
  EXPECT_EQ(Get(Url("/chain/5?code=308"))->StatusCode(), 200);
  EXPECT_EQ(Requests().size(), 6u);
  ExpectFailure([&] { Get(Url("/chain/6?code=308")); }, "ENetHTTPRequestException",
                "リダイレクトの最大数 (5) を超えました");
  EXPECT_EQ(Requests().size(), 12u);
}

TEST_F(HttpClientTest, EveryThreeHundredWithALocationIsFollowed) {
  for (int code : {300, 301, 302, 303, 304, 305, 307, 308, 399}) {
    auto response =
        Get(Url("/redirect?code=" + std::to_string(code) + "&location=/content?text=ok"));
    EXPECT_EQ(response->StatusCode(), 200) << code;
    EXPECT_EQ(Text(std::move(response)), "ok") << code;
  }
}

TEST_F(HttpClientTest, AThreeHundredWithoutLocationIsTheFinalAnswer) {
  auto response = Get(Url("/redirect?code=302"));
  EXPECT_EQ(response->StatusCode(), 302);
  EXPECT_EQ(response->StatusText(), "Found");
  EXPECT_NE(Text(std::move(response)).find("Moved"), std::string::npos);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(HttpClientTest, ARedirectToAnotherSchemeIsRefusedAndReadsNothingLocal) {
  ExpectFailure([&] { Get(Url("/redirect?location=" + QueryValue("file:///etc/passwd"))); },
                "ENetURIException", "URL が無効です: \"file:///etc/passwd\"");
  ExpectFailure([&] { Get(Url("/redirect?code=301&location=" + QueryValue("ftp://127.0.0.1/x"))); },
                "ENetURIException", "URL が無効です: \"ftp://127.0.0.1/x\"");
  EXPECT_EQ(Requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Cookies

TEST_F(HttpClientTest, SendsACookieBackToTheSameHostOnTheNextHop) {
  Get(Url("/set-cookie?c=" + QueryValue("a=1; Path=/") + "&c=" + QueryValue("b=2") +
          "&then=/echo"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));
  EXPECT_EQ(CookieNames(requests[1]), (std::set<std::string>{"a", "b"}))
      << requests[1].Header("Cookie");
}

TEST_F(HttpClientTest, NeverSendsAHostsCookieToAnotherHost) {
  // 127.0.0.1 sets a cookie, sends us to localhost, which sends us back.
  const std::string back = Url("/echo?back");
  const std::string away = Url("/redirect?location=" + QueryValue(back), "localhost");
  Get(Url("/set-cookie?c=" + QueryValue("host=1; Path=/") + "&then=" + QueryValue(away)));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_FALSE(requests[1].HasHeader("Cookie")) << requests[1].Header("Cookie");
  EXPECT_EQ(requests[2].host, "127.0.0.1");
  EXPECT_EQ(requests[2].Header("Cookie"), "host=1");
}

TEST_F(HttpClientTest, KeepsCookiesForTheLifeOfOneClientOnly) {
  {
    THTTPClient client(Settings());
    GetWhole(client, Url("/set-cookie?c=" + QueryValue("kept=1")));
    GetWhole(client, Url("/echo?same-client"));
  }
  Get(Url("/echo?other-client"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Cookie"), "kept=1");
  EXPECT_FALSE(requests[2].HasHeader("Cookie")) << requests[2].Header("Cookie");
}

TEST_F(HttpClientTest, AppliesTheStandardCookieRules) {
  const std::string plain_echo = server_.Url("127.0.0.1", "/echo?plain", Listener::kPlain);
  const std::string cookies[] = {
      "open=1; Path=/",            // goes everywhere on this host, whatever the port or scheme
      "narrow=1; Path=/only",      // only below /only, which does not fit /set-cookie either
      "gone=1; Max-Age=0",         // already expired
      "secure=1; Secure; Path=/",  // only over https
  };
  std::string url =
      Url("/set-cookie?then=" + QueryValue(Url("/redirect?location=" + QueryValue(plain_echo))));
  for (const std::string& cookie : cookies) url += "&c=" + QueryValue(cookie);
  Get(url);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(CookieNames(requests[1]), (std::set<std::string>{"open", "secure"}));
  EXPECT_EQ(requests[2].listener, "plain");
  EXPECT_EQ(CookieNames(requests[2]), (std::set<std::string>{"open"}));
}

TEST_F(HttpClientTest, HonoursTheDomainAttribute) {
  // A cookie for the domain "localhost", set while on localhost, comes back there; it never
  // reaches 127.0.0.1.
  const std::string to_ip = Url("/echo?ip");
  const std::string to_localhost = Url("/redirect?location=" + QueryValue(to_ip), "localhost");
  Get(Url("/set-cookie?c=" + QueryValue("dom=1; Domain=localhost; Path=/") +
              "&then=" + QueryValue(to_localhost),
          "localhost"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Cookie"), "dom=1");
  EXPECT_FALSE(requests[2].HasHeader("Cookie"));
}

// The cookies that went with each request, as "name=value" in order of name: the order of the
// header is the tool's own (the last to arrive first), libcurl's is RFC 6265's.
std::vector<std::string> SortedCookies(const LoggedRequest& request) {
  std::vector<std::string> pairs;
  const std::string header = request.Header("Cookie");
  for (size_t start = 0; start < header.size();) {
    size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    pairs.push_back(header.substr(start, end - start));
    start = end + 2;
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlCleanup>;

// A libcurl handle with its cookie engine on, in memory, that drops the bodies it reads; empty
// when libcurl has none to give.
CurlEasy CookieEngine() {
  CurlEasy curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  return curl;
}

// libcurl's cookie engine as the reference where the usual rules and the tool's agree: cookies
// from random answers on two hosts and in several folders (only paths that fit the answer,
// names in one case), then a request somewhere. Both send the same cookies each time.
TEST_F(HttpClientTest, TheCookieStoreSendsWhatLibcurlsEngineSendsWhereTheRulesAgree) {
  const CurlEasy curl = CookieEngine();
  ASSERT_TRUE(curl);
  const std::string ca = StandIn::CaFile();
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  THTTPClient client(Settings());

  std::mt19937 random(20261215);
  const auto pick = [&random](const auto& choices) {
    return choices[std::uniform_int_distribution<size_t>(0, std::size(choices) - 1)(random)];
  };
  const char* const hosts[] = {"127.0.0.1", "localhost"};
  const char* const folders[] = {"", "/a", "/a/b", "/c"};
  const char* const names[] = {"n1", "n2", "n3", "n4"};
  const char* const lives[] = {"", "; Max-Age=0", "; Max-Age=3600",
                               "; Max-Age=99999999999999999999",
                               "; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                               "; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
                               "; Expires=Fri, 31 Dec 9999 23:59:59 GMT"};
  constexpr int kSteps = 60;
  for (int step = 0; step < kSteps; ++step) {
    const std::string host = pick(hosts);
    const std::string folder = pick(folders);
    std::string cookie = std::string(pick(names)) + "=" + std::to_string(step) + pick(lives);
    // A path of its own that the answer's folder lies below, or none (the folder itself).
    std::vector<std::string> paths = {""};
    for (const char* candidate : folders) {
      const std::string path = *candidate == '\0' ? "/" : candidate;
      if ((folder + "/").starts_with(path == "/" ? "/" : path + "/")) paths.push_back(path);
    }
    const std::string path = pick(paths);
    if (!path.empty()) cookie += "; Path=" + path;
    if (random() % 4 == 0) cookie += "; Secure";
    const std::string setting = Url(folder + "/set-cookie?c=" + QueryValue(cookie), host);
    const std::string asking = Url(std::string(pick(folders)) + "/echo", pick(hosts));
    SCOPED_TRACE(cookie + " from " + setting + ", then " + asking);
    for (const std::string& url : {setting, asking}) {
      curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
      ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
      GetWhole(client, url);
    }
    const std::vector<LoggedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), (step + 1) * 4u);
    // libcurl's request, then the client's, for each of the two URLs.
    for (const size_t last : {requests.size() - 3, requests.size() - 1}) {
      const LoggedRequest& by_libcurl = requests[last - 1];
      const LoggedRequest& by_client = requests[last];
      ASSERT_NE(by_libcurl.Header("User-Agent"), kTestUserAgent);
      ASSERT_EQ(by_client.Header("User-Agent"), kTestUserAgent);
      EXPECT_EQ(SortedCookies(by_client), SortedCookies(by_libcurl)) << by_client.target;
    }
  }
}

// libcurl's cookie engine as the reference for the rules of RFC 6265 that it keeps too: a Domain
// that fits (the host itself, a parent, in any case, with a leading dot) makes a domain cookie,
// expiry over the whole range of dates and Max-Age, control bytes, and the store's bounds.
// Plain HTTP through the stand-in's proxy, so that any host name reaches it. Each case starts
// with an empty store on both sides; both must send the cookies the case expects.
// libcurl differs on these, so they are tested against the store alone (CookieStore_test): a
// value with a blank, '"', ',', '\' or a byte beyond ASCII (libcurl keeps it; RFC 6265's
// cookie-octets do not allow it), a CR inside a line (libcurl keeps what comes before it), a date
// before 1970 (libcurl keeps the cookie for the session), Max-Age that is not a number (libcurl
// drops the cookie; RFC 6265 ignores the attribute), and which cookies go once more than fit one
// request have arrived (libcurl stores them all and, sending the newest first, stops when its
// request reaches 8190 bytes: measured, a Cookie value of 8065 bytes beside 125 of the request's
// other bytes; the store keeps the first that fit 8190 bytes of Cookie value, and no more).
TEST_F(HttpClientTest, TheCookieStoreKeepsRfc6265AsLibcurlsEngineDoes) {
  const std::string proxy = server_.Url("127.0.0.1", "", Listener::kPlain);
  EnvironmentOverride environment{
      {"http_proxy", proxy}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  const std::string port = std::to_string(server_.Port(Listener::kPlain));
  const auto at = [&port](const std::string& host, const std::string& path) {
    return "http://" + host + ":" + port + path;
  };
  // The answer of `host` that sets these cookies, exactly as written.
  const auto setting = [&at](const std::string& host, const std::vector<std::string>& cookies) {
    std::string answer = "HTTP/1.1 200 OK\r\n";
    for (const std::string& cookie : cookies) answer += "Set-Cookie: " + cookie + "\r\n";
    return at(host, RawAnswerPath(answer + "Content-Length: 0\r\n\r\n"));
  };
  const auto sized = [](const std::string& name, size_t value_bytes) {
    return name + "=" + std::string(value_bytes, 'v');
  };
  std::vector<std::string> fifty_five;
  std::vector<std::string> first_fifty;
  for (int i = 10; i < 65; ++i) {
    fifty_five.push_back("c" + std::to_string(i) + "=1; Path=/");
    if (i < 60) first_fifty.push_back("c" + std::to_string(i) + "=1");
  }
  struct Case {
    const char* name;
    std::vector<std::string> setting_urls;
    std::vector<std::pair<std::string, std::vector<std::string>>> sent;  // url, sorted pairs
  };
  const std::string parent = "dbrefresh.test";
  const std::string child = "content.dbrefresh.test";
  const std::vector<Case> cases = {
      {"a Domain equal to the host reaches the names below it",
       {setting(parent, {"d=1; Domain=dbrefresh.test; Path=/", "h=1; Path=/"})},
       {{at(child, "/echo"), {"d=1"}},
        {at(parent, "/echo"), {"d=1", "h=1"}},
        {at("www." + child, "/x/echo"), {"d=1"}},
        {at("other.test", "/echo"), {}},
        {at("xdbrefresh.test", "/echo"), {}}}},
      {"a parent's Domain in any case, with a leading dot",
       {setting(child, {"d=1; Domain=.DBREFRESH.Test; Path=/", "e=1; domain=CONTENT.dbrefresh.test; Path=/"})},
       {{at("www.dbrefresh.test", "/echo"), {"d=1"}},
        {at("www." + child, "/echo"), {"d=1", "e=1"}},
        {at(child, "/echo"), {"d=1", "e=1"}}}},
      {"no Domain, another's, a top-level name, one below the host",
       {setting(child, {"h=1; Path=/", "o=1; Domain=other.test; Path=/", "t=1; Domain=test; Path=/",
                        "b=1; Domain=www.content.dbrefresh.test; Path=/"})},
       {{at(child, "/echo"), {"h=1"}},
        {at("www." + child, "/echo"), {}},
        {at("other.test", "/echo"), {}},
        {at(parent, "/echo"), {}}}},
      {"a one-label host's own name",
       {setting("localhost", {"l=1; Domain=LOCALHOST; Path=/"})},
       {{at("localhost", "/echo"), {"l=1"}}, {at("www.localhost", "/echo"), {}}}},
      {"expiry over the whole range",
       {setting(parent, {"y9999=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Path=/",
                         "y2262=1; Expires=Sat, 12 Apr 2262 00:00:00 GMT; Path=/",
                         "y2038=1; Expires=Tue, 19 Jan 2038 03:14:08 GMT; Path=/",
                         "past=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Path=/",
                         "huge=1; Max-Age=99999999999999999999999999; Path=/",
                         "max=1; Max-Age=9223372036854775807; Path=/",
                         "gone=1; Max-Age=-99999999999999999999999999; Path=/",
                         "minus=1; Max-Age=-1; Path=/",
                         "zero=1; Max-Age=0; Path=/",
                         "first=1; Max-Age=0; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Path=/"})},
       {{at(parent, "/echo"), {"huge=1", "max=1", "y2038=1", "y2262=1", "y9999=1"}}}},
      {"control bytes in a name or value",
       {setting(parent, {"a=1\x01; Path=/", "b\x7f=1; Path=/", "c=\x1f; Path=/", "d=1\t2; Path=/",
                         "ok=1; Path=/"})},
       {{at(parent, "/echo"), {"ok=1"}}}},
      {"name and value within 4096 bytes",
       {setting(parent, {sized("nn", 4094) + "; Path=/", sized("mm", 4095) + "; Path=/",
                         sized("kk", 4500) + "; Path=/", sized("ll", 6000) + "; Path=/"})},
       {{at(parent, "/echo"), {sized("nn", 4094)}}}},
      {"the first fifty of one answer's cookies",
       {setting(parent, fifty_five)},
       {{at(parent, "/echo"), first_fifty}}},
      {"two of the largest cookies in one Cookie value",
       {setting(parent, {sized("b1", 4094) + "; Path=/", sized("b2", 3500) + "; Path=/"})},
       {{at(parent, "/echo"), {sized("b1", 4094), sized("b2", 3500)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlEasy curl = CookieEngine();
    ASSERT_TRUE(curl);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    THTTPClient client(Settings());
    const auto both = [&](const std::string& url) {
      curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
      ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK) << url;
      GetWhole(client, url);
    };
    for (const std::string& url : c.setting_urls) both(url);
    for (const auto& [url, expected] : c.sent) {
      both(url);
      const std::vector<LoggedRequest> requests = Requests();
      ASSERT_GE(requests.size(), 2u);
      const LoggedRequest& by_libcurl = requests[requests.size() - 2];
      const LoggedRequest& by_client = requests.back();
      ASSERT_EQ(by_client.Header("User-Agent"), kTestUserAgent);
      std::vector<std::string> sorted = expected;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(SortedCookies(by_libcurl), sorted) << "libcurl, " << url;
      EXPECT_EQ(SortedCookies(by_client), sorted) << "the client, " << url;
    }
  }
}

TEST_F(HttpClientTest, TheExportBounceKeepsItsCookieOnTheExportHost) {
  const std::string sheets = server_.LogFile() + ".sheets.json";
  {
    std::ofstream out(sheets);
    out << R"({"330495422": {"body": "a,b\r\n,,\r\n", "redirect_via": "localhost"}})";
  }
  const std::string id = "1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq";
  const std::string target =
      "/spreadsheets/d/" + id + "/export?format=csv&id=" + id + "&gid=330495422";
  StandIn service({.port = 0, .sheets_file = sheets, .log_file = {}, .lifetime_seconds = 60});
  auto response = Get(service.Url("127.0.0.1", target));
  std::remove(sheets.c_str());
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->HeaderValue("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(Text(std::move(response)), "a,b\r\n,,\r\n");
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_EQ(requests[1].target, target);
  EXPECT_FALSE(requests[1].HasHeader("Cookie"));
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST_F(HttpClientTest, InflatesABodyMarkedGzip) {
  auto response =
      Get(Url("/content?encoding=gzip&text=" + QueryValue("h\xC3\xA9llo,\xE3\x83\x86")));
  EXPECT_EQ(response->HeaderValue("Content-Encoding"), "gzip");
  ASSERT_GE(response->ContentBytes().size(), 2u);
  EXPECT_EQ(response->ContentBytes().substr(0, 2), "\x1f\x8b");  // as received
  EXPECT_EQ(Text(std::move(response)), "h\xC3\xA9llo,\xE3\x83\x86");
}

TEST_F(HttpClientTest, AChunkedAnswerKeepsItsHeadThroughTheEndOfItsBody) {
  // The chunked framing ends with a trailer section (here an empty one, then one with a field),
  // which is no new answer: the head stays the answer's.
  auto response = Get(Url("/content?chunked=1&encoding=gzip&content_type=text%2Fcsv&text=" +
                          QueryValue("a,b\r\n")));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->StatusText(), "OK");
  EXPECT_EQ(response->HeaderValue("Content-Type"), "text/csv");
  EXPECT_EQ(response->HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(Text(std::move(response)), "a,b\r\n");
  const std::string with_trailer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\na,b\n\r\n0\r\nX-Checksum: 1\r\n\r\n";
  response = Get(Url(RawAnswerPath(with_trailer)));
  EXPECT_EQ(response->StatusText(), "OK");
  EXPECT_EQ(response->HeaderValue("Content-Type"), "text/csv");
  EXPECT_EQ(Text(std::move(response)), "a,b\n");
}

TEST_F(HttpClientTest, InterimAnswersComeBeforeTheAnswer) {
  auto response = Get(Url(
      RawAnswerPath("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 3\r\n\r\na,b")));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->HeaderValue("Content-Type"), "text/csv");
  EXPECT_EQ(response->HeaderValue("Link"), "");
  EXPECT_EQ(Text(std::move(response)), "a,b");
}

TEST_F(HttpClientTest, LeavesGzipInOtherCapitalsAndDeflateAsTheyArrived) {
  for (const char* encoding : {"GZIP", "Gzip", "deflate", "x-gzip"}) {
    auto response = Get(Url(std::string("/content?text=hello&encoding=") + encoding));
    EXPECT_EQ(response->HeaderValue("Content-Encoding"), encoding);
    ExpectFailure([&] { Text(std::move(response)); }, "EEncodingError",
                  "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
  }
}

TEST_F(HttpClientTest, ABodyMarkedGzipThatIsNotGzipFails) {
  auto response = Get(Url("/status/200?h=" + QueryValue("Content-Encoding: gzip") + "&body=plain"));
  try {
    Text(std::move(response));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.ClassName(), "EZDecompressionError");
  }
}

TEST_F(HttpClientTest, DecodesStrictlyAndKeepsAByteOrderMark) {
  EXPECT_EQ(Text(Get(Url("/content?hex=efbbbf412c42"))),
            "\xEF\xBB\xBF"
            "A,B");
  EXPECT_EQ(Text(Get(Url("/content?hex="))), "");
  ExpectFailure([&] { Text(Get(Url("/content?hex=41ff42"))); }, "EEncodingError",
                "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
  // The declared charset is never looked at.
  ExpectFailure(
      [&] {
        Text(Get(Url("/content?hex=82a082a2&content_type=" +
                     QueryValue("text/csv; charset=Shift_JIS"))));
      },
      "EEncodingError",
      "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
}

TEST_F(HttpClientTest, ReadsLargeBodiesWithAndWithoutALength) {
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  for (const char* framing : {"", "&chunked=1", "&nolength=1"}) {
    auto response = Get(Url("/content?size=" + std::to_string(kSize) + framing));
    EXPECT_EQ(response->StatusCode(), 200) << framing;
    EXPECT_EQ(response->ContentBytes().size(), kSize) << framing;
    EXPECT_EQ(Text(std::move(response)).size(), kSize) << framing;
  }
  auto response = Get(Url("/content?encoding=gzip&size=" + std::to_string(kSize)));
  EXPECT_LT(response->ContentBytes().size(), kSize);
  EXPECT_EQ(Text(std::move(response)).size(), kSize);
}

// ---------------------------------------------------------------------------------------------
// Statuses come back unjudged

TEST_F(HttpClientTest, ReturnsErrorStatusesWithTheirBodies) {
  for (int code : {404, 500, 401, 407, 403, 503}) {
    auto response =
        Get(Url("/status/" + std::to_string(code) + "?body=page" + std::to_string(code)));
    EXPECT_EQ(response->StatusCode(), code);
    EXPECT_EQ(response->HeaderValue("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(Text(std::move(response)).find("page" + std::to_string(code)), std::string::npos);
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 6u);  // one request each: no retry, no credentials
  for (const auto& request : requests) EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST_F(HttpClientTest, ReportsTheReasonPhraseAndHeaders) {
  auto response = Get(Url("/status/500?reason=Server%20Broke&h=X-A:1&h=x-a:%202&h=X-B:"));
  EXPECT_EQ(response->StatusCode(), 500);
  EXPECT_EQ(response->StatusText(), "Server Broke");
  EXPECT_EQ(response->HeaderValue("x-A"), "1, 2");
  EXPECT_EQ(response->HeaderValue("X-B"), "");
  EXPECT_EQ(response->HeaderValue("X-Absent"), "");
  EXPECT_EQ(Get(Url("/status/404"))->StatusText(), "Not Found");
  EXPECT_EQ(Get(Url("/status/404?noreason=1"))->StatusText(), "");
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST_F(HttpClientTest, RefusesCertificatesThatAreNotValid) {
  for (Listener listener : {Listener::kUntrusted, Listener::kWrongHost, Listener::kExpired}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      ExpectFailure([&] { Get(server_.Url(host, "/echo", listener)); },
                    "ENetHTTPCertificateException", "サーバー証明書が無効であるか存在しません");
    }
  }
  EXPECT_TRUE(Requests().empty());  // nothing was sent
}

TEST_F(HttpClientTest, TrustsTheSystemStoreWhenNoBundleIsNamed) {
  THTTPClientSettings settings = Settings();
  settings.TrustedAuthoritiesPem.clear();  // the test authority is not in the system store
  ExpectFailure([&] { Get(Url("/echo"), settings); }, "ENetHTTPCertificateException",
                "サーバー証明書が無効であるか存在しません");
}

// The authorities of the PEM text, every one of them, and no other: neither the system's
// store nor its folder of authorities.
TEST_F(HttpClientTest, TrustsEveryAuthorityOfTheBundleAndNoOther) {
  const std::string test_ca = StandIn::Certificate("ca.pem");
  const std::string other_ca = StandIn::Certificate("untrusted-ca.pem");
  const std::string refused =
      "ENetHTTPCertificateException: サーバー証明書が無効であるか存在しません";
  struct Case {
    const char* name;
    std::string pem;
    std::string main_outcome;       // the server signed by the test authority
    std::string untrusted_outcome;  // the server signed by the other one
  };
  const Case cases[] = {
      {"the test authority", test_ca, "ok", refused},
      {"the other authority", other_ca, refused, "ok"},
      {"both, the other first", other_ca + test_ca, "ok", "ok"},
      {"both, with text around them", "Bundle\n" + test_ca + "\n# next\n" + other_ca, "ok", "ok"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    THTTPClientSettings settings = Settings();
    settings.TrustedAuthoritiesPem = test_case.pem;
    EXPECT_EQ(test::Outcome([&] { Get(Url("/echo"), settings); }), test_case.main_outcome);
    EXPECT_EQ(test::Outcome(
                  [&] { Get(server_.Url("localhost", "/echo", Listener::kUntrusted), settings); }),
              test_case.untrusted_outcome);
  }
}

TEST_F(HttpClientTest, ReportsAServerThatAsksForAClientCertificate) {
  ExpectFailure([&] { Get(server_.Url("127.0.0.1", "/echo", Listener::kClientCert)); },
                "ENetHTTPCertificateException", "クライアントからの証明書が指定されていません");
}

// The cookie that the first host sets would go to the untrusted server too (same host name,
// another port): the handshake refuses that server before any request, and so any cookie, goes
// out to it.
TEST_F(HttpClientTest, ARedirectToAnUntrustedServerFailsOnTheCertificate) {
  const std::string bad = server_.Url("localhost", "/echo", Listener::kUntrusted);
  ExpectFailure(
      [&] {
        Get(Url("/redirect?cookie=" + QueryValue("S1=1; Path=/") + "&location=" + QueryValue(bad),
                "localhost"));
      },
      "ENetHTTPCertificateException", "サーバー証明書が無効であるか存在しません");
  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << "the untrusted server saw a request";
  EXPECT_EQ(requests[0].listener, "main");
}

// ---------------------------------------------------------------------------------------------
// Proxy: libcurl's standard variables, nothing of the tool's own

TEST_F(HttpClientTest, TunnelsHttpsThroughTheProxyThatTheEnvironmentNames) {
  const std::string proxy = server_.Url("127.0.0.1", "", Listener::kPlain);
  EnvironmentOverride environment{{"https_proxy", proxy},
                                  {"HTTPS_PROXY", std::nullopt},
                                  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt}};
  auto response = Get(Url("/content?text=tunnelled"));
  EXPECT_EQ(Text(std::move(response)), "tunnelled");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, "plain");
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(requests[1].listener, "main");
  EXPECT_EQ(requests[1].target, "/content?text=tunnelled");
}

TEST_F(HttpClientTest, SendsPlainHttpThroughTheProxyThatTheEnvironmentNames) {
  const std::string proxy = server_.Url("127.0.0.1", "", Listener::kPlain);
  EnvironmentOverride environment{
      {"http_proxy", proxy}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  // The port is closed: only the proxy can answer.
  const std::string url =
      "http://localhost:" + std::to_string(ClosedPort()) + "/content?text=proxied";
  EXPECT_EQ(Text(Get(url)), "proxied");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].listener, "plain");
  EXPECT_EQ(requests[0].target, url);
}

TEST_F(HttpClientTest, NoProxyLetsRequestsGoDirect) {
  const std::string proxy = server_.Url("127.0.0.1", "", Listener::kPlain);
  EnvironmentOverride environment{{"https_proxy", proxy}, {"no_proxy", "127.0.0.1,localhost"}};
  EXPECT_EQ(Text(Get(Url("/content?text=direct"))), "direct");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].listener, "main");
}

TEST_F(HttpClientTest, AProxyThatRefusesTheTunnelGivesTheFinalAnswer) {
  const std::string proxy = server_.Url("127.0.0.1", "", Listener::kPlain);
  EnvironmentOverride environment{
      {"https_proxy", proxy}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  // The proxy answers for this name itself; nothing looks it up.
  auto response = Get("https://proxy-auth.invalid/sheet");
  EXPECT_EQ(response->StatusCode(), 407);
  EXPECT_EQ(response->StatusText(), "Proxy Authentication Required");
  EXPECT_EQ(response->HeaderValue("Proxy-Authenticate"), "Basic realm=\"standin proxy\"");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);  // no retry, no credentials
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
}

// ---------------------------------------------------------------------------------------------
// Failures by stage

// ---- Clients that share a connection pool: connections carry over, cookies never do.

// Three clients one after the other, each going 127.0.0.1 (which sets it a cookie) ->
// localhost -> 127.0.0.1 again: one connection per host name serves all three, and each
// client's cookie goes back to its own host within the client only.
TEST_F(HttpClientTest, ClientsOfOnePoolShareConnectionsButNotCookies) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  ASSERT_NE(settings.ConnectionPool, nullptr);
  for (int client = 0; client < 3; ++client) {
    const std::string back = Url("/echo");
    const std::string away =
        server_.Url("localhost", "/redirect?location=" + test::QueryValue(back));
    const std::string cookie = "SHEET" + std::to_string(client) + "=1";
    EXPECT_NE(Text(Get(Url("/set-cookie?c=" + test::QueryValue(cookie) +
                           "&then=" + test::QueryValue(away)),
                       settings)),
              "");
  }
  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 9u);
  std::set<int> connections[2];
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const bool to_localhost = i % 3 == 1;
    EXPECT_EQ(requests[i].host, to_localhost ? "localhost" : "127.0.0.1");
    connections[to_localhost].insert(requests[i].connection);
    const std::set<std::string> expected =
        i % 3 == 2 ? std::set<std::string>{"SHEET" + std::to_string(i / 3)}
                   : std::set<std::string>{};
    EXPECT_EQ(CookieNames(requests[i]), expected);
  }
  EXPECT_EQ(connections[0].size(), 1u);
  EXPECT_EQ(connections[1].size(), 1u);
}

// The request met a kept connection that its server ended, and went out once more on a new
// one, which the server refused: a failure to send, not to receive.
TEST_F(HttpClientTest, ARequestSentAgainOnANewConnectionFailsAtTheStageItReached) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  EXPECT_NE(Text(Get(Url("/echo"), settings)), "");
  ExpectFailure(
      [&] { Get(Url("/close-if-kept?then=stop-listening"), settings); }, "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12029) サーバーへの接続を確立できませんでした");
  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

// The TLS close that ends a body without a length reaches the client reading that body, on a
// connection that another client opened (and is gone).
TEST_F(HttpClientTest, ABodyEndedByTheCloseOfAConnectionFromThePoolIsTakenWhole) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
  EXPECT_NE(Text(Get(Url("/echo"), settings)), "");
  EXPECT_EQ(Text(Get(Url("/content?text=whole&nolength=1"), settings)), "whole");
  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

// Without a pool, each client opens its own connection.
TEST_F(HttpClientTest, ClientsWithoutAPoolKeepTheirConnectionsToThemselves) {
  for (int client = 0; client < 2; ++client) EXPECT_NE(Text(Get(Url("/echo"))), "");
  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// A kept connection that its server ended meanwhile, or that it ends when the next request
// comes on it, is replaced: the request goes out on a new connection and the client never
// sees the old one's end.
TEST_F(HttpClientTest, AKeptConnectionThatHasEndedIsReplacedWithoutAFailure) {
  struct Case {
    const char* name;
    std::string first;   // leaves its connection in the pool
    std::string second;  // meets it
    std::string answer;  // a part of the second's answer
    size_t requests;     // logged for both: the second's is logged twice if sent twice
  };
  const Case cases[] = {
      {"ended between the clients", "/redirect?code=200&close_after_ms=0", "/echo", "/echo", 2},
      {"ended on the next request", "/echo", "/close-if-kept", "fresh connection", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THTTPClientSettings settings = Settings();
    settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
    const size_t before = Requests().size();
    EXPECT_NE(Text(Get(Url(c.first), settings)), "");
    std::this_thread::sleep_for(milliseconds(200));  // the end reaches the client's side
    const std::string answer = Text(Get(Url(c.second), settings));
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    const std::vector<LoggedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    EXPECT_EQ(requests.back().target, c.second);
    EXPECT_NE(requests.back().connection, requests[before].connection);
  }
}

// The kept connection ends with the TLS close_notify when the request comes; the answer on
// the new connection has no length. Its own end decides: the close_notify heard on the dead
// connection says nothing about it.
TEST_F(HttpClientTest, TheAnswerToARequestSentAgainIsJudgedByItsOwnConnectionsEnd) {
  struct Case {
    const char* then;
    std::string outcome;
  };
  const Case cases[] = {
      {"cut",
       "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
       "サーバーとの接続が異常終了しました"},
      {"close", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    THTTPClientSettings settings = Settings();
    settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
    const size_t before = Requests().size();
    EXPECT_NE(Text(Get(Url("/echo"), settings)), "");
    std::string text;
    const std::string target = std::string("/close-if-kept?then=") + c.then;
    EXPECT_EQ(test::Outcome([&] { text = Text(Get(Url(target), settings)); }), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(text, "fresh connection");
    }
    const std::vector<LoggedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), before + 3);  // the second request went out twice
    EXPECT_EQ(requests[before + 1].connection, requests[before].connection);
    EXPECT_NE(requests[before + 2].connection, requests[before].connection);
  }
}

// A kept connection that gave the next request any byte of an answer has answered, however
// little it gave and however it then ended: the request does not go out again (on a new
// connection it would get "fresh connection"), the answer is invalid. One that gave nothing
// (a bare close, or TLS close_notify, which is no answer byte) is replaced and the request goes
// out once more.
TEST_F(HttpClientTest, ARequestGoesOutAgainOnlyWhenItsKeptConnectionGaveNoByteOfAnAnswer) {
  struct Case {
    const char* name;
    Listener listener;
    std::string answer;  // what the kept connection gives the request before it ends
    std::string close;   // how it ends: "cut" (a bare close), "reset" (then a reset), or
                         // with TLS close_notify before the close
  };
  const Case cases[] = {
      {"TLS: nothing, close_notify", Listener::kMain, "", ""},
      {"TLS: nothing, a bare close", Listener::kMain, "", "cut"},
      {"TLS: a status line cut short, a bare close", Listener::kMain, "HTTP/1.1 200", "cut"},
      {"TLS: a status line cut short, close_notify", Listener::kMain, "HTTP/1.1 200", ""},
      {"TLS: one byte", Listener::kMain, "H", "cut"},
      {"TLS: a status line only", Listener::kMain, "HTTP/1.1 200 OK\r\n", "cut"},
      {"TLS: a head cut inside a field", Listener::kMain,
       "HTTP/1.1 200 OK\r\nContent-Type: text/cs", "cut"},
      {"TLS: bytes that are not HTTP", Listener::kMain, "THIS IS NOT HTTP\r\n\r\n", "cut"},
      {"plain: nothing", Listener::kPlain, "", "cut"},
      {"plain: nothing, then a reset", Listener::kPlain, "", "reset"},
      {"plain: a status line cut short", Listener::kPlain, "HTTP/1.1 200", "cut"},
      {"plain: a status line cut short, then a reset", Listener::kPlain, "HTTP/1.1 200", "reset"},
      {"plain: a status line only", Listener::kPlain, "HTTP/1.1 200 OK\r\n", "cut"},
      {"plain: a head cut inside a field", Listener::kPlain,
       "HTTP/1.1 200 OK\r\nContent-Type: text/cs", "cut"},
      {"plain: bytes that are not HTTP", Listener::kPlain, "THIS IS NOT HTTP", "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THTTPClientSettings settings = Settings();
    settings.ConnectionPool = MakeHttpConnectionPool(settings.UserAgent);
    const size_t before = Requests().size();
    EXPECT_NE(Text(Get(server_.Url("127.0.0.1", "/echo", c.listener), settings)), "");
    const std::string target = "/close-if-kept?hex=" + test::HexValue(c.answer) +
                               (c.close.empty() ? "" : "&close=" + c.close);
    std::string text;
    const std::string outcome = test::Outcome(
        [&] { text = Text(Get(server_.Url("127.0.0.1", target, c.listener), settings)); });
    const std::vector<LoggedRequest> requests = Requests();
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].connection, requests[before].connection);
    if (c.answer.empty()) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(text, "fresh connection");
      EXPECT_EQ(requests.size(), before + 3) << "the request did not go out again";
      EXPECT_NE(requests.back().connection, requests[before].connection);
    } else {
      EXPECT_EQ(outcome,
                "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
                "サーバーから無効な応答が返されました");
      EXPECT_EQ(requests.size(), before + 2) << "the request went out again";
    }
  }
}

TEST_F(HttpClientTest, AClosedPortIsASendingFailure) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  ExpectFailure(
      [&] { Get("https://127.0.0.1:" + std::to_string(port) + "/echo"); },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12029) サーバーへの接続を確立できませんでした");
}

TEST_F(HttpClientTest, AServerThatNeverAnswersTheHandshakeTimesOutWhileSending) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionTimeout = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ExpectFailure([&] { Get(server_.Url("127.0.0.1", "/echo", Listener::kSilent), settings); },
                "ENetHTTPClientException",
                "データの送信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(3000));
}

// A connection kept from the redirect's answer hears from its server (which ends it) while
// the next connection's handshake hangs: those bytes say nothing about the handshake.
TEST_F(HttpClientTest, BytesOnAConnectionKeptIdleDoNotHoldOffTheTimeOut) {
  THTTPClientSettings settings = Settings();
  settings.ConnectionTimeout = milliseconds(2000);
  const std::string silent = server_.Url("127.0.0.1", "/echo", Listener::kSilent);
  const auto start = std::chrono::steady_clock::now();
  ExpectFailure([&] { Get(Url("/redirect?close_after_ms=1500&location=" + silent), settings); },
                "ENetHTTPClientException",
                "データの送信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  // Counted from the idle connection's bytes, the time-out would end at 3.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

TEST_F(HttpClientTest, AnAnswerThatStallsTimesOutWhileReceiving) {
  const auto start = std::chrono::steady_clock::now();
  ExpectFailure([&] { Get(Url("/stall-headers?ms=5000"), Settings(milliseconds(300))); },
                "ENetHTTPClientException",
                "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(HttpClientTest, ABodyThatStallsTimesOutWhileReading) {
  const auto start = std::chrono::steady_clock::now();
  ExpectFailure([&] { Get(Url("/stall-body?ms=5000"), Settings(milliseconds(400))); },
                "ENetHTTPResponseException",
                "データの読み取り中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(400));
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(HttpClientTest, TheTimeOutCountsSilenceNotTheWholeTransfer) {
  // 600 ms of silence in a body, with a 1500 ms limit: no failure.
  auto response = Get(Url("/stall-body?ms=600"), Settings(milliseconds(1500)));
  EXPECT_EQ(Text(std::move(response)), "12345678901234567890");
  // Pauses before the answer too.
  response = Get(Url("/stall-headers?ms=600"), Settings(milliseconds(1500)));
  EXPECT_EQ(Text(std::move(response)), "late");
}

TEST_F(HttpClientTest, EveryByteReceivedRestartsTheCount) {
  // A status line that arrives a byte every 300 ms, well past a limit of 1000 ms in all, is a
  // slow answer; a whole header line at a time need not come within the limit.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow";
  const auto start = std::chrono::steady_clock::now();
  auto response =
      Get(Url(RawAnswerPath(answer) + "&trickle=14&ms=300"), Settings(milliseconds(1000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(3900));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(Text(std::move(response)), "slow");
}

TEST_F(HttpClientTest, AConnectionClosedBeforeTheAnswerIsAReceivingFailure) {
  ExpectFailure([&] { Get(Url("/close")); }, "ENetHTTPClientException",
                "データの受信中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
}

TEST_F(HttpClientTest, AnAnswerThatIsNotHttpIsAReceivingFailure) {
  ExpectFailure(
      [&] { Get(Url("/garbage")); }, "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12152) サーバーから無効な応答が返されました");
}

TEST_F(HttpClientTest, ABodyCutShortIsAReadingFailure) {
  ExpectFailure(
      [&] { Get(Url("/truncated-body")); }, "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
}

constexpr char kCutAnswer[] =
    "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
    "サーバーとの接続が異常終了しました";
constexpr char kInvalidAnswer[] =
    "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
    "サーバーから無効な応答が返されました";

// A body that the connection's end ends is whole over TLS only with the TLS close_notify.
TEST_F(HttpClientTest, ABodyEndedByTheConnectionIsWholeOnlyWhenItsEndIsOrderly) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n";
  const std::string whole_length = "Content-Length: 8\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool bare_close;
    std::string outcome;  // "ok" when the text is "a,b\r\nc,d" or "a,b"
  };
  const Case cases[] = {
      {"no length, bare close", head + "\r\na,b", true, kCutAnswer},
      {"no length, close_notify", head + "\r\na,b", false, "ok"},
      {"HTTP/1.0, no length, bare close", "HTTP/1.0 200 OK\r\n\r\na,b", true, kCutAnswer},
      {"HTTP/1.0, no length, close_notify", "HTTP/1.0 200 OK\r\n\r\na,b", false, "ok"},
      {"the length, then a bare close", head + whole_length + "\r\na,b\r\nc,d", true, "ok"},
      {"half the length, then close_notify", head + whole_length + "\r\na,b", false, kCutAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const std::string outcome = test::Outcome(
        [&] { text = Text(Get(Url(RawAnswerPath(c.answer) + (c.bare_close ? "&end=cut" : "")))); });
    EXPECT_EQ(outcome, c.outcome);
    if (outcome == "ok") {
      EXPECT_EQ(text, c.answer.substr(c.answer.find("\r\n\r\n") + 4));
    }
  }
}

// A head that libcurl and the client could frame differently is no answer, whether the body
// then ends with close_notify or a bare close.
TEST_F(HttpClientTest, AHeadThatReadersCouldFrameDifferentlyIsAnInvalidAnswer) {
  const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n";
  const std::string chunked_body = "\r\n1e\r\nnew,row,that,is,thirty,bytes\r\n0\r\n\r\n";
  const std::string heads[] = {
      status + "Transfer-Encoding:\r\n chunked" + chunked_body,
      status + "Transfer-Encoding : chunked" + chunked_body,
      status + "Transfer-Encoding: chunked;ext=1\r\n\r\n",
      status + "Content-Length: 38, 38\r\n\r\nabcdefghijklmnopqrstuvwxyz0123456789\r\n",
      status + "Transfer-Encoding: chunked\r\nContent-Length: 38" + chunked_body,
      status + "Content-Length: 0\r\nTransfer-Encoding: chunked" + chunked_body,
      "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked" + chunked_body,
      status + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + chunked_body,
      status + "Content-Type:\r\n text/html\r\nContent-Length: 3\r\n\r\na,b",
      status + "X-A : 1\r\nContent-Length: 3\r\n\r\na,b",
      status + "Content-Length : 3\r\n\r\na,b",
      status + "Transfer-Encoding: gzip, chunked" + chunked_body,
      status + "Transfer-Encoding: identity\r\n\r\na,b",
      status + "Transfer-Encoding: gzip\r\n\r\na,b",
      "HTTP/1.1 200 OK\r\n Content-Type: text/csv\r\nContent-Length: 3\r\n\r\na,b",
      status + "Content-Length: 0x26\r\n\r\na,b",
  };
  for (const std::string& answer : heads) {
    for (const bool bare_close : {false, true}) {
      SCOPED_TRACE(answer + (bare_close ? " (bare close)" : " (close_notify)"));
      EXPECT_EQ(test::Outcome([&] {
                  Get(Url(RawAnswerPath(answer) + (bare_close ? "&end=cut" : "")));
                }),
                kInvalidAnswer);
    }
  }
}

// A chunked body is whole only once libcurl has read its last chunk and the end of its trailer:
// a cut anywhere before fails, whatever the end of the connection.
TEST_F(HttpClientTest, AChunkedBodyCutAtAnyPointIsACut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5\r\na,b\r\n\r\n3;x=1\r\nc,d\r\n0\r\nX-Trailer: 1\r\n\r\n";
  std::string whole;
  ASSERT_EQ(test::Outcome([&] { whole = Text(Get(Url(RawAnswerPath(head + body)))); }), "ok");
  EXPECT_EQ(whole, "a,b\r\nc,d");
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    for (const bool bare_close : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of the body: " +
                   body.substr(0, cut) + (bare_close ? " (bare close)" : " (close_notify)"));
      EXPECT_EQ(test::Outcome([&] {
                  Get(Url(RawAnswerPath(head + body.substr(0, cut)) + (bare_close ? "&end=cut" : "")));
                }),
                kCutAnswer);
    }
  }
  // Chunk sizes that do not say how long their data is: libcurl's chunk reader stops.
  const std::pair<std::string, std::string> bad_sizes[] = {
      {"-3\r\na,b\r\n0\r\n\r\n", kCutAnswer},
      {"z\r\na,b\r\n0\r\n\r\n", kCutAnswer},
      {"fffffffffffffffff3\r\na,b\r\n0\r\n\r\n", kCutAnswer},
      {"2\r\na,b\r\n0\r\n\r\n", kCutAnswer},
      {"5\r\na,b\r\n0\r\n\r\n", kCutAnswer},
      {"0x3\r\na,b\r\n0\r\n\r\n",
       "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12152) "
       "サーバーから無効な応答が返されました"},
  };
  for (const auto& [bad, outcome] : bad_sizes) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(test::Outcome([&] { Get(Url(RawAnswerPath(head + bad))); }), outcome);
  }
}

// A header line longer than the system's library takes makes an invalid answer, not a lack of
// memory; one just within its limit (libcurl's is 100 KiB) is an answer like any other.
TEST_F(HttpClientTest, AHeaderLineTooLongIsAnInvalidAnswer) {
  ExpectFailure(
      [&] { Get(Url("/long-header?size=204800")); }, "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12152) サーバーから無効な応答が返されました");
  auto response = Get(Url("/long-header?size=90000"));
  EXPECT_EQ(response->HeaderValue("X-Long").size(), 90000u);
  EXPECT_EQ(Text(std::move(response)), "a,b");
}

TEST_F(HttpClientTest, AClientServesSeveralGetsAfterAFailure) {
  THTTPClient client(Settings(milliseconds(300)));
  EXPECT_THROW(GetWhole(client, Url("/stall-body?ms=2000")), ENetHTTPResponseException);
  EXPECT_EQ(GetWhole(client, Url("/content?text=again"))->StatusCode(), 200);
  EXPECT_THROW(GetWhole(client, Url("/chain/6")), ENetHTTPRequestException);
  EXPECT_EQ(GetWhole(client, Url("/chain/5"))->StatusCode(), 200);  // each Get counts afresh
}

TEST(StandInLog, ParsesALogLine) {
  const LoggedRequest request = test::ParseLoggedRequest(
      R"({"host": "localhost", "port": 4430, "listener": "main", "method": "GET", )"
      R"("target": "/echo?q=%C3%A9", "version": "HTTP/1.1", "extra": [1, {"a": null}, true], )"
      R"("headers": {"Host": "localhost:4430", "X-Text": "\u00e9\ud83d\ude00\"\\\t"}})");
  EXPECT_EQ(request.host, "localhost");
  EXPECT_EQ(request.port, 4430);
  EXPECT_EQ(request.listener, "main");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/echo?q=%C3%A9");
  EXPECT_EQ(request.version, "HTTP/1.1");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.Header("host"), "localhost:4430");
  EXPECT_EQ(request.Header("X-TEXT"), "\xC3\xA9\xF0\x9F\x98\x80\"\\\t");
  EXPECT_FALSE(request.HasHeader("Cookie"));
  EXPECT_THROW(test::ParseLoggedRequest("{\"host\": "), std::runtime_error);
}

}  // namespace
}  // namespace dbrefresh
