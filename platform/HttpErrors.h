#pragma once
// How a failed transfer becomes the tool's exception: the libcurl result code is mapped to the
// Windows HTTP service's error number (the platform's model for the "(%d)" of the messages)
// with a short Japanese description, and the stage at which the transfer failed picks the
// class and the message.
#include <string_view>

namespace dbrefresh {

// The Windows HTTP service's numbers used as the model.
inline constexpr int kHttpErrorInternal = 12004;
inline constexpr int kHttpErrorTimeout = 12002;
inline constexpr int kHttpErrorNameNotResolved = 12007;
inline constexpr int kHttpErrorCannotConnect = 12029;
inline constexpr int kHttpErrorConnectionError = 12030;
inline constexpr int kHttpErrorClientCertificateNeeded = 12044;
inline constexpr int kHttpErrorInvalidServerResponse = 12152;
inline constexpr int kHttpErrorSecureFailure = 12175;

// Where a transfer stood when it failed.
enum class HttpStage {
  kSending,      // before the request went out in full (resolving, connecting, TLS, sending)
  kReceiving,    // request sent, status line and headers of the answer not yet complete
  kReadingBody,  // headers complete, body being read
};

struct HttpErrorCode {
  int number;                    // e.g. 12002
  std::string_view description;  // e.g. "操作がタイムアウトしました"
};

// The number and description for a libcurl result code (a CURLcode value).
HttpErrorCode HttpErrorFromCurlCode(int curl_code) noexcept;

// The description of one of the numbers above; empty for any other number.
std::string_view HttpErrorDescription(int number) noexcept;

// True for the result codes of a failed TLS handshake or certificate check.
bool IsTlsFailure(int curl_code) noexcept;

// Throws the exception for a transfer that ended with `curl_code` at `stage`:
// - std::bad_alloc when the library ran out of memory;
// - ENetHTTPCertificateException "クライアントからの証明書が指定されていません" when the server
//   asked for a client certificate and the transfer then failed on the connection;
// - ENetHTTPCertificateException "サーバー証明書が無効であるか存在しません" for TLS failures;
// - ENetHTTPClientException "データの送信中にエラーが発生しました: (%d) %s" (kSending),
//   ENetHTTPClientException "データの受信中にエラーが発生しました: (%d) %s" (kReceiving),
//   ENetHTTPResponseException "データの読み取り中にエラーが発生しました: (%d) %s" (kReadingBody).
[[noreturn]] void ThrowTransferFailure(int curl_code, HttpStage stage,
                                       bool client_certificate_requested);

// Throws ENetHTTPCertificateException "クライアントからの証明書が指定されていません": the server
// asked for a client certificate, and the request then failed or was refused.
[[noreturn]] void ThrowClientCertificateNeeded();

// Throws ENetURIException "URL が無効です: \"<url>\"".
[[noreturn]] void ThrowInvalidUrl(std::string_view url);

}  // namespace dbrefresh
