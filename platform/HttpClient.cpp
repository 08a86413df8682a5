#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/AsciiText.h"
#include "platform/Exception.h"
#include "platform/GrowableBuffer.h"
#include "platform/Gzip.h"
#include "platform/HttpAnswerHead.h"
#include "platform/HttpErrors.h"
#include "platform/HttpUrl.h"
#include "platform/SocketActivity.h"

namespace dbrefresh {
namespace {

using Clock = std::chrono::steady_clock;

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

// Sole owner of a client's libcurl handles: the easy handle, the multi handle that drives it
// and the list of request headers it points to.
class CurlHandles {
 public:
  CurlHandles() {
    EnsureCurlInitialised();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw ENetHTTPClientException(kSessionFailure);
    request_headers_.reset(curl_slist_append(nullptr, "Accept:"));
    if (!request_headers_) throw std::bad_alloc();
  }

  CURL* Easy() const noexcept { return easy_.get(); }
  CURLM* Multi() const noexcept { return multi_.get(); }
  curl_slist* RequestHeaders() const noexcept { return request_headers_.get(); }

  // The easy handle attached to the multi handle for one transfer; detached (which closes the
  // connection of an unfinished transfer) when it ends.
  class Attachment {
   public:
    explicit Attachment(const CurlHandles& handles) noexcept
        : handles_(curl_multi_add_handle(handles.Multi(), handles.Easy()) == CURLM_OK ? &handles
                                                                                      : nullptr) {}
    ~Attachment() {
      if (handles_ != nullptr) curl_multi_remove_handle(handles_->Multi(), handles_->Easy());
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    explicit operator bool() const noexcept { return handles_ != nullptr; }

   private:
    const CurlHandles* handles_;
  };
  Attachment Attach() const noexcept { return Attachment(*this); }

 private:
  struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
  };
  struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
  };
  struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  // Declared so that they go in this order: the multi handle before the easy handle it drove.
  std::unique_ptr<curl_slist, ListCleanup> request_headers_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
};

// An answer that sends the client on: a 3xx status with a Location. A 3xx without one is a
// final answer.
bool IsRedirect(const HttpAnswerHead& head) {
  return head.status >= 300 && head.status <= 399 && !TrimBlanks(head.Value("Location")).empty();
}

// The ex-data slot of an OpenSSL context that leads back to the transfer's state.
int SslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class THTTPResponse final : public IHTTPResponse {
 public:
  // `checked`, when there is one, has been fed the whole body as it arrived.
  THTTPResponse(int status, HttpAnswerHead head, GrowableBuffer body,
                std::optional<Utf8Validator> checked)
      : status_(status), head_(std::move(head)), body_(std::move(body)), checked_(checked) {}

  int StatusCode() const noexcept override { return status_; }
  const std::string& StatusText() const noexcept override { return head_.reason; }
  std::string HeaderValue(std::string_view name) const override { return head_.Value(name); }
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
  HttpAnswerHead head_;
  GrowableBuffer body_;
  std::optional<Utf8Validator> checked_;
};

}  // namespace

THTTPClientSettings THTTPClientSettings::Defaults() { return THTTPClientSettings{}; }

class THTTPClient::Impl {
 public:
  explicit Impl(THTTPClientSettings settings) : settings_(std::move(settings)) { Configure(); }

