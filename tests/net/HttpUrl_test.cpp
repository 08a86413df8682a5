// The URL rules of the client. Nothing here touches the network.
#include "net/HttpUrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "net/HttpErrors.h"
#include "tests/net/CurlUrlReference.h"
#include "tests/support/ExpectFailure.h"

namespace dbrefresh {
namespace {

using dbrefresh::test::ExpectFailure;

// Checks how request URLs are prepared and redirect targets resolved, first with short
// hand-written tests, then against libcurl as a reference. Result turns a returned URL or a thrown
// failure into one string, so that acceptance and refusal are compared by plain equality. The
// table kUrlCases is run twice, by the client's functions and by their libcurl counterparts, with
// a separate column for rows where the two differ. The random tests build URLs and Locations from
// weighted tables through one seeded Pieces object, which the helpers pass along by reference and
// advance with each draw. Changing a table or a draw therefore changes the URLs that follow.
TEST(ThrowInvalidUrl, QuotesTheUrl) {
  ExpectFailure([] { ThrowInvalidUrl("file:///etc/passwd"); }, "ENetURIException",
                "URL が無効です: \"file:///etc/passwd\"");
}

// EscapeUrl works on relative references as well as on full URLs, and neither trims nor refuses
// anything here. Bytes that are already legal come back unchanged, so an export URL survives the
// call as it is.
TEST(EscapeUrl, EscapesPathAndQueryOnly) {
  EXPECT_EQ(EscapeUrl("https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1"),
            "https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1");
  // Escaping goes byte by byte: the two UTF-8 bytes C3 A9 of one letter become "%C3%A9", and the
  // trailing tab becomes "%09" instead of being trimmed.
  EXPECT_EQ(EscapeUrl("https://h/a b/\xC3\xA9?q=x y\t"), "https://h/a%20b/%C3%A9?q=x%20y%09");
  // A "%" is kept only when two hex digits follow. "%41" passes, while "%zz" and the cut-off "%4"
  // get their "%" escaped to "%25", giving "%25zz" and "%254". This keeps existing escapes from
  // being escaped a second time.
  EXPECT_EQ(EscapeUrl("https://h/%41%zz%4"), "https://h/%41%25zz%254");
  EXPECT_EQ(EscapeUrl("https://h/\"<>\\^`{|}"), "https://h/%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(EscapeUrl("../a b"), "../a%20b");
  // What follows a leading "//" is a host and port, so its ":" stays and escaping starts with the
  // path.
  EXPECT_EQ(EscapeUrl("//other:1/a b"), "//other:1/a%20b");
}

TEST(PrepareRequestUrl, KeepsTheExportUrlAsFormed) {
  const std::string url =
      "https://docs.google.com/spreadsheets/d/1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq/"
      "export?format=csv&id=1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq&gid=330495422";
  EXPECT_EQ(PrepareRequestUrl(url), url);
  // Blanks are stripped from both ends before parsing, form feed included; the result must equal
  // the URL without them, byte for byte.
  EXPECT_EQ(PrepareRequestUrl(" \t\r\n" + url + "\f "), url);
  EXPECT_EQ(PrepareRequestUrl("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x");
  EXPECT_EQ(PrepareRequestUrl("HTTPS://Example.COM/x"), "https://Example.COM/x");
}

TEST(PrepareRequestUrl, DropsCredentials) {
  EXPECT_EQ(PrepareRequestUrl("https://user:secret@h/x"), "https://h/x");
}

// The message quotes the argument as given, not a trimmed copy: the input of three spaces is
// quoted with its three spaces. The list covers a missing scheme, wrong slashes, an empty host, a
// port that is no number or is above 65535, and schemes other than http and https. Note that
// "https:/h/x" is refused here, although a redirect with one slash after the scheme is accepted
// (see kUrlCases).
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
  // The base has a port of its own, two directories, a last segment and a query, so the results
  // show which of these a reference inherits.
  const std::string base = "https://h:8443/a/b/c?x=1";
  EXPECT_EQ(ResolveRedirectUrl(base, "https://other/y"), "https://other/y");
  // The scheme comes from the base, but the port does not: 8443 belongs to the host that was
  // replaced.
  EXPECT_EQ(ResolveRedirectUrl(base, "//other/y"), "https://other/y");
  EXPECT_EQ(ResolveRedirectUrl(base, "/root?q"), "https://h:8443/root?q");
  // The last segment "c" and the query of the base are dropped before the reference is joined:
  // "/a/b/" plus "d".
  EXPECT_EQ(ResolveRedirectUrl(base, "d"), "https://h:8443/a/b/d");
  EXPECT_EQ(ResolveRedirectUrl(base, "./d/./e"), "https://h:8443/a/b/d/e");
  EXPECT_EQ(ResolveRedirectUrl(base, "../d"), "https://h:8443/a/d");
  // The joined path is "/a/b/../../../../d". Two ".." use up "b" and "a"; the other two find
  // nothing left to remove and are discarded, so the path stays under the root.
  EXPECT_EQ(ResolveRedirectUrl(base, "../../../../d"), "https://h:8443/d");
  // A reference that is just a query keeps the whole base path, "c" included, and replaces "x=1".
  EXPECT_EQ(ResolveRedirectUrl(base, "?y=2"), "https://h:8443/a/b/c?y=2");
  EXPECT_EQ(ResolveRedirectUrl(base, "d e"), "https://h:8443/a/b/d%20e");
  EXPECT_EQ(ResolveRedirectUrl(base, "http://h/plain"), "http://h/plain");
  EXPECT_EQ(ResolveRedirectUrl(base, "https://u:p@other/y"), "https://other/y");
}

// Resolution may succeed for these schemes, yet the result is refused. The quoted text equals the
// Location here because these URLs are already in their normal form; the table has cases where the
// two differ.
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

// The URL rules held to libcurl's URL API, which the client stood on before it had its own:
// a table of cases with their results written out, each also asked of libcurl, and URLs and
// Locations made at random from the pieces that a request URL or a redirect may hold.
namespace dbrefresh {
namespace {

using dbrefresh::test::CurlPrepareRequestUrl;
using dbrefresh::test::CurlResolveRedirectUrl;

// The URL, or "class: message" of the failure.
std::string Result(const std::function<std::string()>& action) {
  // Failures outside the Exception hierarchy are not caught, so they end the test instead of
  // passing for a refusal.
  try {
    return action();
  } catch (const Exception& failure) {
    // Class and message are joined so that a comparison fails if either one differs.
    return std::string(failure.ClassName()) + ": " + failure.Message();
  }
}

// Must produce the same text as Result does for a thrown ENetURIException, separator included, as
// the two strings are compared directly.
std::string Refusal(std::string_view url) {
  return "ENetURIException: URL が無効です: \"" + std::string(url) + "\"";
}

// One row serves both table tests. The members are views that own nothing, so a row may refer only
// to storage that outlives the table, such as literals and the constants below. Because an empty
// base selects PrepareRequestUrl, a redirect from an empty base cannot be written as a row;
// likewise an empty `curl` means "same as expected", not an empty result.
struct UrlCase {
  std::string_view base;  // empty: PrepareRequestUrl(input), else ResolveRedirectUrl
  std::string_view input;
  std::string_view expected;  // the URL, or "!" and the URL that the refusal quotes
  std::string_view curl{};    // libcurl's result where it is not `expected`, in the same form
};

std::string Expected(std::string_view expected) {
  return expected.starts_with('!') ? Refusal(expected.substr(1)) : std::string(expected);
}

// Shared by the redirect rows and by the random bases; the expected results of those rows spell
// out its parts, so a change here means rewriting them.
constexpr std::string_view kBase = "https://h:8443/a/b/c?x=1";
constexpr std::string_view kExport =
    "https://docs.google.com/spreadsheets/d/1cACAib-_9/export?format=csv&id=1cACAib-_9&gid=0";

const UrlCase kUrlCases[] = {
    // The request URL of the tool, and what may be written around and inside it.
    {"", kExport, kExport},
    {"", "https://127.0.0.1:28443/spreadsheets/d/X/export?format=csv&id=X&gid=7",
     "https://127.0.0.1:28443/spreadsheets/d/X/export?format=csv&id=X&gid=7"},
    {"", "\f https://h/x \r\n", "https://h/x"},
    {"", "https://h", "https://h/"},
    {"", "https://h?q", "https://h/?q"},
    {"", "https://h#f", "https://h/#f"},
    {"", "https://h/x?", "https://h/x"},
    {"", "https://h/x#", "https://h/x"},
    {"", "https://h/x?q#f", "https://h/x?q#f"},
    // Scheme in lower case, host as written.
    {"", "HtTpS://Docs.Google.COM/X", "https://Docs.Google.COM/X"},
    // Escapes: spaces, bytes beyond ASCII, a bare "%", delimiters; escapes kept as written.
    {"", "https://h/a b/\xC3\xA9?q=x y#f g", "https://h/a%20b/%C3%A9?q=x%20y#f%20g"},
    {"", "https://h/%zz%4/%7e%7E\\", "https://h/%25zz%254/%7e%7E%5C"},
    // Dot segments, also beyond the root; never in the query or fragment, never escaped ones.
    {"", "https://h/a/./b/../c", "https://h/a/c"},
    {"", "https://h/../../x", "https://h/x"},
    {"", "https://h/a/..", "https://h/"},
    {"", "https://h/a/.", "https://h/a/"},
    {"", "https://h/a/..?q", "https://h/?q"},
    {"", "https://h/a?b/../c#d/../e", "https://h/a?b/../c#d/../e"},
    {"", "https://h/a/%2e%2E/b", "https://h/a/%2e%2E/b"},
    // Credentials never go out.
    {"", "https://user:secret@h/x", "https://h/x"},
    {"", "https://u@h/x", "https://h/x"},
    {"", "https://:p@h/x", "https://h/x"},
    {"", "https://@h/x", "https://h/x"},
    {"", "https://u;o:p:q@h/x", "https://h/x"},
    {"", "https://a@b@h/x", "!https://a@b@h/x"},
    {"", "https://u x@h/x", "!https://u x@h/x"},
    {"", "https://u:p@/x", "!https://u:p@/x"},
    // Ports: leading zeros dropped, a lone ":" ignored, anything but 0-65535 refused.
    {"", "https://h:443/x", "https://h:443/x"},
    {"", "https://h:00080/x", "https://h:80/x"},
    {"", "https://h:0/x", "https://h:0/x"},
    {"", "https://h:65535/x", "https://h:65535/x"},
    {"", "https://h:/x", "https://h/x"},
    {"", "https://h:65536/x", "!https://h:65536/x"},
    {"", "https://h:+1/x", "!https://h:+1/x"},
    {"", "https://h:1a/x", "!https://h:1a/x"},
    {"", "https://h:80:90/x", "!https://h:80:90/x"},
    // IPv6 literals: the short form when it is shorter, a zone after "%25".
    {"", "https://[::1]:8443/x", "https://[::1]:8443/x"},
    {"", "https://[0:0:0:0:0:0:0:1]/x", "https://[::1]/x"},
    {"", "https://[1:0:0:4:0:0:0:8]/x", "https://[1:0:0:4::8]/x"},
    {"", "https://[0:0:0:0:0:ffff:1.2.3.4]/x", "https://[::ffff:1.2.3.4]/x"},
    {"", "https://[::FFFF:1.2.3.4]/x", "https://[::FFFF:1.2.3.4]/x"},
    {"", "https://[fe80::1%eth0]/x", "https://[fe80::1%25eth0]/x"},
    {"", "https://[fe80:0::1%25eth0]:1/x", "https://[fe80::1%25eth0]:1/x"},
    {"", "https://[::1]:/x", "https://[::1]/x"},
    {"", "https://[::1/x", "!https://[::1/x"},
    {"", "https://[::1]x/x", "!https://[::1]x/x"},
    {"", "https://[]/x", "!https://[]/x"},
    {"", "https://[::g]/x", "!https://[::g]/x"},
    {"", "https://[1::2::3]/x", "!https://[1::2::3]/x"},
    {"", "https://[::1.2.3.04]/x", "!https://[::1.2.3.04]/x"},
    {"", "https://[fe80::1%25abcdefghijklmnop]/x", "!https://[fe80::1%25abcdefghijklmnop]/x"},
    {"", "https://::1/x", "!https://::1/x"},
    // Hosts of numbers as four decimal numbers; escapes in host names decoded.
    {"", "https://127.1/x", "https://127.0.0.1/x"},
    {"", "https://0x7f.0.0.1/x", "https://127.0.0.1/x"},
    {"", "https://2130706433/x", "https://127.0.0.1/x"},
    {"", "https://256.1.1.1/x", "https://256.1.1.1/x"},
    {"", "https://h%41/x", "https://hA/x"},
    {"", "https://h%zz/x", "https://h%25zz/x"},
    {"", "https://h\xC3\xA9/x", "https://h\xC3\xA9/x"},
    {"", "https://h%2Fx/y", "!https://h%2Fx/y"},
    {"", "https://h%00/y", "!https://h%00/y"},
    {"", "https://h!/y", "!https://h!/y"},
    {"", "https://h x/y", "!https://h x/y"},
    {"", "https://h\\x/y", "!https://h\\x/y"},
    {"", "https://h\x01/y", "!https://h\\x01/y"},
    // libcurl reads only up to a NUL byte and took "h" for the host.
    {"", std::string_view("https://h\0evil/x", 16), "!https://h\\x00evil/x", "https://h/"},
    // What is not an http URL.
    {"", "https:/h/x", "!https:/h/x"},
    {"", "https:///h/x", "!https:///h/x"},
    {"", "https://", "!https://"},
    {"", "ftp://h/x", "!ftp://h/x"},

    // Redirects: absolute, scheme-relative, absolute-path, relative-path.
    {kBase, "https://other/y", "https://other/y"},
    {kBase, "HTTP://Other:80/Y", "http://Other:80/Y"},
    {kBase, "https://u:p@other/y", "https://other/y"},
    {kBase, "//other", "https://other/"},
    {kBase, "//u:p@other:1/x?q#f", "https://other:1/x?q#f"},
    {kBase, "//[::1]:9/x", "https://[::1]:9/x"},
    {kBase, "/root?q", "https://h:8443/root?q"},
    {kBase, "/a/../../b", "https://h:8443/b"},
    {kBase, "/..?q", "https://h:8443/?q"},
    {kBase, "d", "https://h:8443/a/b/d"},
    {kBase, "d/./e/../f", "https://h:8443/a/b/d/f"},
    {kBase, "./../d", "https://h:8443/a/d"},
    {kBase, "../..", "https://h:8443/"},
    {kBase, "../../../../d", "https://h:8443/d"},
    {kBase, ".//d", "https://h:8443/a/b/d"},
    {kBase, ":x", "https://h:8443/a/b/:x"},
    {kBase, "d e?f g#h i", "https://h:8443/a/b/d%20e?f%20g#h%20i"},
    {kBase, "\xC3\xA9", "https://h:8443/a/b/%C3%A9"},
    {kBase, "\\\\evil\\x", "https://h:8443/a/b/%5C%5Cevil%5Cx"},
    {kBase, "?y", "https://h:8443/a/b/c?y"},
    {kBase, "?", "https://h:8443/a/b/c"},
    {"https://h/a/b", "c", "https://h/a/c"},
    {"https://h", "c", "https://h/c"},
    {"https://h/a/b?x=1#f", "?y", "https://h/a/b?y"},
    {"https://[::1]:8443/a/", "b", "https://[::1]:8443/a/b"},
    {"https://u:p@h/a/b", "c", "https://h/a/c"},
    // libcurl takes the fragment for part of the path and drops the last segment: kept so.
    {kBase, "#f", "https://h:8443/a/b/#f"},
    {kBase, "?y#f", "https://h:8443/a/b/c?y#f"},
    {kBase, "", "https://h:8443/a/b/"},
    {kBase, "\f", "https://h:8443/a/b/"},
    {kBase, "../?q", "https://h:8443/a?q"},
    {"https://h/a/b#frag/x", "c", "https://h/a/b#frag/c"},
    {"https://h/a/b#frag", "?y", "https://h/a/b#frag?y"},
    // libcurl wrote the "%" of a host name twice over on a redirect.
    {kBase, "https://h%zz/y", "https://h%25zz/y", "https://h%2525zz/y"},
    {"https://h%25zz/a", "b", "https://h%25zz/b", "https://h%2525zz/b"},
    // Lenient about slashes after the scheme, as browsers are.
    {kBase, "https:/other/y", "https://other/y"},
    {kBase, "https:///other/y", "https://other/y"},
    {kBase, "https:////other/y", "!https:////other/y"},
    {kBase, "https:other/y", "!https:other/y"},
    // Refused, quoting the Location.
    {kBase, "//", "!//"},
    {kBase, "//other:abc/x", "!//other:abc/x"},
    {kBase, "https://:80/", "!https://:80/"},
    {kBase, "https://u@/", "!https://u@/"},
    {kBase, "https:", "!https:"},
    {kBase, "a:", "!a:"},
    {kBase, "javascript:alert(1)", "!javascript:alert(1)"},
    {kBase, "mailto:a@b", "!mailto:a@b"},
    {kBase, "file://", "!file://"},
    {kBase, "file://x/y", "!file://x/y"},
    {kBase, "file:///c:/x", "!file:///c:/x"},
    {"not a url", "c", "!c"},
    {"https://h:abc/a", "c", "!c"},
    // Refused, quoting the resolved URL of another scheme.
    {kBase, "FTP://u:p@h:021/x/../y?q#f", "!ftp://u:p@h:21/y?q#f"},
    {kBase, "gopher://h", "!gopher://h/"},
    {kBase, "1HTTP://h/x", "!1http://h/x"},
    {kBase, "imap://u;o:p@h/x", "!imap://u:p;o@h/x"},
    {kBase, "imap://u;@h/x", "!imap://u@h/x"},
    {kBase, "file://LOCALHOST/etc/passwd", "!file:///etc/passwd"},
    {kBase, "file:/etc/passwd?q#f", "!file:///etc/passwd#f"},
    // libcurl quoted a "file:" URL without a path as "file://(nil)".
    {kBase, "file:///", "!file:///", "!file://(nil)"},
    // Not a scheme: longer than 40 characters.
    {kBase, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h",
     "https://h:8443/a/b/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h"},
    {kBase, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h",
     "!aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/"},
};

// Writes the row as the call it stands for, choosing by the same test on `base` as the two table
// tests, so that a failure names the function that ran.
std::string CaseName(const UrlCase& c) {
  return c.base.empty() ? "PrepareRequestUrl(\"" + std::string(c.input) + "\")"
                        : "ResolveRedirectUrl(\"" + std::string(c.base) + "\", \"" +
                              std::string(c.input) + "\")";
}

// EXPECT_EQ does not stop the loop, so one run reports all rows that fail.
TEST(UrlTable, GivesTheResultsWrittenOut) {
  for (const UrlCase& c : kUrlCases) {
    const std::string actual = Result([&] {
      return c.base.empty() ? PrepareRequestUrl(c.input) : ResolveRedirectUrl(c.base, c.input);
    });
    EXPECT_EQ(actual, Expected(c.expected)) << CaseName(c);
  }
}

// Guards the table itself: an expected value that was written down wrongly shows up here even if
// the client's code agrees with it.
TEST(UrlTable, LibcurlGivesTheSameSaveWhereMarked) {
  for (const UrlCase& c : kUrlCases) {
    const std::string actual = Result([&] {
      return c.base.empty() ? CurlPrepareRequestUrl(c.input)
                            : CurlResolveRedirectUrl(c.base, c.input);
    });
    EXPECT_EQ(actual, Expected(c.curl.empty() ? c.expected : c.curl)) << CaseName(c);
  }
}

// A fixed generator, so that every run and every standard library makes the same URLs.
class Pieces {
 public:
  // The same seed gives the same sequence of draws, so a failing case comes back on the next run.
  explicit Pieces(uint64_t seed) : state_(seed) {}

  // Returns a number from 0 to n - 1 and advances the state by one step. n must not be zero, as it
  // is the divisor.
  size_t Below(size_t n) {
    // The arithmetic is meant to wrap at 64 bits, which is well defined for an unsigned type.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so they are shifted out. The 31
    // bits that remain are far more than the small table sizes need, and the modulo favours no
    // entry noticeably.
    return static_cast<size_t>((state_ >> 33) % n);
  }
  // True with a chance of one in n, at the cost of one draw.
  bool OneIn(size_t n) { return Below(n) == 0; }
  // N is deduced from the array, so the index stays in range when a table grows or shrinks.
  // Entries are equally likely, which makes repeating an entry the way to give it more weight.
  template <size_t N>
  std::string_view Pick(const std::string_view (&choices)[N]) {
    return choices[Below(N)];
  }
  // The first choice three times in four, else any.
  template <size_t N>
  std::string_view Mostly(const std::string_view (&choices)[N]) {
    // The second draw happens only in the one case in four. Repeats add to the first choice's
    // share: "https" fills 3 of the 12 places in kSchemes, so it comes up with a chance of 3/4 +
    // 1/4 * 3/12, or 13/16.
    return OneIn(4) ? Pick(choices) : choices[0];
  }

 private:
  // The whole state of the generator. Helpers take Pieces by reference because a copy would hand
  // out the same draws again.
  uint64_t state_;
};

constexpr std::string_view kBlanks[] = {"", "", "", "", " ", "\t", "\r\n", "\f"};
// Used with Mostly, so the first entry has to be one that leads to an accepted URL; the same holds
// for the separators, logins and ports below. With a refused form in first place, nearly all URLs
// would be refused and the tests' lower bound on accepted ones would fail.
constexpr std::string_view kSchemes[] = {"https", "https", "https", "http",   "http", "HTTPS",
                                         "HtTp",  "ftp",   "file",  "gopher", "imap", "h1+x.y-z"};
constexpr std::string_view kSeparators[] = {"://", "://",  "://",   "://", "://", "://",
                                            ":/",  ":///", ":////", ":",   ""};
constexpr std::string_view kLogins[] = {"",       "",      "",     "",       "u@",    "u:p@",
                                        ":p@",    "@",     "u:@",  "a@b@",   "u x@",  "u;o@",
                                        "u;o:p@", "u:p;@", "%40@", "u\x01@", "u:p:q@"};
// Host names; those with a "%" that stays one are kept apart (see kPercentHosts).
constexpr std::string_view kHosts[] = {"h",
                                       "h",
                                       "docs.google.com",
                                       "Example.COM",
                                       "127.0.0.1",
                                       "127.1",
                                       "0x7f.0.0.1",
                                       "0177.0.0.01",
                                       "2130706433",
                                       "4294967296",
                                       "256.1.1.1",
                                       "1.2.3.4.",
                                       "1.2.3",
                                       "09",
                                       "0x",
                                       "[::1]",
                                       "[0:0:0:0:0:0:0:1]",
                                       "[::FFFF:1.2.3.4]",
                                       "[::ffff:0:1.2.3.4]",
                                       "[0:0:0:0:0:0:1.2.3.4]",
                                       "[1:0:0:4:0:0:7:8]",
                                       "[1:2:3:4:5:6:7:8]",
                                       "[1:2:3:4:5:6:7::]",
                                       "[::]",
                                       "[0::ABCD]",
                                       "[fe80::1%25eth0]",
                                       "[fe80::1%eth0]",
                                       "[fe80::1%25]",
                                       "[fe80::1%]",
                                       "[fe80::1%25abcdefghijklmnop]",
                                       "[::00001]",
                                       "[1::2::3]",
                                       "[::1.2.3.04]",
                                       "[:1::2]",
                                       "[::g]",
                                       "[::1",
                                       "[]",
                                       "[v1.x]",
                                       "",
                                       "h%41",
                                       "h%2e%41",
                                       "%5B%3A%3A1%5D",
                                       "h%2F",
                                       "h%00",
                                       "h%20",
                                       "h%7F",
                                       "h!",
                                       "h(",
                                       "h|~_-.",
                                       "h x",
                                       "h\xC3\xA9",
                                       "h\\x",
                                       "h\x7F",
                                       "h\t"};
// After decoding, these names still hold a "%": "h%25" stands for "h%" and "h%2525" for "h%25".
// Authority draws from them only when its caller asks for it, which the request test does and the
// redirect test does not.
constexpr std::string_view kPercentHosts[] = {"h%zz", "h%", "h%25", "h%2525"};
// The last entry is above the largest 64-bit number, so a parser that added up digits without a
// limit would wrap around instead of refusing it.
constexpr std::string_view kPorts[] = {"",
                                       "",
                                       "",
                                       "",
                                       ":443",
                                       ":8443",
                                       ":00080",
                                       ":0",
                                       ":65535",
                                       ":65536",
                                       ":",
                                       ":abc",
                                       ":1a",
                                       ":-1",
                                       ": 1",
                                       ":80:90",
                                       ":99999999999999999999"};
// "." and ".." appear twice to make dot removal frequent. The empty segment produces double and
// trailing slashes, and ":x" and "c:" put a colon where a relative path might be taken for a
// scheme.
constexpr std::string_view kSegments[] = {
    "",   "a",          "b",      ".",   "..",       ".",   "..",  "%2e", "...", "spreadsheets",
    "d",  "1cACAib-_9", "export", "a b", "\xC3\xA9", "%41", "%zz", "%",   "\\",  "\"<>^`{|}",
    ":x", "@",          "c:",     "\x01"};
// "?/a#" ends in a "#", so a fragment picked after it gives two in a row, as in "?/a##f".
constexpr std::string_view kQueries[] = {
    "",     "",        "",          "?",    "?q", "?format=csv&id=1cACAib-_9&gid=0",
    "?a b", "?x/../y", "?\xC3\xA9", "?%zz", "??", "?/a#"};
constexpr std::string_view kFragments[] = {"",     "",        "",   "",    "#", "#f",
                                           "#a b", "#x/../y", "#%", "#?q", "##"};

// Joins zero to five segments, so the path may be empty. An empty last segment leaves a trailing
// slash: "a" and "" give "/a/".
std::string Path(Pieces& pieces) {
  std::string path;
  const size_t segments = pieces.Below(6);
  for (size_t i = 0; i < segments; ++i) {
    // The first slash is left out one time in eight. In a full URL the segment then runs into what
    // stands before it: host "h" and segment "d" become host "hd", and ":8443" becomes the invalid
    // port ":8443d".
    if (i > 0 || !pieces.OneIn(8)) path += '/';
    path += pieces.Pick(kSegments);
  }
  return path;
}

// Puts together login, host and port, of which the login and port are usually empty. The parts are
// not checked against one another, so refused combinations are expected.
std::string Authority(Pieces& pieces, bool percent_hosts) {
  std::string authority(pieces.Mostly(kLogins));
  // With percent_hosts false the test stops before OneIn, so no draw is spent on it.
  if (percent_hosts && pieces.OneIn(10)) {
    authority += pieces.Pick(kPercentHosts);
  } else {
    // Half of the time the plain host "h" is used, so that one bad part does not hide the handling
    // of the others behind a refusal.
    authority += pieces.OneIn(2) ? pieces.Pick(kHosts) : kHosts[0];
  }
  authority += pieces.Mostly(kPorts);
  return authority;
}

// Absolute in layout only: the separator may be wrong or empty, and the result may be no URL at
// all. Blanks are added at both ends to exercise trimming.
std::string AbsoluteUrl(Pieces& pieces, bool percent_hosts) {
  std::string url(pieces.Pick(kBlanks));
  url += pieces.Mostly(kSchemes);
  url += pieces.Mostly(kSeparators);
  url += Authority(pieces, percent_hosts);
  url += Path(pieces);
  url += pieces.Pick(kQueries);
  url += pieces.Pick(kFragments);
  url += pieces.Pick(kBlanks);
  return url;
}

// Short and misleading forms that the general pieces would seldom or never make. The ones with
// backslashes check that a backslash is not read as a slash, which would turn a path into another
// host.
constexpr std::string_view kOddLocations[] = {"",
                                              "\f",
                                              "?",
                                              "#",
                                              "?y",
                                              "#f",
                                              "?y#f",
                                              ".",
                                              "..",
                                              "./",
                                              "../",
                                              "//",
                                              "///",
                                              "/",
                                              "/.",
                                              "/..",
                                              "javascript:alert(1)",
                                              "mailto:a@b",
                                              "data:,x",
                                              "file:///etc/passwd",
                                              "file://localhost/etc/passwd",
                                              "file:/etc/passwd",
                                              "file:etc",
                                              "file://x/y",
                                              "a:",
                                              "1a:b",
                                              "https:",
                                              "https:h",
                                              "\\\\evil\\x",
                                              "/\\evil",
                                              "https:\\\\h\\x"};
constexpr std::string_view kRelativeStarts[] = {"", "", "./", "../", "../../", "./../", ".././"};

std::string Location(Pieces& pieces) {
  std::string location(pieces.Pick(kBlanks));
  // Five kinds of Location are built here; the sixth, the default, adds nothing, so what remains
  // is a blank, a query, a fragment or an empty string.
  switch (pieces.Below(6)) {
    case 0:
      location += AbsoluteUrl(pieces, false);
      break;
    case 1:
      location += "//" + Authority(pieces, false) + Path(pieces);
      break;
    case 2: {
      std::string path = Path(pieces);
      // Ensures a leading slash, turning an empty path into "/". If the first segment is empty the
      // path starts with "//", and "//a" is then read as a host, not as a path.
      location += path.starts_with('/') ? path : '/' + path;
      break;
    }
    case 3: {
      location += pieces.Pick(kRelativeStarts);
      std::string path = Path(pieces);
      // Takes away one slash to make the path relative: "/a/b" becomes "a/b". A path "//a" becomes
      // "/a", which still counts from the root unless a start such as "./" stands before it.
      if (path.starts_with('/')) path.erase(0, 1);
      location += path;
      break;
    }
    case 4:
      location += pieces.Pick(kOddLocations);
      break;
    default:
      break;
  }
  // Applies to the absolute and odd forms too. These may already have a query, a fragment or a
  // trailing blank, so a Location can hold two "?" or a blank in its middle.
  location += pieces.Pick(kQueries);
  location += pieces.Pick(kFragments);
  return location;
}

// Bases that each bring a difficulty of their own, such as no path, a slash inside the fragment, a
// login or an IPv6 host. They also serve when a random base is refused.
constexpr std::string_view kFixedBases[] = {kBase,
                                            kExport,
                                            "http://127.0.0.1:8080/",
                                            "https://[::1]:8443/a/",
                                            "https://h",
                                            "https://h/a/b#frag/x",
                                            "https://h/a?q#f",
                                            "https://u:p@h/a/b/"};

// Sets both the length of the random loops and the bounds on accepted results: more than 4000 and
// fewer than 16000 of 20000.
constexpr int kRandomCases = 20000;

// libcurl's result on a redirect with the one difference that is meant undone: it wrote each
// "%" of a host name as "%2525" where a single "%25" is right. The zone of an IPv6 literal
// ("[fe80::1%2525]" is zone "25") was written right.
std::string WithHostPercentOnce(std::string result) {
  const size_t start = result.find("://");
  // A refusal also quotes a URL, often with "://" in it, and must stay as it is; so the class name
  // is tested besides the separator.
  if (result.starts_with("ENetURIException") || start == std::string::npos) return result;
  // Limits the change to the authority, since "%2525" may be correct in a path or query. When no
  // delimiter follows, find_first_of gives npos, which min cuts down to the length of the string.
  const size_t end = std::min(result.find_first_of("/?#", start + 3), result.size());
  std::string authority = result.substr(start + 3, end - start - 3);
  if (authority.find('[') != std::string::npos) return result;
  // In "h%2525zz" the match is at 1; erasing two characters at 4 leaves "h%25zz". The search goes
  // on at 4, behind the "%25" just kept, so each "%" is shortened once.
  for (size_t at = authority.find("%2525"); at != std::string::npos;
       at = authority.find("%2525", at + 3)) {
    authority.erase(at + 3, 2);
  }
  // The length replaced is that of the original authority, not of the shortened one, or leftover
  // characters would remain before the path.
  return result.replace(start + 3, end - start - 3, authority);
}

TEST(RandomUrls, RequestUrlsAsLibcurlReadsThem) {
  Pieces pieces(20240611);
  int accepted = 0;
  int mismatches = 0;
  for (int i = 0; i < kRandomCases; ++i) {
    const std::string url = AbsoluteUrl(pieces, true);
    const std::string ours = Result([&] { return PrepareRequestUrl(url); });
    const std::string curls = Result([&] { return CurlPrepareRequestUrl(url); });
    // The counter goes up only when the results differ, because && skips the increment otherwise.
    // The first 20 differences are printed in full and the rest merely counted, so a broad failure
    // stays readable.
    if (ours != curls && ++mismatches <= 20) {
      ADD_FAILURE() << "PrepareRequestUrl(\"" << url << "\")\n  ours: " << ours
                    << "\n  curl: " << curls;
    }
    // A refusal is recognised by the class name in front; an accepted URL starts with its scheme
    // and cannot be mistaken for one.
    accepted += ours.starts_with("ENetURIException") ? 0 : 1;
  }
  EXPECT_EQ(mismatches, 0);
  // The pieces must make both kinds in fair numbers, or the comparison proves little.
  EXPECT_GT(accepted, kRandomCases / 5);
  EXPECT_LT(accepted, kRandomCases * 4 / 5);
}

TEST(RandomUrls, LocationsAsLibcurlResolvesThem) {
  Pieces pieces(19700101);
  int accepted = 0;
  int mismatches = 0;
  for (int i = 0; i < kRandomCases; ++i) {
    // The URL that answered is one that the client itself made.
    std::string base(pieces.Pick(kFixedBases));
    // Half of the cases try a base made at random. If PrepareRequestUrl refuses it, `made` holds
    // the failure text and the fixed base stays in use.
    if (pieces.OneIn(2)) {
      const std::string made =
          Result([&] { return PrepareRequestUrl(AbsoluteUrl(pieces, false)); });
      if (!made.starts_with("ENetURIException")) base = made;
    }
    const std::string location = Location(pieces);
    const std::string ours = Result([&] { return ResolveRedirectUrl(base, location); });
    // Only libcurl's side is adjusted; the client's result is compared as it came. Both sides get
    // the same base and Location.
    const std::string curls =
        WithHostPercentOnce(Result([&] { return CurlResolveRedirectUrl(base, location); }));
    if (ours != curls && ++mismatches <= 20) {
      ADD_FAILURE() << "ResolveRedirectUrl(\"" << base << "\", \"" << location
                    << "\")\n  ours: " << ours << "\n  curl: " << curls;
    }
    accepted += ours.starts_with("ENetURIException") ? 0 : 1;
  }
  EXPECT_EQ(mismatches, 0);
  // The same balance as for request URLs: with nearly all Locations refused, or nearly all
  // accepted, one half of the rules would go almost untested.
  EXPECT_GT(accepted, kRandomCases / 5);
  EXPECT_LT(accepted, kRandomCases * 4 / 5);
}

}  // namespace
}  // namespace dbrefresh
