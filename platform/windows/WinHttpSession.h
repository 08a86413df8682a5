#pragma once
// The WinHTTP session of a run and the proxy each request takes from the current user's
// Internet settings.
#include "platform/windows/Win32.h"

#include <winhttp.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/HttpClientSettings.h"
#include "platform/windows/WideText.h"

namespace dbrefresh {

struct InternetClose {
  void operator()(HINTERNET handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetClose>;

// A proxy list and its bypass list in WinHTTP's own form.
struct ProxyChoice {
  std::wstring proxy;
  std::wstring bypass;
};

// The proxy for `url` from the current user's Internet settings: their configuration script,
// else automatic discovery when they ask for it, else their named proxy; automatic discovery
// when they cannot be read. None found: direct.
std::optional<ProxyChoice> ChooseProxy(HINTERNET session, const std::wstring& url);

// Windows takes the proxy of each request, or none, from the request itself.
bool SetProxy(HINTERNET request, std::optional<ProxyChoice> proxy);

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

}  // namespace dbrefresh
