// The transport over libcurl and OpenSSL.
//
// One easy handle per transport, driven through a multi handle of its own so that the
// transport can time the silence of an answer to the millisecond, counting every byte that the
// system has received (SocketActivity), not only those the library has read. Proxy: libcurl's
// standard variables (https_proxy, no_proxy, ...).
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/AsciiText.h"
#include "platform/HttpTransport.h"
#include "platform/linux/CurlFailure.h"
#include "platform/linux/CurlSession.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/LibraryMemory.h"
#include "platform/linux/SocketActivity.h"

namespace dbrefresh {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `bytes` end with an empty line (LF or CR LF after a line end): the end of a chunked
// body's trailer.
bool EndsWithEmptyLine(std::string_view bytes) noexcept {
  if (bytes.empty() || bytes.back() != '\n') return false;
  bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return !bytes.empty() && bytes.back() == '\n';
}

// The longest the transfer loop sleeps between two looks at the clock.
constexpr int kMaxPollMs = 1000;
// libcurl's own limit on connecting, which would count a handshake that keeps receiving bytes
// as a whole; the transfer loop times the silence instead.
constexpr long kLibraryConnectLimitMs = std::numeric_limits<int>::max();

// A library that cannot be set up, or a handle that refuses an option.
const TransportFailure kSessionFailure{kHttpErrorInternal, false, false, false};

// The ex-data slot of an OpenSSL context that leads back to the transport.
int SslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The ex-data slots of one TLS connection: the route of the transport using it now, a mark
// that its server asked for a client certificate during the handshake, and a mark that its
// server has ended it with close_notify.
int SslRouteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int SslClientCertificateRequestedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int SslCloseNotifyReceivedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Outside the unnamed namespace: the pool's routes lead to it (platform/linux/CurlSession.h).
class CurlHttpTransport final : public HttpTransport {
 public:
  explicit CurlHttpTransport(THTTPClientSettings settings)
      : settings_(std::move(settings)),
        pool_(std::dynamic_pointer_cast<CurlConnectionPool>(settings_.ConnectionPool)),
        route_(pool_ ? pool_->NewRoute() : own_route_) {
    route_.transport = this;
    Configure();
  }
  ~CurlHttpTransport() override { route_.transport = nullptr; }
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  HttpExchangeOutcome Exchange(const std::string& url, const std::string& cookies,
                               HttpExchangeListener& listener) override {
    exchange_ = ExchangeState{};
    sockets_.Reset();
    exchange_.listener = &listener;
    exchange_.progress = RequestProgress(listener);
    exchange_.last_activity = Clock::now();
    HttpExchangeOutcome outcome;
    const std::uint64_t set_up_shortages = LibraryMemoryShortagesOnThisThread();
    CURLcode set_up = curl_easy_setopt(curl_.Easy(), CURLOPT_URL, url.c_str());
    if (set_up == CURLE_OK) {
      set_up = curl_easy_setopt(curl_.Easy(), CURLOPT_COOKIE,
                                cookies.empty() ? nullptr : cookies.c_str());
    }
    if (set_up != CURLE_OK) {
      outcome.failure = TransportFailureFromCurlCode(
          set_up, LibraryMemoryShortagesOnThisThread() != set_up_shortages);
      if (!outcome.failure.out_of_memory) outcome.failure = kSessionFailure;
      return outcome;
    }
    const std::uint64_t shortages = LibraryMemoryShortagesOnThisThread();
    CURLcode result = Run();
    const bool memory_ran_out = LibraryMemoryShortagesOnThisThread() != shortages;
    exchange_.request_socket.Close();
    outcome.client_certificate_requested = exchange_.client_certificate_requested;
    outcome.orderly_tls_end = exchange_.orderly_tls_end;
    outcome.error = exchange_.error;
    outcome.tls = IsTls();
    if (exchange_.stalled) result = CURLE_OPERATION_TIMEDOUT;
    if (exchange_.answered_then_given_up) result = CURLE_WEIRD_SERVER_REPLY;
    const RequestStage stage = exchange_.progress.Stage();
    if (result != CURLE_OK && stage == RequestStage::kPrepared && !exchange_.stalled) {
      // A proxy that refuses the tunnel (407 and the like) gives the final answer itself.
      long proxy_status = 0;
      curl_easy_getinfo(curl_.Easy(), CURLINFO_HTTP_CONNECTCODE, &proxy_status);
      if (proxy_status >= 300) {
        outcome.proxy_status = proxy_status;
        return outcome;
      }
    }
    // libcurl refuses a header line longer than its limit (100 KiB) with its out-of-memory
    // code: there that code says the answer is too large, unless an allocation of libcurl's or
    // OpenSSL's failed meanwhile (memory_ran_out), which is memory running out.
    if (result == CURLE_OUT_OF_MEMORY && stage >= RequestStage::kSent && !exchange_.body_started) {
      result = CURLE_WEIRD_SERVER_REPLY;
    }
    // libcurl (7.88) stops with its code for a bad argument at a head whose first field line
    // begins with a blank, and at a chunk size written "0x...": answers it cannot read.
    if (result == CURLE_BAD_FUNCTION_ARGUMENT && stage >= RequestStage::kSent) {
      result = CURLE_WEIRD_SERVER_REPLY;
    }
    outcome.failure = TransportFailureFromCurlCode(result, memory_ran_out);
    // libcurl fails a chunked transfer cut before its last chunk or inside its trailer, but
    // (7.88) takes one whose closing empty line lacks its LF for whole: the bytes as received
    // must end with that empty line too. (Only the client knows whether the body was chunked.)
    outcome.last_chunk_seen = result == CURLE_OK && EndsWithEmptyLine(exchange_.body_tail);
    if (result == CURLE_OK) exchange_.progress.Reach(RequestStage::kEnded);
    return outcome;
  }

