// The mapping of libcurl's results to the tool's failures, and the URL rules of the client.
// Nothing here touches the network.
#include "platform/HttpErrors.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/Exception.h"
#include "platform/HttpUrl.h"
#include "tests/support/ExpectFailure.h"

namespace dbrefresh {
namespace {

using dbrefresh::test::ExpectFailure;

// HttpErrorFromCurlCode returns the number and its description together, so a caller needs no
// second lookup. Different codes may share a number: both the host and the proxy that cannot be
// resolved give 12007.
TEST(HttpErrorFromCurlCode, MapsToTheWindowsHttpServiceNumbers) {
  struct Case {
    CURLcode code;
    int number;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 12002},
      {CURLE_COULDNT_RESOLVE_HOST, 12007},
      {CURLE_COULDNT_RESOLVE_PROXY, 12007},
      {CURLE_COULDNT_CONNECT, 12029},
      {CURLE_SEND_ERROR, 12030},
      {CURLE_RECV_ERROR, 12030},
      {CURLE_GOT_NOTHING, 12030},
      {CURLE_PARTIAL_FILE, 12030},
      {CURLE_WEIRD_SERVER_REPLY, 12152},
      {CURLE_UNSUPPORTED_PROTOCOL, 12152},
      {CURLE_PEER_FAILED_VERIFICATION, 12175},
      {CURLE_SSL_CONNECT_ERROR, 12175},
      {CURLE_SSL_CACERT_BADFILE, 12175},
      {CURLE_OUT_OF_MEMORY, 12004},
  };
  for (const Case& c : cases) {
    const HttpErrorCode error = HttpErrorFromCurlCode(c.code);
    EXPECT_EQ(error.number, c.number) << "curl code " << c.code;
    EXPECT_FALSE(error.description.empty()) << "curl code " << c.code;
    // The description carried in the result must equal the one looked up by number, or the same
    // failure would read differently depending on how its text was obtained.
    EXPECT_EQ(error.description, HttpErrorDescription(error.number));
  }
  EXPECT_EQ(HttpErrorDescription(12002), "操作がタイムアウトしました");
  EXPECT_EQ(HttpErrorDescription(12007), "サーバー名またはアドレスを解決できませんでした");
  EXPECT_EQ(HttpErrorDescription(12029), "サーバーへの接続を確立できませんでした");
  // A number that no row above produces can still have a text; one without an entry gives an empty
  // description, which callers can test for.
  EXPECT_FALSE(HttpErrorDescription(12044).empty());
  EXPECT_TRUE(HttpErrorDescription(1).empty());
}

// ThrowTransferFailure takes the curl code itself here and does the mapping inside, so 12007 in
// the message shows that both halves work together.
TEST(ThrowTransferFailure, NameNotResolvedIsASendingFailure) {
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_COULDNT_RESOLVE_HOST, HttpStage::kSending, false); },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12007) "
      "サーバー名またはアドレスを解決できませんでした");
}

// The curl code decides the number and description, and the stage decides the exception class and
// opening words. Only kReadingBody leads to ENetHTTPResponseException.
TEST(ThrowTransferFailure, StagePicksClassAndMessage) {
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_COULDNT_CONNECT, HttpStage::kSending, false); },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12029) サーバーへの接続を確立できませんでした");
  ExpectFailure([] { ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, HttpStage::kSending, false); },
                "ENetHTTPClientException",
                "データの送信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, HttpStage::kReceiving, false); },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_WEIRD_SERVER_REPLY, HttpStage::kReceiving, false); },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12152) サーバーから無効な応答が返されました");
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, HttpStage::kReadingBody, false); },
      "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  // A body that ends early is reported as 12030, a connection that broke off, with the words of
  // the reading stage in front.
  ExpectFailure(
      [] { ThrowTransferFailure(CURLE_PARTIAL_FILE, HttpStage::kReadingBody, false); },
      "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
}

// The certificate check comes before the choice by stage, so sending and receiving give one and
// the same message, without a number.
TEST(ThrowTransferFailure, TlsFailuresAreCertificateFailuresAtAnyStage) {
  for (CURLcode code :
       {CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CACERT_BADFILE}) {
    for (HttpStage stage : {HttpStage::kSending, HttpStage::kReceiving}) {
      ExpectFailure([&] { ThrowTransferFailure(code, stage, false); },
                    "ENetHTTPCertificateException", "サーバー証明書が無効であるか存在しません");
    }
  }
}

// With the flag true, codes from two groups, 12175 and 12030, end in the same client certificate
// failure; 12002 keeps its usual message.
TEST(ThrowTransferFailure, RequestedClientCertificate) {
  for (CURLcode code : {CURLE_SSL_CONNECT_ERROR, CURLE_RECV_ERROR, CURLE_SEND_ERROR}) {
    ExpectFailure([&] { ThrowTransferFailure(code, HttpStage::kReceiving, true); },
                  "ENetHTTPCertificateException", "クライアントからの証明書が指定されていません");
  }
  // A time-out is a time-out, whatever the server asked for during the handshake.
  ExpectFailure([] { ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, HttpStage::kReceiving, true); },
                "ENetHTTPClientException",
                "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
}

