// The transport over WinHTTP, synchronous.
//
// One WinHTTP session for the run (the connection pool's), or one per transport without a
// pool: its pool keeps connections between exchanges, and a request that meets a kept
// connection its server has closed without a byte of answer goes out once more on a new one.
// With a bundle of authorities, the server's chain is judged when WinHTTP is about to send
// the request (its status callback), and the request is cancelled there. WinHTTP's own redirects
// and cookies are off (the client's loop decides, and the client keeps the cookies and hands
// over the Cookie value of each request); it asks for no compression, so a gzip body passes
// through untouched.
// The proxy is chosen for each request from the current user's Internet settings.
//
// Wine's WinHTTP differs from Windows' in places; where it reports another number for the same
// event, the number Windows gives is reported instead.
// <windows.h> before the headers that build on it.
#include "platform/windows/Win32.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/AsciiText.h"
#include "platform/HttpTransport.h"
#include "platform/windows/WideText.h"

namespace dbrefresh {
namespace {

// ---- Owners of the system's handles

struct InternetClose {
  void operator()(HINTERNET handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetClose>;

// A request's notifications stop before it is closed, so that none comes after its owner.
struct RequestClose {
  void operator()(HINTERNET request) const noexcept {
    ::WinHttpSetStatusCallback(request, nullptr, 0, 0);
    ::WinHttpCloseHandle(request);
  }
};
using RequestHandle = std::unique_ptr<void, RequestClose>;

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

// Text that WinHTTP hands over for the caller to free with GlobalFree.
struct GlobalFreeText {
  void operator()(wchar_t* text) const noexcept { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreeText>;

// ---- Failures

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

// The failure for a WinHTTP or system error, with its marks set as the Linux transport sets
// them for the same event.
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

// ---- Text

std::wstring WideUrl(const std::string& url) { return WideFromUtf8(url); }

// WinHTTP widens the bytes of the answer's head through the ANSI code page; this gives the bytes
// back (exactly, for every byte in the code pages where each byte is a character of its own).
std::string HeadBytes(std::wstring_view text) { return NarrowFromWide(text, CP_ACP); }

// ---- Proxy

// A proxy list and its bypass list in WinHTTP's own form.
struct ProxyChoice {
  std::wstring proxy;
  std::wstring bypass;
};

std::optional<ProxyChoice> ChoiceFrom(const WINHTTP_PROXY_INFO& info) {
  const GlobalText proxy(info.lpszProxy);
  const GlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy || proxy.get()[0] == L'\0') {
    return std::nullopt;
  }
  return ProxyChoice{proxy.get(), bypass ? bypass.get() : L""};
}

// Asks a configuration script, or automatic discovery, for the proxy of `url`: first without
// logon, once more with it when the script's server wants one. Any failure means none.
std::optional<ProxyChoice> AutomaticProxy(HINTERNET session, const std::wstring& url,
                                          const wchar_t* script) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script != nullptr) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  for (const BOOL logon : {FALSE, TRUE}) {
    options.fAutoLogonIfChallenged = logon;
    WINHTTP_PROXY_INFO info{};
    if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) return ChoiceFrom(info);
    if (::GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) break;
  }
  return std::nullopt;
}

// The proxy for `url` from the current user's Internet settings: their configuration script,
// else automatic discovery when they ask for it, else their named proxy; automatic discovery
// when they cannot be read. None found: direct.
std::optional<ProxyChoice> ChooseProxy(HINTERNET session, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
    return AutomaticProxy(session, url, nullptr);
  }
  const GlobalText script(settings.lpszAutoConfigUrl);
  const GlobalText proxy(settings.lpszProxy);
  const GlobalText bypass(settings.lpszProxyBypass);
  if (script && script.get()[0] != L'\0') return AutomaticProxy(session, url, script.get());
  if (settings.fAutoDetect) {
    if (auto found = AutomaticProxy(session, url, nullptr)) return found;
  }
  if (proxy && proxy.get()[0] != L'\0') {
    return ProxyChoice{proxy.get(), bypass ? bypass.get() : L""};
  }
  return std::nullopt;
}

// ---- Trust in a bundle of authorities

// A chain engine that trusts the authorities of a PEM text and no other.
class BundleTrust {
 public:
  // Null engine when the system cannot make one. A text without a certificate gives an engine
  // that trusts nothing.
  explicit BundleTrust(std::string_view pem) {
    roots_.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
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

  explicit operator bool() const noexcept { return engine_ != nullptr; }

  // Whether the chain of `server` ends at one of the bundle's authorities, every link sound.
  bool Trusts(PCCERT_CONTEXT server) const {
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
    if (simple->cElement == 0) return false;
    // The engine already trusts the bundle alone; the top of the chain must be one of its.
    const Certificate root(::CertFindCertificateInStore(
        roots_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
        simple->rgpElement[simple->cElement - 1]->pCertContext, nullptr));
    return root != nullptr;
  }

 private:
  static constexpr DWORD kEngineConfigSize = static_cast<DWORD>(
      offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));
  static_assert(kEngineConfigSize == 80);