 private:
  // What one exchange leaves behind; started afresh for every one.
  struct ExchangeState {
    HttpExchangeListener* listener = nullptr;
    RequestProgress progress;
    bool body_started = false;  // a byte of the body has been handed over
    bool stalled = false;
    bool client_certificate_requested = false;
    // The TLS connection that the request went out on last, whose end is the answer's, and
    // whether its server has ended it with close_notify.
    const SSL* answer_connection = nullptr;
    bool orderly_tls_end = false;
    // The last four bytes of the body as received, transfer framing and all.
    std::string body_tail;
    // A plain connection that the request went out on: a copy of its socket, which outlives
    // libcurl's close of it, and what it had received before the request.
    FileDescriptor request_socket;
    SocketActivity::Received received_before_request;
    // libcurl gave up that connection after it had answered, to send the request again.
    bool answered_then_given_up = false;
    // The last sign of life: the start, a byte received, the request gone out.
    Clock::time_point last_activity{};
    std::exception_ptr error;  // raised by the listener, handed back in the outcome
  };

  template <typename T>
  void Set(CURLoption option, T value) {
    const std::uint64_t shortages = LibraryMemoryShortagesOnThisThread();
    const CURLcode result = curl_easy_setopt(curl_.Easy(), option, value);
    if (result != CURLE_OK) FailSetUp(shortages, result == CURLE_OUT_OF_MEMORY);
  }

  void Configure() {
    // The request: GET over HTTP/1.1, the User-Agent and no other header of the client's own.
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_HTTPGET, 1L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(CURLOPT_USERAGENT, settings_.UserAgent.c_str());  // libcurl keeps its own copy
    Set(CURLOPT_HTTPHEADER, curl_.RequestHeaders());      // "Accept:": no "Accept: */*"
    Set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));

    // Redirects are the caller's; only http and https, here too as a defence.
    Set(CURLOPT_FOLLOWLOCATION, 0L);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // Cookies are the client's: libcurl's engine stays off and sends what it is given.

