#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/BuildSettings.h"
#include "platform/Exception.h"
#include "platform/GrowableBuffer.h"
#include "platform/Gzip.h"
#include "platform/HttpErrors.h"
#include "platform/HttpUrl.h"
#include "platform/SocketActivity.h"

namespace dbrefresh {
namespace {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Room beyond the body, so that the caller can end the text with a line break without moving
// a body of a hundred megabytes.
constexpr size_t kBodyHeadroom = 16;
// The longest the transfer loop sleeps between two looks at the clock.
constexpr int kMaxPollMs = 1000;
// libcurl's own limit on connecting, which would count a handshake that keeps receiving bytes
// as a whole; the client's transfer loop times the silence instead.
constexpr long kLibraryConnectLimitMs = std::numeric_limits<int>::max();

const char kSessionFailure[] = "セッション ハンドルの取得中にエラーが発生しました";

// libcurl's global state, set up once per process, from whichever thread comes first.
void EnsureCurlInitialised() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw ENetHTTPClientException(kSessionFailure);
}

// The ex-data slot of an OpenSSL context that leads back to the transfer's state.
int SslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string JoinedHeader(const HeaderList& headers, std::string_view name) {
  std::string value;
  bool found = false;
  for (const auto& [header_name, header_value] : headers) {
    if (!EqualsIgnoringCase(header_name, name)) continue;
    if (found) value += ", ";
    value += header_value;
    found = true;
  }
  return value;
}

// False when the answer's Content-Length lines (or the values of one line, separated by commas)
// do not all say the same; repeating one value is allowed.
bool HasOneContentLength(const HeaderList& headers) {
  std::optional<unsigned long long> length;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoringCase(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = TrimSpace(rest.substr(0, comma));
      unsigned long long number = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
      if (item.empty() || error != std::errc() || end != item.data() + item.size()) return false;
      if (length && *length != number) return false;
      length = number;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Whether the body of an answer with this status and these headers ends only where the
// connection ends: not chunked, no Content-Length, and a status that has a body.
bool EndsWithTheConnection(int status, const HeaderList& headers) {
  if (status < 200 || status == 204 || status == 304) return false;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding")) {
      return false;
    }
  }
  return true;
}

class THTTPResponse final : public IHTTPResponse {
 public:
  // `checked`, when there is one, has been fed the whole body as it arrived.
  THTTPResponse(int status, std::string reason, HeaderList headers, GrowableBuffer body,
                std::optional<Utf8Validator> checked)
      : status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)),
        body_(std::move(body)),
        checked_(checked) {}

  int StatusCode() const noexcept override { return status_; }
  const std::string& StatusText() const noexcept override { return reason_; }
  std::string HeaderValue(std::string_view name) const override {
    return JoinedHeader(headers_, name);
  }
  std::string_view ContentBytes() const noexcept override { return body_.View(); }

  std::string ContentAsString(const TUTF8Encoding& encoding) && override {
    GrowableBuffer bytes = std::move(body_);
    if (HeaderValue("Content-Encoding") == "gzip") {
      std::string inflated = InflateGzip(bytes.View(), kBodyHeadroom);
      bytes = GrowableBuffer();  // the compressed bytes go before the text is checked
      return encoding.GetString(std::move(inflated));
    }
    std::string text = bytes.TakeString(kBodyHeadroom);
    return checked_ ? encoding.GetString(std::move(text), *checked_)
                    : encoding.GetString(std::move(text));
  }

 private:
  int status_;
  std::string reason_;
  HeaderList headers_;
  GrowableBuffer body_;
  std::optional<Utf8Validator> checked_;
};

}  // namespace

THTTPClientSettings THTTPClientSettings::Defaults() {
  THTTPClientSettings settings;
  settings.CaBundle = std::string(build_settings::CaBundle());
  return settings;
}

