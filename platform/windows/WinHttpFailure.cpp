// Wine's WinHTTP differs from Windows' in places; where it reports another number for the same
// event, the number Windows gives is reported instead.
#include "platform/windows/WinHttpFailure.h"

#include <winhttp.h>

namespace dbrefresh {
namespace {

// The TLS failures of WinHTTP: the certificate refused, the handshake failed.
bool IsTlsError(DWORD error) noexcept {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // Wine's for every refused certificate
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return true;
    default:
      return false;
  }
}

// WinHTTP's numbers as Windows gives them; the system errors that Wine lets through become
// WinHTTP's for the same event.
int NumberFromError(DWORD error) noexcept {
  if (IsTlsError(error)) return kHttpErrorSecureFailure;
  switch (error) {
    case WSAETIMEDOUT:  // Wine: a receive time-out
      return kHttpErrorTimeout;
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return kHttpErrorCannotConnect;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return kHttpErrorConnectionError;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
      return kHttpErrorClientCertificateNeeded;
    default:
      break;
  }
  if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) return static_cast<int>(error);
  return kHttpErrorInternal;
}

}  // namespace

TransportFailure FailureFromError(DWORD error) noexcept {
  TransportFailure failure;
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) {
    failure.number = kHttpErrorInternal;
    failure.out_of_memory = true;
    return failure;
  }
  failure.number = NumberFromError(error);
  // A server that demands a certificate ends the handshake.
  failure.tls = failure.number == kHttpErrorSecureFailure ||
                failure.number == kHttpErrorClientCertificateNeeded;
  failure.connection_lost = failure.number == kHttpErrorConnectionError;
  return failure;
}

bool IsConnectionEnd(DWORD error) noexcept {
  return error == ERROR_WINHTTP_CONNECTION_ERROR ||
         error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || error == WSAECONNRESET ||
         error == WSAECONNABORTED;
}

}  // namespace dbrefresh
