/*
 * Sorts libcurl result codes into the transport's failure numbers and flags.
 * TransportFailureFromCurlCode first settles whether a memory shortage explains the failure, then
 * takes the number from NumberFromCurlCode. Both consult IsTlsFailure, so the secure-failure
 * number and the tls flag agree.
 */
#include "platform/linux/CurlFailure.h"

#include <curl/curl.h>

namespace dbrefresh {
namespace {

// The result codes of a failed TLS handshake or certificate check.
bool IsTlsFailure(CURLcode code) noexcept {
  switch (code) {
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

int NumberFromCurlCode(CURLcode code) noexcept {
  // Tested first because the switch has no case for these codes: they would end in default as
  // kHttpErrorInternal.
  if (IsTlsFailure(code)) return kHttpErrorSecureFailure;
  switch (code) {
    case CURLE_OK:
      return 0;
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
    default:
      return kHttpErrorInternal;
  }
}

}  // namespace

TransportFailure TransportFailureFromCurlCode(int curl_code, bool memory_ran_out) noexcept {
  const auto code = static_cast<CURLcode>(curl_code);
  TransportFailure failure;
  // CURLE_OK passes by, so a shortage the transfer survived is no failure. CURLE_SSL_CONNECT_ERROR
  // with memory_ran_out gives kHttpErrorInternal here, not kHttpErrorSecureFailure.
  if (code != CURLE_OK && memory_ran_out) {
    failure.number = kHttpErrorInternal;
    failure.out_of_memory = true;
    return failure;
  }
  failure.number = NumberFromCurlCode(code);
  failure.tls = IsTlsFailure(code);
  // Narrower than the kHttpErrorConnectionError group: CURLE_PARTIAL_FILE gets that number, yet
  // connection_lost is false.
  failure.connection_lost =
      code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
  // This code took kHttpErrorInternal from the default case, so number and flag match the early
  // return above.
  failure.out_of_memory = code == CURLE_OUT_OF_MEMORY;
  return failure;
}

}  // namespace dbrefresh
