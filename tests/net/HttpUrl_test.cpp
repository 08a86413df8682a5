// The URL rules of the client. Nothing here touches the network.
#include "net/HttpUrl.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "net/HttpErrors.h"
#include "tests/support/ExpectFailure.h"

namespace dbrefresh {
namespace {

using dbrefresh::test::ExpectFailure;

TEST(ThrowInvalidUrl, QuotesTheUrl) {
  ExpectFailure([] { ThrowInvalidUrl("file:///etc/passwd"); }, "ENetURIException",
                "URL が無効です: \"file:///etc/passwd\"");
}

TEST(EscapeUrl, EscapesPathAndQueryOnly) {
  EXPECT_EQ(EscapeUrl("https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1"),
            "https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1");
  EXPECT_EQ(EscapeUrl("https://h/a b/\xC3\xA9?q=x y\t"), "https://h/a%20b/%C3%A9?q=x%20y%09");
  EXPECT_EQ(EscapeUrl("https://h/%41%zz%4"), "https://h/%41%25zz%254");
  EXPECT_EQ(EscapeUrl("https://h/\"<>\\^`{|}"), "https://h/%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(EscapeUrl("../a b"), "../a%20b");
  EXPECT_EQ(EscapeUrl("//other:1/a b"), "//other:1/a%20b");
}

TEST(PrepareRequestUrl, KeepsTheExportUrlAsFormed) {
  const std::string url =
      "https://docs.google.com/spreadsheets/d/1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq/"
      "export?format=csv&id=1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq&gid=330495422";
  EXPECT_EQ(PrepareRequestUrl(url), url);
  EXPECT_EQ(PrepareRequestUrl(" \t\r\n" + url + "\f "), url);
  EXPECT_EQ(PrepareRequestUrl("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x");
  EXPECT_EQ(PrepareRequestUrl("HTTPS://Example.COM/x"), "https://Example.COM/x");
}

TEST(PrepareRequestUrl, DropsCredentials) {
  EXPECT_EQ(PrepareRequestUrl("https://user:secret@h/x"), "https://h/x");
}

TEST(PrepareRequestUrl, RefusesWhatIsNotAnHttpUrl) {
  for (const char* url :
       {"", "   ", "not a url", "docs.google.com/x", "https//h/x", "https:h/x", "https:/h/x",
        "https:///x", "https://:443/x", "https://h:abc/x", "https://h:99999/x", "ftp://h/x",
        "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b"}) {
    ExpectFailure([&] { PrepareRequestUrl(url); }, "ENetURIException",
                  std::string("URL が無効です: \"") + url + "\"");
  }
}

TEST(ResolveRedirectUrl, FollowsRfc3986) {
  const std::string base = "https://h:8443/a/b/c?x=1";
  EXPECT_EQ(ResolveRedirectUrl(base, "https://other/y"), "https://other/y");
  EXPECT_EQ(ResolveRedirectUrl(base, "//other/y"), "https://other/y");
  EXPECT_EQ(ResolveRedirectUrl(base, "/root?q"), "https://h:8443/root?q");
  EXPECT_EQ(ResolveRedirectUrl(base, "d"), "https://h:8443/a/b/d");
  EXPECT_EQ(ResolveRedirectUrl(base, "./d/./e"), "https://h:8443/a/b/d/e");
  EXPECT_EQ(ResolveRedirectUrl(base, "../d"), "https://h:8443/a/d");
  EXPECT_EQ(ResolveRedirectUrl(base, "../../../../d"), "https://h:8443/d");
  EXPECT_EQ(ResolveRedirectUrl(base, "?y=2"), "https://h:8443/a/b/c?y=2");
  EXPECT_EQ(ResolveRedirectUrl(base, "d e"), "https://h:8443/a/b/d%20e");
  EXPECT_EQ(ResolveRedirectUrl(base, "http://h/plain"), "http://h/plain");
  EXPECT_EQ(ResolveRedirectUrl(base, "https://u:p@other/y"), "https://other/y");
}

TEST(ResolveRedirectUrl, RefusesOtherSchemes) {
  const std::string base = "https://h/a";
  ExpectFailure([&] { ResolveRedirectUrl(base, "file:///etc/passwd"); }, "ENetURIException",
                "URL が無効です: \"file:///etc/passwd\"");
  ExpectFailure([&] { ResolveRedirectUrl(base, "ftp://h/x"); }, "ENetURIException",
                "URL が無効です: \"ftp://h/x\"");
  ExpectFailure([&] { ResolveRedirectUrl(base, "gopher://h/x"); }, "ENetURIException",
                "URL が無効です: \"gopher://h/x\"");
  ExpectFailure([&] { ResolveRedirectUrl(base, "javascript:alert(1)"); }, "ENetURIException",
                "URL が無効です: \"javascript:alert(1)\"");
}

}  // namespace
}  // namespace dbrefresh