// The URL is repeated as given between double quotes, and the refusal tests further down build
// their expected messages the same way.
TEST(ThrowInvalidUrl, QuotesTheUrl) {
  ExpectFailure([] { ThrowInvalidUrl("file:///etc/passwd"); }, "ENetURIException",
                "URL が無効です: \"file:///etc/passwd\"");
}

TEST(EscapeUrl, EscapesPathAndQueryOnly) {
  // A URL that is already well formed must pass unchanged, including the "?", "&" and "=" that
  // separate its parts.
  EXPECT_EQ(EscapeUrl("https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1"),
            "https://h/spreadsheets/d/A-b_9/export?format=csv&id=A-b_9&gid=1");
  // Escaping works byte by byte with upper-case hex digits: the two UTF-8 bytes of one accented
  // letter become %C3%A9, and a tab becomes %09.
  EXPECT_EQ(EscapeUrl("https://h/a b/\xC3\xA9?q=x y\t"), "https://h/a%20b/%C3%A9?q=x%20y%09");
  // A percent sign followed by two hex digits counts as an escape already made and stays.
  // Otherwise the sign itself is escaped, so %zz turns into %25zz and the cut-off %4 into %254.
  EXPECT_EQ(EscapeUrl("https://h/%41%zz%4"), "https://h/%41%25zz%254");
  EXPECT_EQ(EscapeUrl("https://h/\"<>\\^`{|}"), "https://h/%22%3C%3E%5C%5E%60%7B%7C%7D");
  // Relative references are accepted as they are: the dots are not resolved here, which is left to
  // ResolveRedirectUrl.
  EXPECT_EQ(EscapeUrl("../a b"), "../a%20b");
  EXPECT_EQ(EscapeUrl("//other:1/a b"), "//other:1/a%20b");
}

TEST(PrepareRequestUrl, KeepsTheExportUrlAsFormed) {
  const std::string url =
      "https://docs.google.com/spreadsheets/d/1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq/"
      "export?format=csv&id=1cACAibjhAYH1WkZLKm4s0hddgJ67sfAjJQi7IXveuJq&gid=330495422";
  EXPECT_EQ(PrepareRequestUrl(url), url);
  // White space is trimmed at both ends only, form feed included.
  EXPECT_EQ(PrepareRequestUrl(" \t\r\n" + url + "\f "), url);
  EXPECT_EQ(PrepareRequestUrl("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x");
  // The scheme is put in lower case, but the host keeps its capitals.
  EXPECT_EQ(PrepareRequestUrl("HTTPS://Example.COM/x"), "https://Example.COM/x");
}

TEST(PrepareRequestUrl, DropsCredentials) {
  EXPECT_EQ(PrepareRequestUrl("https://user:secret@h/x"), "https://h/x");
}

// The rows cover blank input, a missing scheme, too few slashes, an empty host, a port that is not
// a number or is above 65535, and schemes other than http and https. The message quotes the input
// untrimmed, so three blanks appear as three blanks.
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
  // The base has a port, nested folders and a query, so that each case below shows which of them
  // survive.
  const std::string base = "https://h:8443/a/b/c?x=1";
  EXPECT_EQ(ResolveRedirectUrl(base, "https://other/y"), "https://other/y");
  // Only the scheme is taken from the base; the port 8443 belongs to the old host and goes with
  // it.
  EXPECT_EQ(ResolveRedirectUrl(base, "//other/y"), "https://other/y");
  EXPECT_EQ(ResolveRedirectUrl(base, "/root?q"), "https://h:8443/root?q");
  // The last segment of the base path is replaced and its query dropped: /a/b/c?x=1 with "d" gives
  // /a/b/d.
  EXPECT_EQ(ResolveRedirectUrl(base, "d"), "https://h:8443/a/b/d");
  EXPECT_EQ(ResolveRedirectUrl(base, "./d/./e"), "https://h:8443/a/b/d/e");
  EXPECT_EQ(ResolveRedirectUrl(base, "../d"), "https://h:8443/a/d");
  // The base has just two folders to climb, so the surplus ".." segments are dropped at the root.
  EXPECT_EQ(ResolveRedirectUrl(base, "../../../../d"), "https://h:8443/d");
  // A reference that is only a query keeps the whole base path, the last segment "c" included.
  EXPECT_EQ(ResolveRedirectUrl(base, "?y=2"), "https://h:8443/a/b/c?y=2");
  EXPECT_EQ(ResolveRedirectUrl(base, "d e"), "https://h:8443/a/b/d%20e");
  EXPECT_EQ(ResolveRedirectUrl(base, "http://h/plain"), "http://h/plain");
  // Credentials in a redirect target are dropped, just as PrepareRequestUrl drops them.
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
