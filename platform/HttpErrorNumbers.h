#pragma once
// The Windows HTTP service's error numbers: the model for the "(%d)" of every transfer
// failure, whichever system's library carried the transfer.

namespace dbrefresh {

inline constexpr int kHttpErrorInternal = 12004;
inline constexpr int kHttpErrorTimeout = 12002;
inline constexpr int kHttpErrorNameNotResolved = 12007;
inline constexpr int kHttpErrorCannotConnect = 12029;
inline constexpr int kHttpErrorConnectionError = 12030;
inline constexpr int kHttpErrorClientCertificateNeeded = 12044;
inline constexpr int kHttpErrorInvalidServerResponse = 12152;
inline constexpr int kHttpErrorSecureFailure = 12175;

}  // namespace dbrefresh
