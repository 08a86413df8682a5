#pragma once
// How a failed transfer becomes the tool's exception: the Windows HTTP service's error number
// (the model for the "(%d)" of the messages) with a short Japanese description, and the stage
// its request had reached (platform/RequestStage.h) picks the class and the message.
#include <string_view>

#include "platform/HttpExchange.h"
#include "platform/RequestStage.h"

namespace dbrefresh {

// The description of one of the kHttpError numbers; empty for any other number.
std::string_view HttpErrorDescription(int number) noexcept;

// Throws the exception for a transfer that ended with `failure` at `stage`:
// - std::bad_alloc when the library ran out of memory;
// - ENetHTTPRequestException when a step of setting the request up failed:
//   "サーバーへの接続中にエラーが発生しました: %s" (%s: `host`),
//   "要求を開く際にエラーが発生しました:
//   (%d) %s", "要求のタイムアウトの設定中にエラーが発生しました: (%d) %s" or
//   "ヘッダーの追加中にエラーが発生しました: (%d) %s";
// - ENetHTTPCertificateException "クライアントからの証明書が指定されていません" when the server
//   asked for a client certificate and the transfer then failed on the connection or in TLS;
// - ENetHTTPCertificateException "サーバー証明書が無効であるか存在しません" for TLS failures;
// - ENetHTTPClientException "データの送信中にエラーが発生しました: (%d) %s" (kPrepared: before
//   the request went out in full),
//   ENetHTTPClientException "データの受信中にエラーが発生しました: (%d) %s" (kSent, kAnswerBegun:
//   the request out, the answer's head not yet whole),
//   ENetHTTPResponseException "データの読み取り中にエラーが発生しました: (%d) %s" (kBody, kEnded).
[[noreturn]] void ThrowTransferFailure(const TransportFailure& failure, RequestStage stage,
                                       bool client_certificate_requested,
                                       std::string_view host = {});

// Throws ENetHTTPCertificateException "クライアントからの証明書が指定されていません": the server
// asked for a client certificate, and the request then failed or was refused.
[[noreturn]] void ThrowClientCertificateNeeded();

// Throws ENetURIException "URL が無効です: \"<url>\"".
[[noreturn]] void ThrowInvalidUrl(std::string_view url);

}  // namespace dbrefresh
