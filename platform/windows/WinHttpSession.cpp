/*
 * Finds the proxy for one URL and sets it on one request. ChooseProxy reads the current user's
 * settings and tries their sources in turn, with AutomaticProxy asking WinHTTP and ChoiceFrom
 * turning its answer into strings of our own. SetProxy then writes the choice, or its absence,
 * into the request. Nothing is kept between calls.
 */
#include "platform/windows/WinHttpSession.h"

namespace dbrefresh {
namespace {

// Text that WinHTTP hands over for the caller to free with GlobalFree.
struct GlobalFreeText {
  void operator()(wchar_t* text) const noexcept { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreeText>;

std::optional<ProxyChoice> ChoiceFrom(const WINHTTP_PROXY_INFO& info) {
  // Both strings are owned before the first return, so they are freed even when the answer is
  // turned down. The caller must not free them again.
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
  // The second round is reached only after a login failure; another error ends the search at once.
  for (const BOOL logon : {FALSE, TRUE}) {
    options.fAutoLogonIfChallenged = logon;
    WINHTTP_PROXY_INFO info{};
    if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) return ChoiceFrom(info);
    if (::GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxyChoice> ChooseProxy(HINTERNET session, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
    return AutomaticProxy(session, url, nullptr);
  }
  const GlobalText script(settings.lpszAutoConfigUrl);
  const GlobalText proxy(settings.lpszProxy);
  const GlobalText bypass(settings.lpszProxyBypass);
  // A script has the last word: if it yields no proxy, neither discovery nor the named proxy is
  // tried. Discovery that finds nothing, in contrast, falls through to the named proxy.
  if (script && script.get()[0] != L'\0') return AutomaticProxy(session, url, script.get());
  if (settings.fAutoDetect) {
    if (auto found = AutomaticProxy(session, url, nullptr)) return found;
  }
  if (proxy && proxy.get()[0] != L'\0') {
    return ProxyChoice{proxy.get(), bypass ? bypass.get() : L""};
  }
  return std::nullopt;
}

// Taken by value because WinHTTP's structure wants writable pointers; the copy outlives the call
// that reads them.
bool SetProxy(HINTERNET request, std::optional<ProxyChoice> proxy) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  if (proxy) {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy->proxy.data();
    info.lpszProxyBypass = proxy->bypass.empty() ? nullptr : proxy->bypass.data();
  }
  return ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info) != FALSE;
}

}  // namespace dbrefresh
