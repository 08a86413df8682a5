#include "platform/windows/WinHttpExchange.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "base/AsciiText.h"
#include "platform/windows/WideText.h"
#include "platform/windows/WinHttpFailure.h"
#include "platform/windows/WinHttpHead.h"

namespace dbrefresh {
namespace {

std::wstring WideUrl(const std::string& url) { return WideFromUtf8(url); }

constexpr DWORD kRequestNotifications =
    WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
    WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE | WINHTTP_CALLBACK_FLAG_CLOSE_CONNECTION;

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

bool SetOption(HINTERNET handle, DWORD option, DWORD& value) {
  return ::WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

// The client's cookies for the request.
bool AddCookies(HINTERNET request, const std::string& cookies) {
  if (cookies.empty()) return true;
  // The store gives cookie-octets only, all ASCII, which WinHTTP sends as they are.
  std::wstring header = L"Cookie: ";
  for (const char c : cookies) header += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return ::WinHttpAddRequestHeaders(request, header.c_str(), static_cast<DWORD>(header.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) != FALSE;
}

// Records the failure that WinHTTP has just reported; false, to end the exchange.
bool Fail(HttpExchangeOutcome& outcome, TransportStep step = TransportStep::kTransfer) {
  const DWORD error = ::GetLastError();
  outcome.failure = FailureFromError(error);
  outcome.failure.step = step;
  if (error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED ||
      error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY) {
    outcome.client_certificate_requested = true;
  }
  return false;
}

}  // namespace

// One request and its answer; every handle it opens is closed on the way out, which also
// drops the connection of an answer not read to its end.
// False when it failed; the outcome says how.
bool WinHttpExchange::Run(const std::string& url, const std::string& cookies,
                          HttpExchangeListener& listener, RequestProgress& progress,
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
  // A failure that ends a connection that may have been kept: the request may go out once
  // more, where the resend rule lets it. Where WinHTTP does not report the connection, the
  // error and the origin decide alone.
  const auto fail_on_connection = [&]() {
    const DWORD error = ::GetLastError();
    // Bytes that came for the answer, as the callback counted them.
    if (events_.answer_bytes != 0) progress.Reach(RequestStage::kAnswerBegun);
    if (IsConnectionEnd(error) && session_.MayHoldConnection(origin) && !events_.new_connection) {
      met_dead_connection_ = true;
    }
    session_.Forget(origin);
    ::SetLastError(error);
    return Fail(outcome);
  };

  // The proxy first: choosing it may open the session again.
  const std::optional<ProxyChoice> proxy = ChooseProxy(session_.Get(), wide_url);
  session_.TakeRequest(proxy);
  const InternetHandle connection(
      ::WinHttpConnect(session_.Get(), target->host.c_str(), target->port, 0));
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
      ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                           0, 0, reinterpret_cast<DWORD_PTR>(&events_));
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
  progress.Reach(RequestStage::kSent);

  if (!AwaitAnswer(request.get())) return fail_on_connection();
  progress.Reach(RequestStage::kAnswerBegun);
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
  // A head of interim answers alone, which WinHTTP may hand up as the answer's (Wine does), is
  // not the answer's: no body of it begins.
  if (!IsInterimStatus(view->status)) progress.Reach(RequestStage::kBody);

  // Whether the body is whole is the client's to judge: WinHTTP does not tell whether the
  // server ended TLS with close_notify (the outcome says none), and Wine takes a body cut
  // short of its length for a whole one.
  if (!ReadBody(request.get(), *view, listener, outcome)) {
    session_.Forget(origin);
    return false;
  }
  session_.NoteKept(origin);
  progress.Reach(RequestStage::kEnded);
  return true;
}

// Waits for the answer's head, no byte for the answer's limit ending the wait, which then
// holds for the body too.
bool WinHttpExchange::AwaitAnswer(HINTERNET request) {
  DWORD receive = static_cast<DWORD>(TimeoutMs(settings_.ResponseTimeout));
  if (!SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, receive)) return false;
  if (!SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive)) return false;
  return ::WinHttpReceiveResponse(request, nullptr) != FALSE;
}

// Until the request is out, the connection's limit holds for every wait, the handshake's
// included (which WinHTTP times as a receive); AwaitAnswer() then sets the answer's. Name
// resolution has no limit of its own: the system's resolver has its own.
bool WinHttpExchange::SetTimeouts(HINTERNET request) {
  const int connect = TimeoutMs(settings_.ConnectionTimeout);
  return ::WinHttpSetTimeouts(request, 0, connect, connect, connect) != FALSE;
}

// The request's settings: no redirects, no cookies of WinHTTP's own, no logon, the trust.
bool WinHttpExchange::Prepare(HINTERNET request, bool secure) {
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

// The shorter of the two limits: under Wine, one limit covers the handshake and the wait for
// the answer's head.
int WinHttpExchange::FirstLimitMs() const noexcept {
  return std::min(TimeoutMs(settings_.ConnectionTimeout), TimeoutMs(settings_.ResponseTimeout));
}

// Hands the head over a line at a time, each ending in CR LF, then the empty line.
bool WinHttpExchange::TellHead(std::string_view head, HttpExchangeListener& listener,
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

// Reads the body to its end, handing each piece over as it comes, never more of it than a
// length WinHTTP read (Wine hands over bytes past it).
bool WinHttpExchange::ReadBody(HINTERNET request, const TransportHeadView& view,
                               HttpExchangeListener& listener, HttpExchangeOutcome& outcome) {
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
  const bool chunked =
      view.codings.size() == 1 && EqualsIgnoringAsciiCase(view.codings[0], "chunked");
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

}  // namespace dbrefresh
