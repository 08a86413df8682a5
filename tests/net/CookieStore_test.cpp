// The client's own cookie rules, offline: what is stored, replaced, dropped and sent back, the
// bytes a cookie may hold, its domain, the dates of Expires and Max-Age, and the store's bounds.
#include "net/CookieStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace dbrefresh {
namespace {

using Clock = CookieStore::Clock;
using std::chrono::seconds;

// 2026-12-15 12:00:00 UTC.
const Clock::time_point kNow = Clock::time_point(seconds(1797336000));

struct Step {
  std::string set_cookie;  // set by the answer to `url`
  std::string url;
};

// The Cookie value for `request` after the steps, all at kNow.
std::string HeaderAfter(const std::vector<Step>& steps, const std::string& request,
                        Clock::time_point when = kNow) {
  CookieStore store;
  for (const Step& step : steps) store.Take(step.set_cookie, step.url, kNow);
  return store.HeaderFor(request, when);
}

TEST(CookieStore, StoresWhatFitsTheUrlThatSetItAndSendsItWhereItMatches) {
  const std::string site = "https://docs.example.com/spreadsheets/d/x/export";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string request;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"host-only, default path: the answer's folder",
       {{"a=1", site}},
       "https://docs.example.com/spreadsheets/d/x/other",
       "a=1"},
      {"host-only, not above its folder",
       {{"a=1", site}},
       "https://docs.example.com/spreadsheets",
       ""},
      {"host-only, never to a subdomain",
       {{"a=1; Path=/", "https://example.com/"}},
       "https://docs.example.com/",
       ""},
      {"a domain cookie reaches the subdomains",
       {{"a=1; Domain=.example.com; Path=/", site}},
       "https://other.example.com/x",
       "a=1"},
      {"a domain cookie for another domain is refused",
       {{"a=1; Domain=example.org; Path=/", site}},
       "https://example.org/",
       ""},
      {"a top-level domain is refused",
       {{"a=1; Domain=com; Path=/", site}},
       "https://other.com/",
       ""},
      {"a one-label domain is the host's own",
       {{"a=1; Domain=localhost; Path=/", "https://localhost:8443/x"}},
       "https://localhost:9000/y",
       "a=1"},
      {"no domain for an address",
       {{"a=1; Domain=0.1; Path=/", "https://127.0.0.1/"}},
       "https://127.0.0.1/",
       ""},
      {"an address's own cookie",
       {{"a=1; Path=/", "https://127.0.0.1/"}},
       "http://127.0.0.1/",
       "a=1"},
      {"a path below the answer's is refused",
       {{"a=1; Path=/spreadsheets/d/x/export/more", site}},
       "https://docs.example.com/spreadsheets/d/x/export/more",
       ""},
      {"a path that fits",
       {{"a=1; Path=/spreadsheets", site}},
       "https://docs.example.com/spreadsheets/other",
       "a=1"},
      {"path matching stops at a segment",
       {{"a=1; Path=/spreadsheets", site}},
       "https://docs.example.com/spreadsheetsX",
       ""},
      {"a path that is not absolute is the default",
       {{"a=1; Path=x", site}},
       "https://docs.example.com/spreadsheets/d/x/y",
       "a=1"},
      {"secure only over https", {{"a=1; Secure; Path=/", site}}, "http://docs.example.com/", ""},
      {"secure over https", {{"a=1; secure; Path=/", site}}, "https://docs.example.com/", "a=1"},
      {"a secure cookie from plain HTTP is refused",
       {{"a=1; Secure; Path=/", "http://docs.example.com/"}},
       "https://docs.example.com/",
       ""},
      {"no name, no cookie",
       {{"=1; Path=/", site}, {"novalue; Path=/", site}},
       "https://docs.example.com/",
       ""},
      {"blanks around name and value",
       {{"  a = 1 ; Path=/", site}},
       "https://docs.example.com/",
       "a=1"},
      {"the last to arrive goes first",
       {{"a=1; Path=/", site}, {"b=2; Path=/", site}, {"c=3; Path=/spreadsheets", site}},
       "https://docs.example.com/spreadsheets/",
       "c=3; b=2; a=1"},
      {"a replaced cookie keeps its place",
       {{"a=1; Path=/", site}, {"b=2; Path=/", site}, {"a=3; Path=/", site}},
       "https://docs.example.com/",
       "b=2; a=3"},
      {"identity without regard to case",
       {{"a=1; Path=/Spreadsheets", "https://docs.example.com/Spreadsheets/y"},
        {"b=2; Path=/", site},
        {"A=3; Path=/spreadsheets", site}},
       "https://docs.example.com/spreadsheets/x",
       "b=2; A=3"},
      {"another path is another cookie",
       {{"a=1; Path=/", site}, {"a=2; Path=/spreadsheets", site}},
       "https://docs.example.com/spreadsheets/x",
       "a=2; a=1"},
      {"an expired cookie is not stored and takes the one it replaces",
       {{"a=1; Path=/", site},
        {"b=2; Path=/", site},
        {"a=x; Path=/; Max-Age=0", site},
        {"c=3; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", site}},
       "https://docs.example.com/",
       "b=2"},
      {"Max-Age before Expires",
       {{"a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", site},
        {"b=2; Path=/; Max-Age=-1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", site}},
       "https://docs.example.com/",
       "a=1"},
      {"a date that cannot be read is no expiry",
       {{"a=1; Path=/; Expires=yesterday", site}, {"b=2; Path=/; Max-Age=soon", site}},
       "https://docs.example.com/",
       "b=2; a=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderAfter(c.steps, c.request), c.header) << c.name;
  }
}

