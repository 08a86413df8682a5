#pragma once
// The check of a server's certificate against a bundle of authorities, for a build that trusts
// those and no other: WinHTTP lets an unknown authority pass (host name and dates it still
// checks), and the chain is judged here.
#include "platform/windows/Win32.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <string_view>

namespace dbrefresh {

struct StoreClose {
  void operator()(HCERTSTORE store) const noexcept { ::CertCloseStore(store, 0); }
};
using CertificateStore = std::unique_ptr<void, StoreClose>;

struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const noexcept {
    ::CertFreeCertificateContext(certificate);
  }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct ChainEngineFree {
  void operator()(HCERTCHAINENGINE engine) const noexcept {
    ::CertFreeCertificateChainEngine(engine);
  }
};
using ChainEngine = std::unique_ptr<void, ChainEngineFree>;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { ::CertFreeCertificateChain(chain); }
};
using CertificateChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// A chain engine that trusts the authorities of a PEM text and no other.
class BundleTrust {
 public:
  // Null engine when the system cannot make one. A text without a certificate gives an engine
  // that trusts nothing.
  explicit BundleTrust(std::string_view pem);

  explicit operator bool() const noexcept { return engine_ != nullptr; }

  // Whether the chain of `server` ends at one of the bundle's authorities, every link sound.
  bool Trusts(PCCERT_CONTEXT server) const;

 private:
  static constexpr DWORD kEngineConfigSize = static_cast<DWORD>(
      offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));
  static_assert(kEngineConfigSize == 80);

  void AddCertificates(std::string_view pem);

  CertificateStore roots_;
  ChainEngine engine_;
};

// How the server that `request` is connected to stands with the bundle's authorities.
enum class ServerTrust { kNotYetKnown, kTrusted, kRefused };

ServerTrust JudgeServer(HINTERNET request, const BundleTrust& bundle) noexcept;

}  // namespace dbrefresh