  std::unique_ptr<IHTTPResponse> Get(const std::string& given_url, IHTTPBodySink* sink) {
    std::string url = PrepareRequestUrl(given_url);
    sink_ = sink;
    int redirects = 0;
    for (;;) {
      const TransferOutcome outcome = Transfer(url);
      RaiseForOutcome(outcome);
      long status = outcome.proxy_status;
      if (status == 0) curl_easy_getinfo(curl_.Easy(), CURLINFO_RESPONSE_CODE, &status);
      if (outcome.proxy_status == 0 && IsRedirect(exchange_.head)) {
        if (++redirects > kHttpMaxRedirects) {
          throw ENetHTTPRequestException("リダイレクトの最大数 (" +
                                         std::to_string(kHttpMaxRedirects) + ") を超えました");
        }
        url = ResolveRedirectUrl(url, exchange_.head.Value("Location"));
        continue;
      }
      // A server that asked for a client certificate and then refuses the request refuses it
      // for the certificate that was not offered, whatever status it chose to say so with.
      if (outcome.client_certificate_requested && (status < 200 || status > 299)) {
        ThrowClientCertificateNeeded();
      }
      auto response =
          std::make_unique<THTTPResponse>(static_cast<int>(status), std::move(exchange_.head),
                                          std::move(exchange_.body), exchange_.body_check);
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
    std::string block;    // the lines of the header block being received
    HttpAnswerHead head;  // the last whole header block: the answer's, once it is complete
    // Where the body goes: nowhere for a redirect's body, else the sink or `body`.
    enum class BodyTarget { kDrop, kSink, kKeep } body_target = BodyTarget::kDrop;
    GrowableBuffer body;
    // The UTF-8 check of a body that is not compressed, fed as the bytes arrive.
    std::optional<Utf8Validator> body_check;
    std::exception_ptr error;  // raised inside a callback, rethrown after the transfer
  };

  // How one transfer ended, as far as the decision to raise goes.
  struct TransferOutcome {
    CURLcode result = CURLE_OK;
    HttpStage stage = HttpStage::kSending;
    bool stalled = false;  // no byte for the stage's time-out
    bool client_certificate_requested = false;
    bool cut = false;          // a body ended by a bare close of a TLS connection
    long proxy_status = 0;     // a proxy's refusal of the tunnel, the final answer
    std::exception_ptr error;  // raised inside a callback
  };

  template <typename T>
  void Set(CURLoption option, T value) {
    if (curl_easy_setopt(curl_.Easy(), option, value) != CURLE_OK) {
      throw ENetHTTPClientException(kSessionFailure);
    }
  }

  void Configure() {
    // The request: GET over HTTP/1.1, the User-Agent and no other header of the client's own.
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_HTTPGET, 1L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const std::string user_agent(kHttpUserAgent);
    Set(CURLOPT_USERAGENT, user_agent.c_str());       // libcurl keeps its own copy
    Set(CURLOPT_HTTPHEADER, curl_.RequestHeaders());  // "Accept:": no "Accept: */*"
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

  // Sends one request for `url` and reads its whole answer into exchange_; says how it ended.
  TransferOutcome Transfer(const std::string& url) {
    exchange_ = Exchange{};
    exchange_.last_activity = Clock::now();
    Set(CURLOPT_URL, url.c_str());
    TransferOutcome outcome;
    const CurlHandles::Attachment attached = curl_.Attach();
    if (!attached) {
      outcome.result = CURLE_FAILED_INIT;
      return outcome;
    }
    for (;;) {
      int running = 0;
      if (curl_multi_perform(curl_.Multi(), &running) != CURLM_OK) {
        outcome.result = CURLE_FAILED_INIT;
        break;
      }
      if (exchange_.error) break;
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(curl_.Multi(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl_.Easy()) {
          outcome.result = message->data.result;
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
        outcome.stalled = true;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle);
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, kMaxPollMs));
      if (curl_multi_poll(curl_.Multi(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        outcome.result = CURLE_FAILED_INIT;
        break;
      }
    }
    // Detaching closes the connection of an unfinished transfer.
    outcome.stage = exchange_.stage;
    outcome.client_certificate_requested = exchange_.client_certificate_requested;
    outcome.error = exchange_.error;
    if (outcome.result != CURLE_OK && exchange_.stage == HttpStage::kSending) {
      // A proxy that refuses the tunnel (407 and the like) gives the final answer itself,
      // as the HTTP service does: its status and headers, no body.
      long proxy_status = 0;
      curl_easy_getinfo(curl_.Easy(), CURLINFO_HTTP_CONNECTCODE, &proxy_status);
      if (proxy_status >= 300) {
        outcome.proxy_status = proxy_status;
        exchange_.body = GrowableBuffer();
        exchange_.body_check.reset();
      }
    }
    // The library takes any end of the stream as the end of a body that the connection's end
    // ends; without the TLS closing message it may as well be a cut.
    outcome.cut = outcome.result == CURLE_OK && BodyEndsWithConnection(exchange_.head) && IsTls() &&
                  !exchange_.tls_close_received;
    return outcome;
  }

  // The one place that decides whether a transfer failed, and how.
  static void RaiseForOutcome(const TransferOutcome& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (outcome.stalled) {
      ThrowTransferFailure(CURLE_OPERATION_TIMEDOUT, outcome.stage,
                           outcome.client_certificate_requested);
    }
    if (outcome.proxy_status != 0) return;  // the proxy's refusal is the final answer
    if (outcome.result != CURLE_OK) {
      ThrowTransferFailure(outcome.result, outcome.stage, outcome.client_certificate_requested);
    }
    if (outcome.cut) {
      ThrowTransferFailure(CURLE_RECV_ERROR, HttpStage::kReadingBody,
                           outcome.client_certificate_requested);
    }
  }

  bool IsTls() {
    const char* scheme = nullptr;
    return curl_easy_getinfo(curl_.Easy(), CURLINFO_SCHEME, &scheme) == CURLE_OK &&
           scheme != nullptr && EqualsIgnoringAsciiCase(scheme, "https");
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
    // Trailer fields after a chunked body are no part of the answer's head.
    if (exchange.stage == HttpStage::kReadingBody) return;
    exchange.block.append(line);
    if (!TrimBlanks(line).empty()) return;
    // A whole header block. Before the request is out it is a proxy's answer to CONNECT; after
    // it, interim (1xx) answers may come before the one that answers the request.
    const bool answering = exchange.stage == HttpStage::kReceiving;
    HttpAnswerHead head =
        answering ? ParseFinalAnswerHead(exchange.block) : ParseAnswerHead(exchange.block);
    if (answering && head.status == 0) return;  // interim answers only, so far
    exchange.block.clear();
    if (!HasOneContentLength(head.headers)) {
      // Two lengths that differ leave the end of the body to a guess.
      ThrowTransferFailure(CURLE_WEIRD_SERVER_REPLY, exchange.stage, false);
    }
    exchange.head = std::move(head);
    if (answering) {
      exchange.stage = HttpStage::kReadingBody;
      if (IsRedirect(exchange.head)) {
        exchange.body_target = Exchange::BodyTarget::kDrop;
      } else if (sink_ != nullptr) {
        exchange.body_target = Exchange::BodyTarget::kSink;
        sink_->BeginBody(exchange.head);
      } else {
        exchange.body_target = Exchange::BodyTarget::kKeep;
        if (exchange.head.Value("Content-Encoding") != "gzip") exchange.body_check.emplace();
      }
    }
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t length = size * count;
    try {
      Exchange& exchange = self->exchange_;
      switch (exchange.body_target) {
        case Exchange::BodyTarget::kDrop:
          break;
        case Exchange::BodyTarget::kSink:
          self->sink_->TakeBody({data, length});
          break;
        case Exchange::BodyTarget::kKeep:
          exchange.body.Append({data, length});
          if (exchange.body_check) exchange.body_check->Feed({data, length});
          break;
      }
      exchange.last_activity = Clock::now();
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
  IHTTPBodySink* sink_ = nullptr;  // of the Get under way, if it has one
  // What the callbacks reach: declared before the handles, so that it outlives their cleanup,
  // which still closes sockets and TLS sessions through them.
  SocketActivity sockets_;
  Exchange exchange_;
  CurlHandles curl_;
};

THTTPClient::THTTPClient(THTTPClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

THTTPClient::~THTTPClient() = default;

std::unique_ptr<IHTTPResponse> THTTPClient::Get(const std::string& url) {
  return impl_->Get(url, nullptr);
}

std::unique_ptr<IHTTPResponse> THTTPClient::Get(const std::string& url, IHTTPBodySink& sink) {
  return impl_->Get(url, &sink);
}

}  // namespace dbrefresh