TEST(CookieStore, DropsCookiesOnceTheyExpire) {
  const std::string site = "https://docs.example.com/";
  const std::vector<Step> steps = {{"short=1; Max-Age=60", site},
                                   {"dated=2; Expires=Tue, 15 Dec 2026 13:00:00 GMT", site},
                                   {"session=3", site}};
  EXPECT_EQ(HeaderAfter(steps, site), "session=3; dated=2; short=1");
  EXPECT_EQ(HeaderAfter(steps, site, kNow + seconds(60)), "session=3; dated=2");
  EXPECT_EQ(HeaderAfter(steps, site, kNow + seconds(3600)), "session=3");
}

// Expires and Max-Age over every value their syntax allows: the store keeps or drops the cookie
// as the date says, never wrapping around.
TEST(CookieStore, KeepsOrDropsEveryExpiryTheSyntaxAllows) {
  const std::string site = "https://docs.example.com/";
  struct Case {
    const char* attributes;
    bool kept_now;    // sent at kNow
    bool kept_later;  // sent at the last moment the system clock holds (in 2262)
  };
  const Case cases[] = {
      {"; Expires=Fri, 31 Dec 9999 23:59:59 GMT", true, true},
      {"; Expires=Sat, 12 Apr 2262 00:00:00 GMT", true, true},
      {"; Expires=Thu, 01 Jan 2332 00:00:00 GMT", true, true},
      {"; Expires=Fri, 01 Jan 2100 00:00:00 GMT", true, false},
      {"; Expires=Mon, 01 Jan 1601 00:00:00 GMT", false, false},
      {"; Expires=Tue, 21 Sep 1677 00:12:43 GMT", false, false},
      {"; Expires=Wed, 15 Dec 2026 11:59:59 GMT", false, false},
      {"; Max-Age=99999999999999999999999999999", true, true},
      {"; Max-Age=9223372036854775807", true, true},
      {"; Max-Age=9223372036", true, true},
      {"; Max-Age=-99999999999999999999999999999", false, false},
      {"; Max-Age=-9223372036854775808", false, false},
      {"; Max-Age=-0", false, false},
      {"; Max-Age=1", true, false},
      // Not a number: the attribute is ignored and the cookie lasts as long as the client.
      {"; Max-Age=--5", true, true},
      {"; Max-Age=+5", true, true},
      {"; Max-Age=-", true, true},
      {"; Max-Age=5s", true, true},
      {"; Max-Age=99999999999999999999999999999x", true, true},
      // Max-Age wins over Expires whatever their order.
      {"; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Max-Age=0", false, false},
      {"; Max-Age=99999999999999999999; Expires=Mon, 01 Jan 1601 00:00:00 GMT", true, true},
  };
  for (const Case& c : cases) {
    const std::vector<Step> steps = {{std::string("a=1") + c.attributes, site}};
    EXPECT_EQ(HeaderAfter(steps, site), c.kept_now ? "a=1" : "") << c.attributes;
    EXPECT_EQ(HeaderAfter(steps, site, Clock::time_point::max()), c.kept_later ? "a=1" : "") << c.attributes;
  }
  // A client whose clock stands anywhere a system clock can stand.
  for (const Clock::time_point when : {Clock::time_point::min(), Clock::time_point::max()}) {
    CookieStore store;
    store.Take("a=1; Max-Age=99999999999999999999", site, when);
    store.Take("b=2; Max-Age=9223372036854775807", site, when);
    store.Take("c=3; Max-Age=-9223372036854775808", site, when);
    EXPECT_EQ(store.HeaderFor(site, when), "b=2; a=1");
  }
}

