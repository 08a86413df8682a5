// The client's own cookie rules, offline: what is stored, replaced, dropped and sent back, and
// the dates of Expires.
#include "net/CookieStore.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(CookieStore, ReadsCookieDatesAsBrowsersDo) {
  struct Case {
    const char* text;
    long long seconds;  // since 1970; -1 when no date
  };
  const Case cases[] = {
      {"Tue, 15 Dec 2026 12:00:00 GMT", 1797336000},
      {"Tuesday, 15-Dec-26 12:00:00 GMT", 1797336000},
      {"Tue Dec 15 12:00:00 2026", 1797336000},
      {"15 dec 2026 12:00:00", 1797336000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 23:59:59 GMT", 1583020799},
      {"Fri, 01 Jan 99 00:00:00 GMT", 915148800},
      {"Wed, 31 Apr 2026 00:00:00 GMT", -1},  // no such day
      {"Sun, 29 Feb 2026 00:00:00 GMT", -1},
      {"Tue, 15 Dec 2026 24:00:00 GMT", -1},
      {"Tue, 15 Dec 2026", -1},  // no time
      {"Tue, 15 Foo 2026 12:00:00 GMT", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Clock::time_point time;
    const bool read = ParseCookieDate(c.text, time);
    EXPECT_EQ(read, c.seconds >= 0) << c.text;
    if (read && c.seconds >= 0) {
      EXPECT_EQ(std::chrono::duration_cast<seconds>(time.time_since_epoch()).count(), c.seconds)
          << c.text;
    }
  }
}

}  // namespace
}  // namespace dbrefresh