    // Time-outs: all in Run(), which sees every byte that arrives.
    Set(CURLOPT_CONNECTTIMEOUT_MS, kLibraryConnectLimitMs);
    Set(CURLOPT_OPENSOCKETFUNCTION, &CurlHttpTransport::OnOpenSocket);
    Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));

    // Connections kept open for the next request: the pool's, or this handle's own.
    if (pool_) Set(CURLOPT_SHARE, pool_->Share());
    Set(CURLOPT_PREREQFUNCTION, &CurlHttpTransport::OnConnectionReady);
    Set(CURLOPT_PREREQDATA, static_cast<void*>(this));

    // TLS: peer and host name always verified.
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.TrustedAuthoritiesPem.empty()) {
      // These authorities and no other: the blob stands in for the bundle file, and the
      // system's folder of authorities is not searched either.
      curl_blob authorities{settings_.TrustedAuthoritiesPem.data(),
                            settings_.TrustedAuthoritiesPem.size(), CURL_BLOB_COPY};
      Set(CURLOPT_CAINFO_BLOB, &authorities);
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    Set(CURLOPT_SSL_CTX_FUNCTION, &CurlHttpTransport::OnSslContext);
    Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&route_));

    // The answer.
    Set(CURLOPT_HEADERFUNCTION, &CurlHttpTransport::OnHeader);
    Set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    Set(CURLOPT_WRITEFUNCTION, &CurlHttpTransport::OnBody);
    Set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    // The debug stream tells when the request has gone out; nothing is printed.
    Set(CURLOPT_DEBUGFUNCTION, &CurlHttpTransport::OnDebug);
    Set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
    Set(CURLOPT_VERBOSE, 1L);
  }

  // Drives the transfer to its end, or until no byte came for the stage's limit.
  CURLcode Run() {
    const CurlHandles::Attachment attached = curl_.Attach();
    if (!attached) return CURLE_FAILED_INIT;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(curl_.Multi(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (exchange_.error) return CURLE_ABORTED_BY_CALLBACK;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(curl_.Multi(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl_.Easy()) {
          return message->data.result;
        }
      }

      // No byte for the stage's limit ends the transfer. Before the connection stands that
      // is the time since the start; after it, the time since the last byte received, the
      // handshake's included.
      if (sockets_.BytesArrived(WaitedSockets())) exchange_.last_activity = Clock::now();
      const auto limit = exchange_.progress.Stage() >= RequestStage::kSent
                             ? settings_.ResponseTimeout
                             : settings_.ConnectionTimeout;
      const auto idle = Clock::now() - exchange_.last_activity;
      if (idle >= limit) {
        exchange_.stalled = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle);
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, kMaxPollMs));
      if (curl_multi_poll(curl_.Multi(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        return CURLE_FAILED_INIT;
      }
    }
    // Detaching closes the connection of an unfinished transfer.
  }

  bool IsTls() {
    const char* scheme = nullptr;
    return curl_easy_getinfo(curl_.Easy(), CURLINFO_SCHEME, &scheme) == CURLE_OK &&
           scheme != nullptr && EqualsIgnoringAsciiCase(scheme, "https");
  }

  // Hands something to the listener; an exception it raises aborts the transfer.
  template <typename Call>
  bool Tell(Call&& call) noexcept {
    try {
      call(*exchange_.listener);
      exchange_.last_activity = Clock::now();
      return true;
    } catch (...) {
      exchange_.error = std::current_exception();
      return false;
    }
  }

  // ---- libcurl and OpenSSL callbacks

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* self = static_cast<CurlHttpTransport*>(user);
    ExchangeState& exchange = self->exchange_;
    switch (type) {
      case CURLINFO_HEADER_OUT:
        // The request itself (not a proxy's CONNECT) has been written to the connection.
        if (exchange.progress.Stage() == RequestStage::kPrepared && size >= 4 &&
            std::string_view(data, 4) == "GET ") {
          exchange.progress.Reach(RequestStage::kSent);
          exchange.last_activity = Clock::now();
        }
        break;
      case CURLINFO_HEADER_IN:
        // A line of the answer's head (after the request; before it, a proxy's answer).
        exchange.progress.Reach(RequestStage::kAnswerBegun);
        exchange.body_tail.clear();  // the body, if any, comes after this
        exchange.last_activity = Clock::now();
        break;
      case CURLINFO_DATA_IN:
        // The bytes as received, before libcurl removes the chunks' framing: the last four.
        exchange.body_tail.append(data + size - std::min<size_t>(size, 4), std::min<size_t>(size, 4));
        if (exchange.body_tail.size() > 4) exchange.body_tail.erase(0, exchange.body_tail.size() - 4);
        exchange.last_activity = Clock::now();
        break;
      default:
        break;
    }
    return 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlHttpTransport*>(user);
    const std::string_view line(data, size * count);
    if (!self->Tell([line](HttpExchangeListener& listener) { listener.HeaderLine(line); })) {
      return 0;  // aborts the transfer
    }
    // The empty line that ends a head libcurl takes as the answer's (not an interim one's; a
    // proxy's answer to CONNECT comes before the request is sent, where no body can begin):
    // its body follows.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      if (curl_easy_getinfo(self->curl_.Easy(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
          status != 0 && !IsInterimStatus(static_cast<int>(status))) {
        self->exchange_.progress.Reach(RequestStage::kBody);
      }
    }
    return line.size();
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlHttpTransport*>(user);
    const std::string_view bytes(data, size * count);
    self->exchange_.body_started = true;
    if (!self->Tell([bytes](HttpExchangeListener& listener) { listener.BodyBytes(bytes); })) {
      return 0;  // aborts the transfer
    }
    return bytes.size();
  }

  static CURLcode OnSslContext(CURL*, void* ssl_context, void* user) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    const int index = SslContextIndex();
    if (index < 0 || SSL_CTX_set_ex_data(context, index, user) != 1) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_client_cert_cb(context, &CurlHttpTransport::OnClientCertificateRequest);
    SSL_CTX_set_info_callback(context, &CurlHttpTransport::OnTlsEvent);
    // In place of libcurl's own, which only traces.
    SSL_CTX_set_msg_callback(context, &CurlHttpTransport::OnTlsRecord);
    return CURLE_OK;
  }

  // The transport that uses the connection now: the one that last took it up, or during its
  // handshake the one that opened it. None once that transport is gone.
  static CurlHttpTransport* FromSsl(const SSL* ssl) {
    auto* route = static_cast<TlsRoute*>(SSL_get_ex_data(ssl, SslRouteIndex()));
    if (route == nullptr) {
      route = static_cast<TlsRoute*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslContextIndex()));
    }
    return route != nullptr ? route->transport : nullptr;
  }

  // Notes the server's close_notify, the one sign that a body ended by the connection's end
  // is whole, on the connection that received it. It counts for the exchange only when that
  // connection carries its answer: libcurl may also read the end of another one, such as a
  // kept connection that died before the request went out again on a new one.
  static void OnTlsEvent(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
      return;
    }
    SSL_set_ex_data(const_cast<SSL*>(ssl), SslCloseNotifyReceivedIndex(), const_cast<SSL*>(ssl));
    CurlHttpTransport* self = FromSsl(ssl);
    if (self != nullptr && self->exchange_.answer_connection == ssl) {
      self->exchange_.orderly_tls_end = true;
    }
  }

  // Notes an application-data record read on the connection that carries the request: a byte
  // of its answer. An alert (close_notify) or a handshake message (a session ticket) is none.
  // TLS 1.3 hides a record's type until it is decrypted; before 1.3 its header tells.
  static void OnTlsRecord(int sent, int, int content_type, const void* data, size_t size, SSL* ssl,
                          void*) {
    if (sent != 0 || size < 1) return;
    const bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
    const bool told =
        tls13 ? content_type == SSL3_RT_INNER_CONTENT_TYPE : content_type == SSL3_RT_HEADER;
    if (!told || *static_cast<const unsigned char*>(data) != SSL3_RT_APPLICATION_DATA) return;
    CurlHttpTransport* self = FromSsl(ssl);
    if (self != nullptr && self->exchange_.answer_connection == ssl) {
      self->exchange_.progress.Reach(RequestStage::kAnswerBegun);
    }
  }

  // OpenSSL asks for a client certificate because the server wants one; there is none. The
  // connection keeps the mark for whichever exchange it serves.
  static int OnClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
    SSL_set_ex_data(ssl, SslClientCertificateRequestedIndex(), ssl);
    if (CurlHttpTransport* self = FromSsl(ssl)) {
      self->exchange_.client_certificate_requested = true;
    }
    return 0;
  }

  // The connection for the request stands, new or kept from an earlier answer (perhaps
  // another transport's): its TLS events, and what it receives, are this exchange's from now on.
  static int OnConnectionReady(void* user, char* peer_ip, char* local_ip, int peer_port,
                               int local_port) {
    auto* self = static_cast<CurlHttpTransport*>(user);
    self->exchange_.request_socket.Close();
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(self->curl_.Easy(), CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK &&
        session != nullptr && session->backend == CURLSSLBACKEND_OPENSSL &&
        session->internals != nullptr) {
      auto* ssl = static_cast<SSL*>(session->internals);
      if (SSL_set_ex_data(ssl, SslRouteIndex(), &self->route_) != 1) return CURL_PREREQFUNC_ABORT;
      self->exchange_.answer_connection = ssl;
      self->exchange_.orderly_tls_end =
          SSL_get_ex_data(ssl, SslCloseNotifyReceivedIndex()) != nullptr;
      if (SSL_get_ex_data(ssl, SslClientCertificateRequestedIndex()) != nullptr) {
        self->exchange_.client_certificate_requested = true;
      }
      return CURL_PREREQFUNC_OK;
    }
    // A plain connection: every byte it receives from now on answers the request.
    const int socket = local_ip != nullptr && peer_ip != nullptr
                           ? FindOpenedSocket(local_ip, local_port, peer_ip, peer_port)
                           : -1;
    if (socket >= 0) {
      if (const auto received = SocketActivity::ReceivedSoFar(socket)) {
        self->exchange_.request_socket = FileDescriptor(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
        self->exchange_.received_before_request = *received;
      }
    }
    return CURL_PREREQFUNC_OK;
  }

  // Whether the plain connection that the request went out on has given a byte of an answer
  // since: a segment with data that took the count of bytes further (the count alone takes a
  // FIN for a byte; a segment sent again adds no byte). Over TLS an application-data record
  // tells it as it is read (OnTlsRecord).
  void LookForAnswerOnPlainConnection() {
    if (!exchange_.request_socket.IsOpen()) return;
    const auto now = SocketActivity::ReceivedSoFar(exchange_.request_socket.Get());
    const SocketActivity::Received& before = exchange_.received_before_request;
    if (now && now->data_segments && before.data_segments &&
        *now->data_segments != *before.data_segments && now->bytes != before.bytes) {
      exchange_.progress.Reach(RequestStage::kAnswerBegun);
    }
    exchange_.request_socket.Close();
  }

  // Sockets that a started program does not inherit. A socket opened after the request went
  // out is libcurl sending it once more, because the kept connection it went out on closed
  // before a complete header line came: the resend rule decides (RequestProgress::GoOutAgain).
  // Refusing the socket fails the transfer before anything is sent.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlHttpTransport*>(user);
    if (self->exchange_.progress.Stage() >= RequestStage::kSent) {
      self->LookForAnswerOnPlainConnection();
    }
    if (!self->exchange_.progress.GoOutAgain()) {
      self->exchange_.answered_then_given_up = true;
      return CURL_SOCKET_BAD;
    }
    // Nothing that the connections before this one heard counts for the answer.
    self->exchange_.answer_connection = nullptr;
    self->exchange_.orderly_tls_end = false;
    self->exchange_.body_tail.clear();
    const int socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket >= 0) RememberOpenedSocket(socket);
    return socket;
  }

  // The sockets the transfer waits on now (a connection kept idle in the cache is not one).
  std::span<const int> WaitedSockets() {
    waited_sockets_.clear();
    fd_set read_set;
    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    if (curl_multi_fdset(curl_.Multi(), &read_set, &write_set, &error_set, &max_fd) != CURLM_OK) {
      return {};
    }
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (FD_ISSET(fd, &read_set) || FD_ISSET(fd, &write_set) || FD_ISSET(fd, &error_set)) {
        waited_sockets_.push_back(fd);
      }
    }
    return waited_sockets_;
  }

  THTTPClientSettings settings_;
  // What the callbacks reach: declared before the handles, so that it outlives their cleanup,
  // which still closes TLS sessions through them.
  std::shared_ptr<CurlConnectionPool> pool_;
  TlsRoute own_route_;
  TlsRoute& route_;
  SocketActivity sockets_;
  std::vector<int> waited_sockets_;
  ExchangeState exchange_;
  CurlHandles curl_;
};

THTTPClientSettings THTTPClientSettings::Defaults() { return THTTPClientSettings{}; }

std::shared_ptr<HttpConnectionPool> MakeHttpConnectionPool(std::string_view /*user_agent*/) {
  try {
    return std::make_shared<CurlConnectionPool>();
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

std::unique_ptr<HttpTransport> MakeHttpTransport(const THTTPClientSettings& settings) {
  try {
    return std::make_unique<CurlHttpTransport>(settings);
  } catch (const SessionFailure&) {
    return nullptr;
  }
}

}  // namespace dbrefresh