  void AddCertificates(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (;;) {
      const std::size_t begin = pem.find(kBegin);
      if (begin == std::string_view::npos) return;
      const std::size_t end = pem.find(kEnd, begin);
      if (end == std::string_view::npos) return;
      const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
      pem.remove_prefix(end + kEnd.size());
      DWORD size = 0;
      const auto text_size = static_cast<DWORD>(block.size());
      if (!::CryptStringToBinaryA(block.data(), text_size, CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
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

  CertificateStore roots_;
  ChainEngine engine_;
};

// ---- The transport

class SessionFailure {};  // the session cannot be set up

// The WinHTTP session of a run, whose connection pool serves the requests of every client. No
// cookie passes through it: WinHTTP's cookies are off on every request, and each client keeps
// its own.
class WinHttpSession final : public HttpConnectionPool {
 public:
  // Direct as the base: a proxy is set on each request.
  explicit WinHttpSession(std::string_view user_agent) : agent_(WideFromUtf8(user_agent)) {
    handle_.reset(::WinHttpOpen(agent_.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
    if (!handle_) throw SessionFailure();
  }

  HINTERNET Get() const noexcept { return handle_.get(); }

  // Wine honours only the proxy named when the session is opened: the session is opened again
  // with `proxy` while it has not yet served a request. It serves one from now on.
  void TakeRequest(const std::optional<ProxyChoice>& proxy) {
    if (proxy && !used_) {
      InternetHandle session(::WinHttpOpen(
          agent_.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->proxy.c_str(),
          proxy->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->bypass.c_str(), 0));
      if (session) handle_ = std::move(session);
    }
    used_ = true;
  }

  // Origins ("https://host:port") whose last answer came whole, and so may have left a
  // connection open in the pool, which its server may since have closed.
  bool MayHoldConnection(const std::wstring& origin) const { return kept_.contains(origin); }
  void NoteKept(const std::wstring& origin) { kept_.insert(origin); }
  void Forget(const std::wstring& origin) { kept_.erase(origin); }

 private:
  const std::wstring agent_;
  InternetHandle handle_;
  bool used_ = false;
  std::set<std::wstring> kept_;
};

// Whether `error` may say that the connection ended before an answer came: what a connection
// kept open meets when its server has closed it (Wine: an invalid answer, as for bytes that
// are not HTTP; the bytes counted tell the two apart).
bool IsConnectionEnd(DWORD error) noexcept {
  return error == ERROR_WINHTTP_CONNECTION_ERROR ||
         error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || error == WSAECONNRESET ||
         error == WSAECONNABORTED;
}

// How the server that `request` is connected to stands with the bundle's authorities.
enum class ServerTrust { kNotYetKnown, kTrusted, kRefused };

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
    const Certificate server(raw);
    return bundle.Trusts(server.get()) ? ServerTrust::kTrusted : ServerTrust::kRefused;
  } catch (...) {
    return ServerTrust::kRefused;
  }
}

// What WinHTTP's status notifications tell of one request, which its callback records. The
// callback may run on a thread of WinHTTP's own.
struct RequestEvents {
  // With a bundle: the authorities the server's chain must end at.
  const BundleTrust* bundle = nullptr;
  std::atomic<bool> judged{false};     // the chain was judged before the request went out
  std::atomic<bool> untrusted{false};  // and refused: the request's handle is closed
  std::atomic<bool> new_connection{false};
  std::atomic<std::uint64_t> answer_bytes{0};  // received for the answer, head included
  std::atomic<bool> head_came{false};
  // WinHTTP closed the connection once the head had come: what it reports when the server's
  // end of the connection, and not the last chunk, ended the body. Closes before the head (a
  // kept connection found dead and replaced) do not count.
  std::atomic<bool> closed_after_head{false};

  void Reset(const BundleTrust* trust) noexcept {
    bundle = trust;
    judged = false;
    untrusted = false;
    new_connection = false;
    answer_bytes = 0;
    head_came = false;
    closed_after_head = false;
  }
};

constexpr DWORD kRequestNotifications = WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                        WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                        WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
                                        WINHTTP_CALLBACK_FLAG_CLOSE_CONNECTION;

// SENDING_REQUEST comes once the connection stands, new (its handshake done) or kept, and
// before any byte of the request goes out (through a proxy, also before its CONNECT, with no
// TLS session yet): closing the request there cancels the send, and WinHttpSendRequest fails
// with ERROR_WINHTTP_OPERATION_CANCELLED. (Wine's WinHTTP sends the request all the same.)
// RESPONSE_RECEIVED counts the bytes that came for the answer, also for an answer that fails.
// CLOSING_CONNECTION and CONNECTION_CLOSED tell a body that the connection's end ended.
void CALLBACK OnRequestStatus(HINTERNET request, DWORD_PTR context, DWORD status, void* information,
                              DWORD length) noexcept {
  auto* events = reinterpret_cast<RequestEvents*>(context);
  if (events == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      events->new_connection = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      if (events->bundle == nullptr || events->untrusted) break;
      const ServerTrust trust = JudgeServer(request, *events->bundle);
      if (trust == ServerTrust::kNotYetKnown) break;  // it comes again through the tunnel
      events->judged = true;
      if (trust == ServerTrust::kRefused && !events->untrusted.exchange(true)) {
        ::WinHttpCloseHandle(request);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (information != nullptr && length >= sizeof(DWORD)) {
        events->answer_bytes += *static_cast<const DWORD*>(information);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
      if (events->head_came) events->closed_after_head = true;
      break;
    default:
      break;
  }
}

// The pieces of an absolute http(s) URL that WinHTTP asks for.
struct RequestTarget {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;  // what goes on the request line
};

std::optional<RequestTarget> SplitUrl(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }
  RequestTarget target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra.resize(std::min(extra.size(), extra.find(L'#')));  // a fragment never goes out
  target.path_and_query += extra;
  if (target.path_and_query.empty()) target.path_and_query = L"/";
  return target;
}

// A WinHTTP time-out in milliseconds: at least 1 (0 would mean none), at most INT_MAX.
int TimeoutMs(std::chrono::milliseconds limit) noexcept {
  return static_cast<int>(std::clamp<long long>(limit.count(), 1, std::numeric_limits<int>::max()));
}

constexpr DWORD kReadBlock = 64 * 1024;

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(THTTPClientSettings settings)
      : settings_(std::move(settings)),
        session_(std::dynamic_pointer_cast<WinHttpSession>(settings_.ConnectionPool)) {
    if (!session_) session_ = std::make_shared<WinHttpSession>(settings_.UserAgent);
    if (!settings_.TrustedAuthoritiesPem.empty()) {
      bundle_.emplace(settings_.TrustedAuthoritiesPem);
      if (!*bundle_) throw SessionFailure();
    }
  }

  HttpExchangeOutcome Exchange(const std::string& url, const std::string& cookies,
                               HttpExchangeListener& listener) override {
    HttpExchangeOutcome outcome;
    try {
      request_told_ = false;
      if (!Run(url, cookies, listener, outcome) && met_dead_connection_) {
        // The request went out on a kept connection that its server had closed: once more, on
        // a new one.
        if (request_told_ && !Tell(outcome, [&] { listener.RequestResent(); })) return outcome;
        outcome = HttpExchangeOutcome{};
        request_told_ = false;
        Run(url, cookies, listener, outcome);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = FailureFromError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return outcome;
  }

 private:
  // One request and its answer; every handle it opens is closed on the way out, which also
  // drops the connection of an answer not read to its end.
  // False when it failed; the outcome says how.
  bool Run(const std::string& url, const std::string& cookies, HttpExchangeListener& listener,
           HttpExchangeOutcome& outcome) {
    const std::wstring wide_url = WideUrl(url);
    const std::optional<RequestTarget> target = SplitUrl(wide_url);
    if (!target) {
      outcome.failure = FailureFromError(ERROR_WINHTTP_INVALID_URL);
      return false;
    }
    outcome.tls = target->secure;
    met_dead_connection_ = false;
    events_.Reset(target->secure && bundle_ ? &*bundle_ : nullptr);
    const std::wstring origin = (target->secure ? L"https://" : L"http://") + target->host + L":" +
                                std::to_wstring(target->port);
    // A failure that ends a connection before any byte of an answer came, on a connection that
    // may have been kept: the request may go out once more. Where WinHTTP does not report the
    // connection or the bytes, the error and the origin decide alone.
    const auto fail_on_connection = [&]() {
      const DWORD error = ::GetLastError();
      if (IsConnectionEnd(error) && session_->MayHoldConnection(origin) &&
          !events_.new_connection && events_.answer_bytes == 0) {
        met_dead_connection_ = true;
      }
      session_->Forget(origin);
      ::SetLastError(error);
      return Fail(outcome);
    };

    // The proxy first: choosing it may open the session again.
    const std::optional<ProxyChoice> proxy = ChooseProxy(session_->Get(), wide_url);
    session_->TakeRequest(proxy);
    const InternetHandle connection(
        ::WinHttpConnect(session_->Get(), target->host.c_str(), target->port, 0));
    if (!connection) return Fail(outcome, TransportStep::kConnectionHandle);
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target->secure ? WINHTTP_FLAG_SECURE : 0);
    // No version (HTTP/1.1), no referrer, no accepted types: no Accept header.
    RequestHandle request(
        ::WinHttpOpenRequest(connection.get(), L"GET", target->path_and_query.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return Fail(outcome, TransportStep::kOpenRequest);
    if (::WinHttpSetStatusCallback(request.get(), &OnRequestStatus, kRequestNotifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return Fail(outcome);
    }
    if (!SetTimeouts(request.get())) return Fail(outcome, TransportStep::kSetTimeouts);
    if (!SetProxy(request.get(), proxy) || !Prepare(request.get(), target->secure)) {
      return Fail(outcome);
    }
    if (!AddCookies(request.get(), cookies)) return Fail(outcome, TransportStep::kAddHeader);

    const auto sending = std::chrono::steady_clock::now();
    const bool sent =
        ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                             WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(&events_));
    if (events_.untrusted) {
      // The callback has closed the request: the chain does not end at the bundle's authorities.
      static_cast<void>(request.release());
      outcome.failure = FailureFromError(ERROR_WINHTTP_SECURE_FAILURE);
      return false;
    }
    if (!sent) {
      const DWORD error = ::GetLastError();
      // Wine reports a handshake that stalls past the limit as a failed secure channel.
      if (error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
          std::chrono::steady_clock::now() - sending >= std::chrono::milliseconds(FirstLimitMs())) {
        outcome.failure = FailureFromError(ERROR_WINHTTP_TIMEOUT);
        return false;
      }
      ::SetLastError(error);
      return fail_on_connection();
    }
    // With a bundle WinHTTP has let an unknown authority pass. Where no notification came to
    // judge the chain before the request went out, it is judged here, before anything of the
    // answer is taken.
    if (events_.bundle != nullptr && !events_.judged &&
        JudgeServer(request.get(), *bundle_) != ServerTrust::kTrusted) {
      outcome.failure = FailureFromError(ERROR_WINHTTP_SECURE_FAILURE);
      return false;
    }
    if (!Tell(outcome, [&] { listener.RequestSent(); })) return false;
    request_told_ = true;

    if (!AwaitAnswer(request.get())) return fail_on_connection();
    events_.head_came = true;
    std::string head;
    bool lines_exact = true;
    if (!ReadHead(request.get(), head, lines_exact)) return Fail(outcome);
    // WinHTTP frames the body from its own reading of the head, not from the rebuilt one.
    std::optional<TransportHeadView> view = HeadView(request.get());
    if (!view) return Fail(outcome);
    view->lines_exact = lines_exact;
    if (!Tell(outcome, [&] { listener.HeadAsTransportRead(*view); })) return false;
    if (!TellHead(head, listener, outcome)) return false;

    // Whether the body is whole is the client's to judge: WinHTTP does not tell whether the
    // server ended TLS with close_notify (the outcome says none), and Wine takes a body cut
    // short of its length for a whole one.
    if (!ReadBody(request.get(), *view, listener, outcome)) {
      session_->Forget(origin);
      return false;
    }
    session_->NoteKept(origin);
    return true;
  }

  // Windows takes the proxy of each request, or none, from the request itself.
  static bool SetProxy(HINTERNET request, std::optional<ProxyChoice> proxy) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (proxy) {
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = proxy->proxy.data();
      info.lpszProxyBypass = proxy->bypass.empty() ? nullptr : proxy->bypass.data();
    }
    return ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info) != FALSE;
  }

  // Waits for the answer's head, no byte for the answer's limit ending the wait, which then
  // holds for the body too.
  bool AwaitAnswer(HINTERNET request) {
    DWORD receive = static_cast<DWORD>(TimeoutMs(settings_.ResponseTimeout));
    if (!SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, receive)) return false;
    if (!SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive)) return false;
    return ::WinHttpReceiveResponse(request, nullptr) != FALSE;
  }

  // Until the request is out, the connection's limit holds for every wait, the handshake's
  // included (which WinHTTP times as a receive); AwaitAnswer() then sets the answer's. Name
  // resolution has no limit of its own: the system's resolver has its own.
  bool SetTimeouts(HINTERNET request) {
    const int connect = TimeoutMs(settings_.ConnectionTimeout);
    return ::WinHttpSetTimeouts(request, 0, connect, connect, connect) != FALSE;
  }

  // The request's settings: no redirects, no cookies of WinHTTP's own, no logon, the trust.
  bool Prepare(HINTERNET request, bool secure) {
    DWORD features = WINHTTP_DISABLE_COOKIES;
    if (!SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, features)) return false;
    // Wine times the handshake by this one and takes it when the request is sent, also for
    // the wait for the answer's head (Windows takes the answer's limit from AwaitAnswer()).
    DWORD handshake = static_cast<DWORD>(FirstLimitMs());
    if (!SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, handshake)) return false;
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!SetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, redirects)) return false;
    // No credentials of the user's go anywhere, not even to the intranet.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!SetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, logon)) return false;
    if (secure && bundle_) {
      // The bundle's authorities are not the system's: WinHTTP lets an unknown authority pass
      // and keeps checking the host name and the dates; OnRequestStatus() judges the chain.
      DWORD security = 0;
      DWORD size = sizeof security;
      if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, &size)) {
        return false;
      }
      security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!SetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, security)) return false;
    }
    return true;
  }

  // The client's cookies for the request.
  static bool AddCookies(HINTERNET request, const std::string& cookies) {
    if (cookies.empty()) return true;
    // The store gives cookie-octets only, all ASCII, which WinHTTP sends as they are.
    std::wstring header = L"Cookie: ";
    for (const char c : cookies) header += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return ::WinHttpAddRequestHeaders(request, header.c_str(), static_cast<DWORD>(header.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) !=
           FALSE;
  }

  // The shorter of the two limits: under Wine, one limit covers the handshake and the wait for
  // the answer's head.
  int FirstLimitMs() const noexcept {
    return std::min(TimeoutMs(settings_.ConnectionTimeout), TimeoutMs(settings_.ResponseTimeout));
  }

  static bool SetOption(HINTERNET handle, DWORD option, DWORD& value) {
    return ::WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
  }

  // The header lines of the answer as WinHTTP keeps them: status line, fields, empty line.
  // `exact`: they give the head's bytes back exactly. Under an ANSI code page of two-byte
  // characters, bytes past ASCII may take the line end after them, and the next field with it,
  // out of this text (Wine, code page 932: `X-Name: あ` took the `Content-Length` line away,
  // while WinHTTP's own Content-Length kept it).
  static bool ReadHead(HINTERNET request, std::string& head, bool& exact) {
    DWORD size = 0;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return false;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    text.resize(size / sizeof(wchar_t));
    head = HeadBytes(text);
    CPINFO code_page{};
    const bool single_byte = ::GetCPInfo(CP_ACP, &code_page) && code_page.MaxCharSize == 1;
    exact = single_byte || std::all_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x80; });
    return true;
  }

  // Hands the head over a line at a time, each ending in CR LF, then the empty line.
  bool TellHead(std::string_view head, HttpExchangeListener& listener,
                HttpExchangeOutcome& outcome) {
    std::string line;
    while (!head.empty()) {
      const std::size_t end = head.find('\n');
      std::string_view piece = head.substr(0, end);
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.empty()) continue;
      line.assign(piece);
      line += "\r\n";
      if (!Tell(outcome, [&] { listener.HeaderLine(line); })) return false;
    }
    return Tell(outcome, [&] { listener.HeaderLine("\r\n"); });
  }

  // The framing fields of the answer as WinHTTP itself read them: its status, its version, and
  // each Content-Length and Transfer-Encoding line; and the fields the client reads that the
  // rendered head may have lost too. None when WinHTTP cannot tell them.
  static std::optional<TransportHeadView> HeadView(HINTERNET request) {
    TransportHeadView view;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    view.status = static_cast<int>(status);
    const std::optional<std::vector<std::string>> version = FieldLines(request, WINHTTP_QUERY_VERSION);
    if (!version || version->size() != 1) return std::nullopt;
    view.version = version->front() == "HTTP/1.1" ? 11 : version->front() == "HTTP/1.0" ? 10 : 0;
    std::optional<std::vector<std::string>> lengths =
        FieldLines(request, WINHTTP_QUERY_CONTENT_LENGTH);
    std::optional<std::vector<std::string>> codings =
        FieldLines(request, WINHTTP_QUERY_TRANSFER_ENCODING);
    if (!lengths || !codings) return std::nullopt;
    view.lengths = std::move(*lengths);
    view.codings = std::move(*codings);
    // In the order of kFieldsAsTransportRead.
    static constexpr DWORD kQueries[] = {WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_QUERY_CONTENT_ENCODING,
                                         WINHTTP_QUERY_LOCATION, WINHTTP_QUERY_SET_COOKIE};
    static_assert(std::size(kQueries) == std::size(kFieldsAsTransportRead));
    for (std::size_t i = 0; i < std::size(kQueries); ++i) {
      const std::string name(kFieldsAsTransportRead[i]);
      std::optional<std::vector<std::string>> values = FieldLines(request, kQueries[i]);
      if (!values) return std::nullopt;
      for (std::string& value : *values) view.fields.emplace_back(name, std::move(value));
    }
    return view;
  }

  // Every value WinHTTP holds for one field, one per line it read, in order: empty without
  // one. A value whose characters are not all ASCII is kept as text that no framing rule takes.
  static std::optional<std::vector<std::string>> FieldLines(HINTERNET request, DWORD field) {
    std::vector<std::string> values;
    for (DWORD index = 0;;) {
      const DWORD asked = index;
      DWORD size = 0;
      if (::WinHttpQueryHeaders(request, field, WINHTTP_HEADER_NAME_BY_INDEX,
                                WINHTTP_NO_OUTPUT_BUFFER, &size, &index)) {
        values.emplace_back();  // an empty value
      } else if (::GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) {
        return values;
      } else if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
      } else {
        index = asked;
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (!::WinHttpQueryHeaders(request, field, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                                   &size, &index)) {
          return std::nullopt;
        }
        text.resize(size / sizeof(wchar_t));
        std::string value;
        for (const wchar_t c : text) value += c > 0 && c < 0x80 ? static_cast<char>(c) : '\x7F';
        values.push_back(std::move(value));
      }
      if (index <= asked) return values;  // WinHTTP did not move on: one value only
    }
  }

  // Reads the body to its end, handing each piece over as it comes, never more of it than a
  // length WinHTTP read (Wine hands over bytes past it).
  bool ReadBody(HINTERNET request, const TransportHeadView& view, HttpExchangeListener& listener,
                HttpExchangeOutcome& outcome) {
    if (!buffer_) buffer_ = std::make_unique<char[]>(kReadBlock);
    // The length the lines give, blanks about it and the same value repeated allowed, as the
    // client reads it: WinHTTP itself may read on past it.
    std::optional<std::uint64_t> left;
    for (const std::string& line : view.lengths) {
      if (!view.codings.empty()) break;
      const std::string_view text = TrimBlanks(line, " \t");
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (error != std::errc() || end != text.data() + text.size() || (left && *left != length)) {
        left.reset();
        break;
      }
      left = length;
    }
    const bool chunked = view.codings.size() == 1 && EqualsIgnoringAsciiCase(view.codings[0], "chunked");
    bool received = false;
    for (;;) {
      if (left && *left == 0) return true;
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request, &available)) {
        // Wine 8 fails with ERROR_INSUFFICIENT_BUFFER where a chunked body's first chunk is its
        // last: that is the end of an empty body, for which Windows gives 0 bytes.
        if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && !received && chunked) {
          outcome.last_chunk_seen = !events_.closed_after_head || AnnouncesClose(request);
          return true;
        }
        return Fail(outcome);
      }
      if (available == 0) break;
      DWORD read = 0;
      if (!::WinHttpReadData(request, buffer_.get(), std::min(available, kReadBlock), &read)) {
        return Fail(outcome);
      }
      if (read == 0) break;
      received = true;
      std::string_view bytes(buffer_.get(), read);
      if (left) {
        bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*left, read)));
        *left -= bytes.size();
      }
      if (!Tell(outcome, [&] { listener.BodyBytes(bytes); })) return false;
    }
    // The end of a chunked body. Windows' WinHTTP fails one cut before its last chunk itself;
    // Wine's reports the cut as the end. Either way, a connection that closed by the time the
    // end came, from a server that did not say it would close it, ended the body, not its last
    // chunk. A server that says so may close it right after the last chunk: there only
    // Windows' own check holds.
    if (chunked) outcome.last_chunk_seen = !events_.closed_after_head || AnnouncesClose(request);
    return true;
  }

  // Whether the answer says that its server closes the connection after it.
  static bool AnnouncesClose(HINTERNET request) {
    const std::optional<std::vector<std::string>> options =
        FieldLines(request, WINHTTP_QUERY_CONNECTION);
    if (!options) return false;
    for (const std::string& value : *options) {
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        if (EqualsIgnoringAsciiCase(TrimBlanks(rest.substr(0, comma)), "close")) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return false;
  }

  // Records the failure that WinHTTP has just reported; false, to end the exchange.
  static bool Fail(HttpExchangeOutcome& outcome, TransportStep step = TransportStep::kTransfer) {
    const DWORD error = ::GetLastError();
    outcome.failure = FailureFromError(error);
    outcome.failure.step = step;
    if (error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED ||
        error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY) {
      outcome.client_certificate_requested = true;
    }
    return false;
  }

  // Hands something to the listener; what it throws ends the exchange and goes in the outcome.
  template <typename Call>
  static bool Tell(HttpExchangeOutcome& outcome, Call&& call) noexcept {
    try {
      call();
      return true;
    } catch (...) {
      outcome.error = std::current_exception();
      return false;
    }
  }

  THTTPClientSettings settings_;
  std::shared_ptr<WinHttpSession> session_;  // the run's, or this transport's own
  bool request_told_ = false;                // the listener has heard that the request went out
  bool met_dead_connection_ = false;         // the request met a kept connection that had ended
  std::optional<BundleTrust> bundle_;  // with a bundle: the authorities it names, and no other
  RequestEvents events_;               // of the request under way
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

THTTPClientSettings THTTPClientSettings::Defaults() { return THTTPClientSettings{}; }

std::shared_ptr<HttpConnectionPool> MakeHttpConnectionPool(std::string_view user_agent) {
  try {
    return std::make_shared<WinHttpSession>(user_agent);
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

std::unique_ptr<HttpTransport> MakeHttpTransport(const THTTPClientSettings& settings) {
  try {
    return std::make_unique<WinHttpTransport>(settings);
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

}  // namespace dbrefresh