// Only cookie-octets ever reach a request: a line whose name or value holds any other byte is
// ignored whole, and the cookies beside it are kept.
TEST(CookieStore, IgnoresACookieWithAByteOutsideCookieOctets) {
  const std::string site = "https://docs.example.com/";
  struct Case {
    std::string set_cookie;
    std::string header;  // "" when ignored
  };
  const std::vector<Case> cases = {
      {"a=1\rX-Injected: yes", ""},
      {"a=1\r\nX-Injected: yes", ""},
      {"a=1\nX-Injected: yes", ""},
      {std::string("a=1\0b", 5), ""},
      {"a=\x01", ""},
      {"a=1\x1f", ""},
      {"a=\x7f", ""},
      {"a=1\t2", ""},
      {"a=1 2", ""},
      {"a=1\"2", ""},
      {"a=1,2", ""},
      {"a=1\\2", ""},
      {"U=caf\xC3\xA9", ""},
      {"U=\x80", ""},
      {"U=\xFF", ""},
      {"a b=1", ""},
      {"a\"=1", ""},
      {"a,=1", ""},
      {"a\\=1", ""},
      {"\xC3\xA9=1", ""},
      {"a\r=1", ""},
      {"\"a\"=1", ""},
      {"a=\"1", ""},
      {"a=1\"", ""},
      {"a=\"", ""},
      {"a=\"1 2\"", ""},
      {"a=\"1\"\"", ""},
      // What RFC 6265 allows: every cookie-octet, a value in quotes, an empty one, blanks
      // around name and value.
      {"a=!#$%&'()*+-./0123456789:<=>?@AZ[]^_`az{|}~", "a=!#$%&'()*+-./0123456789:<=>?@AZ[]^_`az{|}~"},
      {"!#$%&'*+-.^_`|~=1", "!#$%&'*+-.^_`|~=1"},
      {"a=\"1\"", "a=\"1\""},
      {"a=\"\"", "a=\"\""},
      {"a=", "a="},
      {"\ta\t=\t1\t; Path=/", "a=1"},
      {"a=1; Foo=\x01\xC3\xA9 x; Path=/", "a=1"},  // attributes never reach a request
  };
  for (const Case& c : cases) {
    const std::vector<Step> steps = {{"before=1", site}, {c.set_cookie, site}, {"after=2", site}};
    const std::string expected =
        c.header.empty() ? "after=2; before=1" : "after=2; " + c.header + "; before=1";
    EXPECT_EQ(HeaderAfter(steps, site), expected) << c.set_cookie;
  }
  // Every byte, in the name and in the value.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool octet = byte >= 0x21 && byte <= 0x7E && c != '"' && c != ',' && c != ';' &&
                       c != '\\' && c != '=';
    const std::string name = std::string("n") + c + "n";
    const std::string value = std::string("v") + c + "v";
    if (c != '=') {  // ends the name
      EXPECT_EQ(HeaderAfter({{name + "=1", site}}, site), octet ? name + "=1" : "") << byte;
    }
    if (c == ';') continue;  // ends the value
    const bool value_octet = octet || c == '=';
    EXPECT_EQ(HeaderAfter({{"n=" + value, site}}, site), value_octet ? "n=" + value : "")
        << byte;
  }
}

