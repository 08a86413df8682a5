// libcurl's results as the tool's failures, from the result code to the report.
// Nothing here touches the network.
#include "platform/linux/CurlFailure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <new>

#include "base/Exception.h"
#include "net/HttpErrors.h"
#include "tests/support/ExpectFailure.h"

namespace dbrefresh {
namespace {

using dbrefresh::test::ExpectFailure;

// Holds two tables together: the number each curl code becomes, and the description of that
// number, from which the reports in the tests below are built. Several codes may share a number,
// as the four that become 12030 do.
TEST(TransportFailureFromCurlCode, MapsToTheWindowsHttpServiceNumbers) {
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
    const TransportFailure failure = TransportFailureFromCurlCode(c.code);
    // The curl code goes into the message because the number alone would not tell which of the
    // rows that share it failed.
    EXPECT_EQ(failure.number, c.number) << "curl code " << c.code;
    EXPECT_FALSE(HttpErrorDescription(failure.number).empty()) << "curl code " << c.code;
  }
  EXPECT_EQ(HttpErrorDescription(12002), "操作がタイムアウトしました");
  EXPECT_EQ(HttpErrorDescription(12007), "サーバー名またはアドレスを解決できませんでした");
  EXPECT_EQ(HttpErrorDescription(12029), "サーバーへの接続を確立できませんでした");
  // 12044 comes from no curl code in the table above, yet it must have a description too.
  EXPECT_FALSE(HttpErrorDescription(12044).empty());
  // A number without a description gives an empty string, which is what lets the check in the loop
  // notice a missing one.
  EXPECT_TRUE(HttpErrorDescription(1).empty());
}

// The whole path once: the curl code becomes 12007, kPrepared chooses the words about sending, and
// the report is those words, the number in brackets and its description.
TEST(ThrowTransferFailure, NameNotResolvedIsASendingFailure) {
  ExpectFailure(
      [] {
        // The last argument says whether the server asked for a client certificate; false keeps
        // that rule out of this test and the next.
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_COULDNT_RESOLVE_HOST),
                             RequestStage::kPrepared, false);
      },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12007) "
      "サーバー名またはアドレスを解決できませんでした");
}

// The stage alone decides class and opening words. At kPrepared it is a client failure in sending,
// at kSent and kAnswerBegun a client failure in receiving, at kBody and kEnded a response failure
// in reading. The time-out is tried at three stages, so that its number stays 12002 while the rest
// changes.
TEST(ThrowTransferFailure, StagePicksClassAndMessage) {
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_COULDNT_CONNECT),
                             RequestStage::kPrepared, false);
      },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12029) サーバーへの接続を確立できませんでした");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_OPERATION_TIMEDOUT),
                             RequestStage::kPrepared, false);
      },
      "ENetHTTPClientException",
      "データの送信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_OPERATION_TIMEDOUT),
                             RequestStage::kSent, false);
      },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_WEIRD_SERVER_REPLY),
                             RequestStage::kSent, false);
      },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12152) サーバーから無効な応答が返されました");
  // The last stage that still counts as receiving. The same curl code at kEnded, in the last case
  // of this test, gives the other class and the words for reading.
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_RECV_ERROR),
                             RequestStage::kAnswerBegun, false);
      },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_OPERATION_TIMEDOUT),
                             RequestStage::kBody, false);
      },
      "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12002) 操作がタイムアウトしました");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_PARTIAL_FILE),
                             RequestStage::kBody, false);
      },
      "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
  ExpectFailure(
      [] {
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_RECV_ERROR), RequestStage::kEnded,
                             false);
      },
      "ENetHTTPResponseException",
      "データの読み取り中にエラーが発生しました: (12030) サーバーとの接続が異常終了しました");
}

// The steps of setting a request up that a system's HTTP service may fail (WinHTTP's): each
// with its own words, whatever the stage and number say otherwise.
TEST(ThrowTransferFailure, ASetUpStepThatFailsIsARequestFailureOfItsOwn) {
  struct Case {
    TransportStep step;
    const char* message;
  };
  // Only the connection handle's message names the host and leaves the number out; the other steps
  // show the number and its description, though the host is passed for each of them.
  const Case cases[] = {
      {TransportStep::kConnectionHandle,
       "サーバーへの接続中にエラーが発生しました: docs.example.com"},
      {TransportStep::kOpenRequest,
       "要求を開く際にエラーが発生しました: (12004) 内部エラーが発生しました"},
      {TransportStep::kSetTimeouts,
       "要求のタイムアウトの設定中にエラーが発生しました: (12004) 内部エラーが発生しました"},
      {TransportStep::kAddHeader,
       "ヘッダーの追加中にエラーが発生しました: (12004) 内部エラーが発生しました"},
  };
  for (const Case& c : cases) {
    // Built by hand, not from a curl code, since the step is what is tested. The number appears as
    // 12004 in the messages that show one.
    TransportFailure failure{kHttpErrorInternal};
    failure.step = c.step;
    // By stage alone, kPrepared would give a client failure in sending, and true says that a
    // client certificate was asked for. The step must win over both.
    ExpectFailure(
        [&] { ThrowTransferFailure(failure, RequestStage::kPrepared, true, "docs.example.com"); },
        "ENetHTTPRequestException", c.message);
  }
}

