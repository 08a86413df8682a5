#include "net/HttpErrors.h"

#include <new>
#include <string>

#include "base/Exception.h"
#include "platform/HttpErrorNumbers.h"
#include "text/PrintableText.h"

namespace dbrefresh {

// The views point at string literals, so they stay valid after the call.
std::string_view HttpErrorDescription(int number) noexcept {
  switch (number) {
    case kHttpErrorTimeout:
      return "操作がタイムアウトしました";
    case kHttpErrorInternal:
      return "内部エラーが発生しました";
    case kHttpErrorNameNotResolved:
      return "サーバー名またはアドレスを解決できませんでした";
    case kHttpErrorCannotConnect:
      return "サーバーへの接続を確立できませんでした";
    case kHttpErrorConnectionError:
      return "サーバーとの接続が異常終了しました";
    case kHttpErrorClientCertificateNeeded:
      return "サーバーがクライアント証明書を要求しています";
    case kHttpErrorInvalidServerResponse:
      return "サーバーから無効な応答が返されました";
    case kHttpErrorSecureFailure:
      return "セキュリティで保護されたチャネルでエラーが発生しました";
    default:
      return {};
  }
}

namespace {

// A number without a description still gives a usable message: lead "X" and number 7 become "X:
// (7) ", ending in the blank.
std::string Numbered(std::string_view lead, int number) {
  std::string message(lead);
  message += ": (";
  message += std::to_string(number);
  message += ") ";
  message += HttpErrorDescription(number);
  return message;
}

}  // namespace

void ThrowClientCertificateNeeded() {
  throw ENetHTTPCertificateException("クライアントからの証明書が指定されていません");
}

void ThrowTransferFailure(const TransportFailure& failure, RequestStage stage,
                          bool client_certificate_requested, std::string_view host) {
  if (failure.out_of_memory) throw std::bad_alloc();
  switch (failure.step) {
    case TransportStep::kTransfer:
      break;
    case TransportStep::kConnectionHandle:
      throw ENetHTTPRequestException("サーバーへの接続中にエラーが発生しました: " +
                                     PrintableText(host));
    case TransportStep::kOpenRequest:
      throw ENetHTTPRequestException(
          Numbered("要求を開く際にエラーが発生しました", failure.number));
    case TransportStep::kSetTimeouts:
      throw ENetHTTPRequestException(
          Numbered("要求のタイムアウトの設定中にエラーが発生しました", failure.number));
    case TransportStep::kAddHeader:
      throw ENetHTTPRequestException(
          Numbered("ヘッダーの追加中にエラーが発生しました", failure.number));
  }
  // A server that asked for a certificate and then broke the connection or the handshake did
  // so for the certificate that was not offered.
  if (client_certificate_requested && (failure.connection_lost || failure.tls)) {
    ThrowClientCertificateNeeded();
  }
  if (failure.tls) throw ENetHTTPCertificateException("サーバー証明書が無効であるか存在しません");
  switch (stage) {
    case RequestStage::kPrepared:
      throw ENetHTTPClientException(
          Numbered("データの送信中にエラーが発生しました", failure.number));
    case RequestStage::kSent:
    case RequestStage::kAnswerBegun:
      throw ENetHTTPClientException(
          Numbered("データの受信中にエラーが発生しました", failure.number));
    case RequestStage::kBody:
    case RequestStage::kEnded:
      break;
  }
  throw ENetHTTPResponseException(
      Numbered("データの読み取り中にエラーが発生しました", failure.number));
}

void ThrowInvalidUrl(std::string_view url) {
  std::string message = "URL が無効です: \"";
  message += PrintableText(url);  // a Location is the server's text
  message += '"';
  throw ENetURIException(std::move(message));
}

}  // namespace dbrefresh