// RFC 6265 5.3: a Domain that the host lies within, or that is the host itself, makes a domain
// cookie for that name and all names below it; host-only only without one.
TEST(CookieStore, ADomainThatFitsMakesADomainCookie) {
  struct Case {
    const char* name;
    std::string set_cookie;
    std::string from;
    std::vector<std::pair<std::string, bool>> sent_to;
  };
  const std::string host = "https://export.test/x";
  const std::string www = "https://www.export.test/x";
  const std::string deeper = "https://a.www.export.test/x";
  const std::vector<Case> cases = {
      {"Domain equal to the host", "a=1; Domain=export.test", host,
       {{host, true}, {www, true}, {deeper, true}, {"https://export.test.other/x", false},
        {"https://xexport.test/x", false}}},
      {"in upper case", "a=1; DOMAIN=EXPORT.Test", host, {{host, true}, {www, true}}},
      {"with a leading dot", "a=1; Domain=.export.test", host, {{host, true}, {www, true}}},
      {"a parent of the host", "a=1; domain=export.test", www,
       {{host, true}, {www, true}, {deeper, true}, {"https://other.test/x", false}}},
      {"the host itself below the domain", "a=1; Domain=www.export.test", www,
       {{host, false}, {www, true}, {deeper, true}}},
      {"no Domain: host-only", "a=1", host, {{host, true}, {www, false}}},
      {"an empty Domain is ignored", "a=1; Domain=", host, {{host, true}, {www, false}}},
      {"an empty Domain leaves the last one that was given",
       "a=1; Domain=export.test; Domain=", www, {{host, true}, {www, true}}},
      {"the last Domain counts", "a=1; Domain=other.test; Domain=export.test", www,
       {{host, true}, {www, true}}},
      {"a Domain of only a dot is none", "a=1; Domain=.", host, {{host, true}, {www, false}}},
      {"a Domain below the host is refused", "a=1; Domain=a.www.export.test", www,
       {{www, false}, {deeper, false}}},
      {"two leading dots are refused", "a=1; Domain=..export.test", www, {{www, false}}},
      {"a trailing dot is refused", "a=1; Domain=export.test.", www, {{www, false}}},
      {"a bare top-level name is refused", "a=1; Domain=test", www,
       {{www, false}, {host, false}}},
      {"a one-label host's own name: host-only", "a=1; Domain=LocalHost",
       "https://localhost:8443/x",
       {{"https://localhost/x", true}, {"https://www.localhost/x", false}}},
      {"an address's own: host-only", "a=1; Domain=127.0.0.1", "https://127.0.0.1/x",
       {{"https://127.0.0.1/y", true}, {"https://www.127.0.0.1/y", false}}},
  };
  for (const Case& c : cases) {
    for (const auto& [request, sent] : c.sent_to) {
      EXPECT_EQ(HeaderAfter({{c.set_cookie + "; Path=/", c.from}}, request), sent ? "a=1" : "")
          << c.name << ", to " << request;
    }
  }
  // A domain cookie of the host's own name replaces its host-only one of the same name and path.
  const std::vector<Step> both = {{"a=1; Path=/", host}, {"a=2; Path=/; Domain=export.test", host}};
  EXPECT_EQ(HeaderAfter(both, host), "a=2");
  EXPECT_EQ(HeaderAfter(both, www), "a=2");
}

// RFC 6265 6.1 bounds: per cookie, per domain, and the whole store within one Cookie value that
// both transports send. What does not fit is not stored; the rest goes on as before.
TEST(CookieStore, StoresWhatFitsItsBoundsAndNothingMore) {
  const std::string site = "https://docs.example.com/";
  const auto sized = [](std::string name, std::size_t pair_bytes) {
    return name + "=" + std::string(pair_bytes - name.size() - 1, 'v');
  };
  {
    SCOPED_TRACE("per cookie: name and value within kMaxCookieBytes");
    const std::string biggest =
        "n=" + std::string(CookieStore::kMaxCookieBytes - 1, 'v');  // name and value: 4096
    const std::string too_big = "n=" + std::string(CookieStore::kMaxCookieBytes, 'v');
    EXPECT_EQ(HeaderAfter({{biggest + "; Path=/", site}}, site), biggest);
    EXPECT_EQ(HeaderAfter({{too_big, site}, {"b=2", site}}, site), "b=2");
    const std::string long_name = std::string(CookieStore::kMaxCookieBytes + 1, 'n') + "=";
    EXPECT_EQ(HeaderAfter({{long_name, site}}, site), "");
    // A replacement that does not fit takes the old value away with it.
    EXPECT_EQ(HeaderAfter({{"n=old", site}, {"b=2", site}, {too_big, site}}, site), "b=2");
  }
  {
    SCOPED_TRACE("per domain: kMaxCookiesPerDomain");
    std::vector<Step> steps;
    std::string expected;
    for (std::size_t i = 0; i < CookieStore::kMaxCookiesPerDomain + 5; ++i) {
      const std::string pair = "c" + std::to_string(i) + "=1";
      steps.push_back({pair + "; Path=/; Domain=example.com", site});
      if (i < CookieStore::kMaxCookiesPerDomain) {
        expected = expected.empty() ? pair : pair + "; " + expected;
      }
    }
    EXPECT_EQ(HeaderAfter(steps, "https://example.com/"), expected);
    // The domain is full, but a cookie of another domain, a replacement, and a cookie after
    // one has gone still fit.
    steps.push_back({"host=1; Path=/", site});
    steps.push_back({"c7=2; Path=/; Domain=example.com", site});
    steps.push_back({"c9=; Path=/; Domain=example.com; Max-Age=0", site});
    steps.push_back({"late=1; Path=/; Domain=example.com", site});
    const std::string header = HeaderAfter(steps, site);
    EXPECT_TRUE(header.starts_with("late=1; host=1; ")) << header;
    EXPECT_NE(header.find("; c7=2; "), std::string::npos) << header;
    EXPECT_EQ(header.find("c9="), std::string::npos) << header;
    EXPECT_EQ(header.find("c50="), std::string::npos) << header;
  }
  {
    SCOPED_TRACE("in all: every pair within one Cookie value of kMaxHeaderBytes");
    // Two cookies of two hosts that fill the value exactly; one byte more does not fit.
    const std::size_t half = (CookieStore::kMaxHeaderBytes - 2) / 2;
    const std::string first = sized("a", half);
    const std::string second = sized("b", CookieStore::kMaxHeaderBytes - 2 - half);
    const std::string other = "https://other.example.com/";
    EXPECT_EQ(HeaderAfter({{first + "; Domain=example.com", site}, {second, site}}, site),
              second + "; " + first);
    const std::string one_more = sized("b", CookieStore::kMaxHeaderBytes - 1 - half);
    EXPECT_EQ(HeaderAfter({{first + "; Domain=example.com", site}, {one_more, other}}, other),
              first);
    // Once the first goes, there is room again.
    EXPECT_EQ(HeaderAfter({{first + "; Domain=example.com", site},
                           {one_more, other},
                           {"a=; Domain=example.com; Max-Age=0", site},
                           {one_more, other}},
                          other),
              one_more);
  }
}

