/*
 * Turns a failed libcurl transfer into one of the tool's exceptions. A result code is first sorted
 * into TLS or other failures, then mapped to a Windows HTTP number and its Japanese text.
 * ThrowTransferFailure combines that pair with the stage reached and with whether the server asked
 * for a client certificate, and so picks the class and message. The functions keep no state
 * between calls.
 */
#include "platform/HttpErrors.h"

#include <curl/curl.h>

#include <new>
#include <string>

#include "platform/Exception.h"
#include "platform/PrintableText.h"

namespace dbrefresh {

// The views point at string literals, so an HttpErrorCode may keep one for as long as it likes.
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

// This one list decides both the number 12175 and the certificate exception, so a code added here
// changes both.
bool IsTlsFailure(int curl_code) noexcept {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

namespace {

int NumberFromCurlCode(int curl_code) noexcept {
  if (IsTlsFailure(curl_code)) return kHttpErrorSecureFailure;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrorTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kHttpErrorCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return kHttpErrorConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // e.g. an HTTP/0.9 answer, which is not allowed
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return kHttpErrorInvalidServerResponse;
    // Codes without a case of their own, CURLE_OK among them, become 12004.
    default:
      return kHttpErrorInternal;
  }
}

// The connection failures after which a requested client certificate is the reason.
bool MayBeClientCertificateRefusal(int curl_code) noexcept {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    // A time-out or a partial body is not counted, so it keeps its own message even when a
    // certificate was requested.
    default:
      return IsTlsFailure(curl_code);
  }
}

// With the receiving lead and a time-out this gives "データの受信中にエラーが発生しました: (12002) 操作がタイムアウトしました".
std::string Numbered(std::string_view lead, const HttpErrorCode& error) {
  std::string message(lead);
  message += ": (";
  message += std::to_string(error.number);
  message += ") ";
  message += error.description;
  return message;
}

}  // namespace

HttpErrorCode HttpErrorFromCurlCode(int curl_code) noexcept {
  const int number = NumberFromCurlCode(curl_code);
  return {number, HttpErrorDescription(number)};
}

void ThrowClientCertificateNeeded() {
  throw ENetHTTPCertificateException("クライアントからの証明書が指定されていません");
}

void ThrowTransferFailure(int curl_code, HttpStage stage, bool client_certificate_requested) {
  if (curl_code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  // Must precede the TLS test: TLS codes satisfy both, and the other order would report a missing
  // client certificate as a bad server certificate.
  if (client_certificate_requested && MayBeClientCertificateRefusal(curl_code)) {
    ThrowClientCertificateNeeded();
  }
  if (IsTlsFailure(curl_code)) {
    throw ENetHTTPCertificateException("サーバー証明書が無効であるか存在しません");
  }
  // TLS codes have already thrown, so 12175 cannot appear in the messages below.
  const HttpErrorCode error = HttpErrorFromCurlCode(curl_code);
  switch (stage) {
    case HttpStage::kSending:
      throw ENetHTTPClientException(Numbered("データの送信中にエラーが発生しました", error));
    case HttpStage::kReceiving:
      throw ENetHTTPClientException(Numbered("データの受信中にエラーが発生しました", error));
    case HttpStage::kReadingBody:
      break;
  }
  // Stands after the switch so that every path throws, as [[noreturn]] requires.
  throw ENetHTTPResponseException(Numbered("データの読み取り中にエラーが発生しました", error));
}

void ThrowInvalidUrl(std::string_view url) {
  std::string message = "URL が無効です: \"";
  message += PrintableText(url);  // a Location is the server's text
  message += '"';
  throw ENetURIException(std::move(message));
}

}  // namespace dbrefresh
