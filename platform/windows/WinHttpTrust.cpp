/*
 * Judges a server's certificate against the authorities of one PEM text. The constructor loads the
 * certificates into a store in memory and builds a chain engine whose exclusive roots are that
 * store. JudgeServer fetches the certificate from the request and hands it to Trusts, which builds
 * the chain and looks its top up in the same store. What cannot be established counts as refused,
 * except that no TLS session yet is reported apart.
 */
#include "platform/windows/WinHttpTrust.h"

#include <cstddef>
#include <string>

namespace dbrefresh {

BundleTrust::BundleTrust(std::string_view pem) {
  roots_.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  // Without a store engine_ stays null, which is how the caller learns of the failure.
  if (!roots_) return;
  AddCertificates(pem);
  CERT_CHAIN_ENGINE_CONFIG config{};
  // Wine takes only the size of the structure up to hExclusiveTrustedPeople (80 bytes), which
  // Windows 7 and later take as well.
  config.cbSize = kEngineConfigSize;
  config.hExclusiveRoot = roots_.get();
  HCERTCHAINENGINE engine = nullptr;
  if (::CertCreateCertificateChainEngine(&config, &engine)) engine_.reset(engine);
}

// Call only when the object tests true: a null engine handle means the system's default engine to
// CertGetCertificateChain, and with it other roots.
bool BundleTrust::Trusts(PCCERT_CONTEXT server) const {
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine_.get()), server, nullptr,
                                 server->hCertStore, &parameters, 0, nullptr, &raw_chain)) {
    return false;
  }
  const CertificateChain chain(raw_chain);
  // Wine's SSL policy check passes a chain that ends short of any root: the status is read
  // here instead.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR || chain->cChain == 0) {
    return false;
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // Guards the index below: a chain of three elements has its top at 2, but with none the unsigned
  // subtraction would wrap.
  if (simple->cElement == 0) return false;
  // The engine already trusts the bundle alone; the top of the chain must be one of its.
  const Certificate root(::CertFindCertificateInStore(
      roots_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
      simple->rgpElement[simple->cElement - 1]->pCertContext, nullptr));
  return root != nullptr;
}

void BundleTrust::AddCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (;;) {
    const std::size_t begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return;
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    // Moved past the block before it is decoded, so that each continue goes on to the next one: of
    // two blocks with the first unreadable, the second is still added.
    pem.remove_prefix(end + kEnd.size());
    DWORD size = 0;
    const auto text_size = static_cast<DWORD>(block.size());
    // Called without a buffer, this only gives the size needed; the second call decodes.
    if (!::CryptStringToBinaryA(block.data(), text_size, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block.data(), text_size, CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      continue;
    }
    ::CertAddEncodedCertificateToStore(roots_.get(), X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()), size,
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
}

ServerTrust JudgeServer(HINTERNET request, const BundleTrust& bundle) noexcept {
  try {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof raw;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size)) {
      // No TLS session stands yet: what goes out first is a proxy's CONNECT.
      return ::GetLastError() == ERROR_WINHTTP_INCORRECT_HANDLE_STATE ? ServerTrust::kNotYetKnown
                                                                      : ServerTrust::kRefused;
    }
    if (raw == nullptr) return ServerTrust::kRefused;
    // The query hands over a certificate context that the caller must free, which this owner does
    // on return.
    const Certificate server(raw);
    return bundle.Trusts(server.get()) ? ServerTrust::kTrusted : ServerTrust::kRefused;
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process; it becomes a
    // refusal instead.
    return ServerTrust::kRefused;
  }
}

}  // namespace dbrefresh