// These codes carry the number 12175, but the report shows neither number nor stage: one fixed
// message about the server's certificate. That holds while no client certificate was asked for;
// RequestedClientCertificate has the other case.
TEST(ThrowTransferFailure, TlsFailuresAreCertificateFailuresAtAnyStage) {
  for (CURLcode code :
       {CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CACERT_BADFILE}) {
    for (RequestStage stage : {RequestStage::kPrepared, RequestStage::kSent}) {
      ExpectFailure([&] { ThrowTransferFailure(TransportFailureFromCurlCode(code), stage, false); },
                    "ENetHTTPCertificateException", "サーバー証明書が無効であるか存在しません");
    }
  }
}

// libcurl reports most handshakes that OpenSSL could not finish for want of memory as TLS or
// certificate failures, and a name lookup that it could not store or start as a name not
// resolved: a transfer that failed while either library ran short failed for want of memory, at
// any stage and whatever the server asked for; one that came to its end did not fail.
TEST(ThrowTransferFailure, AFailureWhileALibraryRanShortOfMemoryIsMemoryRunningOut) {
  // Without the shortage these codes become TLS failures (12175), a broken connection (12030), an
  // unresolved name (12007) and an internal error (12004); with it they must all end the same way.
  for (const CURLcode code :
       {CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE,
        CURLE_RECV_ERROR, CURLE_OUT_OF_MEMORY, CURLE_COULDNT_RESOLVE_HOST}) {
    // The second argument says that a library ran short of memory during the transfer.
    const TransportFailure failure = TransportFailureFromCurlCode(code, true);
    EXPECT_TRUE(failure.out_of_memory) << "curl code " << code;
    // Three of the codes are TLS failures otherwise. The shortage must clear that flag, so that a
    // failure is never marked as both.
    EXPECT_FALSE(failure.tls) << "curl code " << code;
    for (const RequestStage stage :
         {RequestStage::kPrepared, RequestStage::kSent, RequestStage::kBody}) {
      // Passing true makes the case harder: a requested client certificate would otherwise turn
      // CURLE_SSL_CONNECT_ERROR at kSent into a certificate failure.
      EXPECT_THROW(ThrowTransferFailure(failure, stage, true), std::bad_alloc)
          << "curl code " << code;
    }
  }
  // A shortage that the transfer got over is no failure: with CURLE_OK the number stays 0 and the
  // flag stays off.
  EXPECT_EQ(TransportFailureFromCurlCode(CURLE_OK, true).number, 0);
  EXPECT_FALSE(TransportFailureFromCurlCode(CURLE_OK, true).out_of_memory);
}

// The request for a certificate changes what the same code means: CURLE_SSL_CONNECT_ERROR would
// otherwise blame the server's certificate, and the send and receive errors would be reported as
// 12030.
TEST(ThrowTransferFailure, RequestedClientCertificate) {
  // A server may turn away a client without a certificate during the handshake or, in TLS 1.3,
  // after the client has finished its side, so the refusal can also surface as a send or receive
  // error.
  for (CURLcode code : {CURLE_SSL_CONNECT_ERROR, CURLE_RECV_ERROR, CURLE_SEND_ERROR}) {
    ExpectFailure(
        [&] {
          ThrowTransferFailure(TransportFailureFromCurlCode(code), RequestStage::kSent, true);
        },
        "ENetHTTPCertificateException", "クライアントからの証明書が指定されていません");
  }
  // A time-out is a time-out, whatever the server asked for during the handshake.
  ExpectFailure(
      [] {
        // The same code and stage with false, in StagePicksClassAndMessage, must give this very
        // report.
        ThrowTransferFailure(TransportFailureFromCurlCode(CURLE_OPERATION_TIMEDOUT),
                             RequestStage::kSent, true);
      },
      "ENetHTTPClientException",
      "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました");
}

}  // namespace
}  // namespace dbrefresh