// However many cookies arrive, the store never gives a Cookie value longer than its bound, and
// every cookie that arrived while there was room for it is sent.
TEST(CookieStore, NoCookieValueEverPassesTheBound) {
  CookieStore store;
  const std::string site = "https://a.docs.example.com/";
  std::size_t sent = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string pair =
        "n" + std::to_string(i) + "=" + std::string(static_cast<std::size_t>(i % 700), 'v');
    const std::string before = store.HeaderFor(site, kNow);
    const char* const domains[] = {"; Domain=example.com", "; Domain=docs.example.com", ""};
    store.Take(pair + "; Path=/" + domains[i % 3], site, kNow);
    const std::string after = store.HeaderFor(site, kNow);
    ASSERT_LE(after.size(), CookieStore::kMaxHeaderBytes);
    const std::string with_it = before.empty() ? pair : pair + "; " + before;
    const bool room = with_it.size() <= CookieStore::kMaxHeaderBytes;
    EXPECT_EQ(after, room ? with_it : before) << i;
    if (room) ++sent;
  }
  EXPECT_GT(sent, 10u);
}

TEST(CookieStore, ReadsCookieDatesAsBrowsersDo) {
  struct Case {
    const char* text;
    bool read;
    long long seconds;  // since 1970
  };
  const Case cases[] = {
      {"Tue, 15 Dec 2026 12:00:00 GMT", true, 1797336000},
      {"Tuesday, 15-Dec-26 12:00:00 GMT", true, 1797336000},
      {"Tue Dec 15 12:00:00 2026", true, 1797336000},
      {"15 dec 2026 12:00:00", true, 1797336000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sat, 29 Feb 2020 23:59:59 GMT", true, 1583020799},
      {"Fri, 01 Jan 99 00:00:00 GMT", true, 915148800},
      // The whole range the syntax allows, beyond what a clock of nanoseconds holds.
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
      {"Sat, 12 Apr 2262 00:00:00 GMT", true, 9223372800},
      {"Mon, 01 Jan 1601 00:00:00 GMT", true, -11644473600},
      {"Tue, 21 Sep 1677 00:12:43 GMT", true, -9223372037},
      {"Mon, 31 Dec 1600 23:59:59 GMT", false, 0},  // before 1601
      {"Sat, 01 Jan 10000 00:00:00 GMT", false, 0},  // five digits are no year
      {"Wed, 31 Apr 2026 00:00:00 GMT", false, 0},  // no such day
      {"Sun, 29 Feb 2026 00:00:00 GMT", false, 0},
      {"Tue, 15 Dec 2026 24:00:00 GMT", false, 0},
      {"Tue, 15 Dec 2026", false, 0},  // no time
      {"Tue, 15 Foo 2026 12:00:00 GMT", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    CookieStore::Seconds time;
    const bool read = ParseCookieDate(c.text, time);
    EXPECT_EQ(read, c.read) << c.text;
    if (read && c.read) {
      EXPECT_EQ(time.time_since_epoch().count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace dbrefresh