class THTTPClient::Impl {
 public:
  explicit Impl(THTTPClientSettings settings) : settings_(std::move(settings)) {
    EnsureCurlInitialised();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
      Release();
      throw ENetHTTPClientException(kSessionFailure);
    }
    try {
      Configure();
    } catch (...) {
      Release();
      throw;
    }
  }

  ~Impl() { Release(); }

  std::unique_ptr<IHTTPResponse> Get(const std::string& given_url) {
    std::string url = PrepareRequestUrl(given_url);
    int redirects = 0;
    for (;;) {
      Transfer(url);
      long status = exchange_.proxy_status;
      if (status == 0) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (exchange_.proxy_status == 0 && status >= 300 && status <= 399) {
        const std::string location = JoinedHeader(exchange_.headers, "Location");
        if (!TrimSpace(location).empty()) {
          if (++redirects > kHttpMaxRedirects) {
            throw ENetHTTPRequestException("リダイレクトの最大数 (" +
                                           std::to_string(kHttpMaxRedirects) + ") を超えました");
          }
          url = ResolveRedirectUrl(url, location);
          continue;
        }
      }
      // A server that asked for a client certificate and then refuses the request refuses it
      // for the certificate that was not offered, whatever status it chose to say so with.
      if (exchange_.client_certificate_requested && (status < 200 || status > 299)) {
        ThrowClientCertificateNeeded();
      }
      auto response =
          std::make_unique<THTTPResponse>(static_cast<int>(status), std::move(exchange_.reason),
                                          std::move(exchange_.headers), std::move(exchange_.body),
                                          exchange_.body_check);
      exchange_ = Exchange{};
      return response;
    }
  }

 private:
  // What one request and its answer leave behind; started afresh for every request.
  struct Exchange {
    HttpStage stage = HttpStage::kSending;
    bool client_certificate_requested = false;
    bool tls_close_received = false;  // the server ended the TLS session with close_notify
    // The last sign of life: the start, a byte received, the request gone out.
    Clock::time_point last_activity{};
    std::string reason;
    HeaderList headers;
    GrowableBuffer body;
    // The UTF-8 check of a body that is not compressed, fed as the bytes arrive.
    std::optional<Utf8Validator> body_check;
    int block_status = 0;      // status of the header block being read
    long proxy_status = 0;     // a proxy's refusal of the tunnel (CONNECT), when that ends it
    std::exception_ptr error;  // raised inside a callback, rethrown after the transfer
  };

  template <typename T>
  void Set(CURLoption option, T value) {
    if (curl_easy_setopt(easy_, option, value) != CURLE_OK) {
      throw ENetHTTPClientException(kSessionFailure);
    }
  }

  void Configure() {
    // The request: GET over HTTP/1.1, the User-Agent and no other header of the client's own.
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_HTTPGET, 1L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const std::string user_agent(kHttpUserAgent);
    Set(CURLOPT_USERAGENT, user_agent.c_str());                // libcurl keeps its own copy
    request_headers_ = curl_slist_append(nullptr, "Accept:");  // no "Accept: */*"
    if (request_headers_ == nullptr) throw std::bad_alloc();
    Set(CURLOPT_HTTPHEADER, request_headers_);
    Set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));

    // Redirects are the client's own loop; only http and https, here too as a defence.
    Set(CURLOPT_FOLLOWLOCATION, 0L);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // The in-memory cookie engine, for the life of this handle; no jar is ever written.
    Set(CURLOPT_COOKIEFILE, "");

    // Time-outs: all in Transfer(), which sees every byte that arrives.
    Set(CURLOPT_CONNECTTIMEOUT_MS, kLibraryConnectLimitMs);
    Set(CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    Set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));

    // TLS: peer and host name always verified.
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.CaBundle.empty()) {
      Set(CURLOPT_CAINFO, settings_.CaBundle.c_str());
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    Set(CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext);
    Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));

    // The answer.
    Set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    Set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    Set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    Set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    // The debug stream tells when the request has gone out; nothing is printed.
    Set(CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
    Set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
    Set(CURLOPT_VERBOSE, 1L);
  }

  void Release() noexcept {
    if (multi_ != nullptr && easy_ != nullptr && attached_) {
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    request_headers_ = nullptr;
  }

  // Sends one request for `url` and reads its whole answer into exchange_.
  void Transfer(const std::string& url) {
    exchange_ = Exchange{};
    exchange_.last_activity = Clock::now();
    Set(CURLOPT_URL, url.c_str());
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      ThrowTransferFailure(CURLE_FAILED_INIT, HttpStage::kSending, false);
    }
    attached_ = true;

    CURLcode result = CURLE_OK;
    bool stalled = false;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (exchange_.error) break;
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
          result = message->data.result;
          done = true;
        }
      }
      if (done) break;

      // No byte for the stage's limit ends the transfer. Before the connection stands that
      // is the time since the start; after it, the time since the last byte received, the
      // handshake's included.
      if (sockets_.BytesArrived()) exchange_.last_activity = Clock::now();
      const auto limit = exchange_.stage == HttpStage::kSending ? settings_.ConnectionTimeout
                                                                : settings_.ResponseTimeout;
      const auto idle = Clock::now() - exchange_.last_activity;
      if (idle >= limit) {
        stalled = true;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle);
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, kMaxPollMs));
      if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(multi_, easy_);  // an unfinished transfer's connection is closed
    attached_ = false;

    if (exchange_.error) std::rethrow_exception(exchange_.error);
    if (stalled) {
      ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, exchange_.stage,
                           exchange_.client_certificate_requested);
    }
    if (result != CURLE_OK && exchange_.stage == HttpStage::kSending) {
      // A proxy that refuses the tunnel (407 and the like) gives the final answer itself,
      // as the HTTP service does: its status and headers, no body.
      long proxy_status = 0;
      curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
      if (proxy_status >= 300) {
        exchange_.proxy_status = proxy_status;
        exchange_.body = GrowableBuffer();
        exchange_.body_check.reset();
        return;
      }
    }
    if (result != CURLE_OK) {
      ThrowTransferFailure(result, exchange_.stage, exchange_.client_certificate_requested);
    }
    if (EndsWithTheConnection(exchange_.block_status, exchange_.headers) && IsTls() &&
        !exchange_.tls_close_received) {
      // The library takes any end of the stream as the end of such a body; without the TLS
      // closing message it may as well be a cut, and a cut sheet is never a sheet.
      ThrowTransferFailure(CURLE_RECV_ERROR, HttpStage::kReadingBody,
                           exchange_.client_certificate_requested);
    }
  }

  bool IsTls() {
    const char* scheme = nullptr;
    return curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
           EqualsIgnoringCase(scheme, "https");
  }

  // ---- libcurl and OpenSSL callbacks

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* self = static_cast<Impl*>(user);
    Exchange& exchange = self->exchange_;
    switch (type) {
      case CURLINFO_HEADER_OUT:
        // The request itself (not a proxy's CONNECT) has been written to the connection.
        if (exchange.stage == HttpStage::kSending && size >= 4 &&
            std::string_view(data, 4) == "GET ") {
          exchange.stage = HttpStage::kReceiving;
          exchange.last_activity = Clock::now();
        }
        break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN:
        exchange.last_activity = Clock::now();
        break;
      default:
        break;
    }
    return 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t length = size * count;
    try {
      self->TakeHeaderLine(std::string_view(data, length));
    } catch (...) {
      self->exchange_.error = std::current_exception();
      return 0;  // aborts the transfer
    }
    return length;
  }

  void TakeHeaderLine(std::string_view line) {
    Exchange& exchange = exchange_;
    exchange.last_activity = Clock::now();
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A status line starts a new header block (an interim answer or a proxy's answer to
      // CONNECT may come before the real one).
      exchange.headers.clear();
      std::string_view rest = TrimSpace(line);
      const size_t space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      const size_t reason_at = rest.find(' ');
      exchange.block_status = 0;
      std::from_chars(rest.data(), rest.data() + std::min(rest.size(), size_t{3}),
                      exchange.block_status);
      exchange.reason = reason_at == std::string_view::npos
                            ? std::string()
                            : std::string(TrimSpace(rest.substr(reason_at + 1)));
      return;
    }
    if (TrimSpace(line).empty()) {
      // The end of a header block. The answer to the request is complete with its first block
      // that is not an interim (1xx) one.
      if (!HasOneContentLength(exchange.headers)) {
        // Two lengths that differ leave the end of the body to a guess.
        ThrowTransferFailure(CURLE_WEIRD_SERVER_REPLY, exchange.stage, false);
      }
      if (exchange.stage == HttpStage::kReceiving && exchange.block_status >= 200) {
        exchange.stage = HttpStage::kReadingBody;
        if (JoinedHeader(exchange.headers, "Content-Encoding") != "gzip") {
          exchange.body_check.emplace();
        }
      }
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !exchange.headers.empty()) {
      std::string& value = exchange.headers.back().second;  // an obsolete folded line
      if (!value.empty()) value += ' ';
      value += TrimSpace(line);
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    exchange.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t length = size * count;
    try {
      self->exchange_.body.Append({data, length});
      if (self->exchange_.body_check) self->exchange_.body_check->Feed({data, length});
      self->exchange_.last_activity = Clock::now();
    } catch (...) {
      self->exchange_.error = std::current_exception();
      return 0;  // aborts the transfer
    }
    return length;
  }

  static CURLcode OnSslContext(CURL*, void* ssl_context, void* user) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    const int index = SslContextIndex();
    if (index < 0 || SSL_CTX_set_ex_data(context, index, user) != 1) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_client_cert_cb(context, &Impl::OnClientCertificateRequest);
    SSL_CTX_set_info_callback(context, &Impl::OnTlsEvent);
    return CURLE_OK;
  }

  // Notes the server's close_notify, the one sign that a body ended by the connection's end
  // is whole.
  static void OnTlsEvent(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
      return;
    }
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslContextIndex()));
    if (self != nullptr) self->exchange_.tls_close_received = true;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    try {
      self->sockets_.Opened(socket);
    } catch (...) {
      ::close(socket);
      return CURL_SOCKET_BAD;
    }
    return socket;
  }

  static int OnCloseSocket(void* user, curl_socket_t socket) {
    static_cast<Impl*>(user)->sockets_.Closed(socket);
    return ::close(socket);
  }

  // OpenSSL asks for a client certificate because the server wants one; there is none.
  static int OnClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslContextIndex()));
    if (self != nullptr) self->exchange_.client_certificate_requested = true;
    return 0;
  }

  THTTPClientSettings settings_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* request_headers_ = nullptr;
  bool attached_ = false;
  SocketActivity sockets_;
  Exchange exchange_;
};

THTTPClient::THTTPClient() : THTTPClient(THTTPClientSettings::Defaults()) {}

THTTPClient::THTTPClient(THTTPClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

THTTPClient::~THTTPClient() = default;

std::unique_ptr<IHTTPResponse> THTTPClient::Get(const std::string& url) { return impl_->Get(url); }

}  // namespace dbrefresh
