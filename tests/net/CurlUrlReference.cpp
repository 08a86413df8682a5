// The URL rules of the client as they stood on libcurl's URL API, kept as they were.
#include "tests/net/CurlUrlReference.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

#include "net/HttpErrors.h"
#include "net/HttpUrl.h"

namespace dbrefresh::test {
namespace {

// Turns a given URL, or a redirect's Location taken against a base, into the http or https URL
// libcurl would send, and reports whatever it refuses through ThrowInvalidUrl. Both entry points
// escape the trimmed text, have a CURLU handle parse it, check the scheme and host that libcurl
// found, and read the URL back through Finish. Only the request path also checks the text by hand
// before libcurl sees it. Each call owns its handle, so calls share no state.
struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool IsSchemeStart(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSchemeChar(char c) noexcept {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme:" at the start of `url`, or 0 when it does not start with a scheme.
size_t SchemeLength(std::string_view url) noexcept {
  if (url.empty() || !IsSchemeStart(url[0])) return 0;
  size_t i = 1;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  return i < url.size() && url[i] == ':' ? i + 1 : 0;
}

bool IsHttpScheme(std::string_view scheme) noexcept {
  auto equals = [&](std::string_view expected) {
    if (scheme.size() != expected.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != expected[i]) return false;
    }
    return true;
  };
  return equals("http") || equals("https");
}

std::string_view Trim(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f";
  const size_t first = text.find_first_not_of(kBlanks);
  // Without this return, substr would throw on an all-blank text, inside a noexcept function.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  // The string from curl_url_get is the caller's to free, so it is wrapped before the copy, which
  // may throw.
  CurlString owned(raw);
  return std::string(owned.get());
}

// The URL as libcurl will send it, without credentials; empty when it cannot be had.
std::string Finish(CURLU* url) {
  // Setting a part to null removes it, so these calls have to come before the URL is read.
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url, CURLUPART_OPTIONS, nullptr, 0);
  return Part(url, CURLUPART_URL);
}

UrlHandle NewUrl() {
  UrlHandle url(curl_url());
  if (!url) throw std::bad_alloc();
  return url;
}

}  // namespace

std::string CurlPrepareRequestUrl(std::string_view given) {
  const std::string_view url = Trim(given);
  // A scheme, "//" and a host before anything else.
  const size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0 || url.substr(scheme_length, 2) != "//" ||
      !IsHttpScheme(url.substr(0, scheme_length - 1))) {
    ThrowInvalidUrl(given);
  }
  const size_t authority = scheme_length + 2;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  std::string_view host_port = url.substr(authority, authority_end - authority);
  if (const size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port.remove_prefix(at + 1);
  }
  if (host_port.empty() || host_port.front() == ':') ThrowInvalidUrl(given);

  const std::string escaped = EscapeUrl(url);
  UrlHandle handle = NewUrl();
  // The flag lets libcurl parse schemes it does not support, so the scheme check below decides.
  if (curl_url_set(handle.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    ThrowInvalidUrl(given);
  }
  if (!IsHttpScheme(Part(handle.get(), CURLUPART_SCHEME)) ||
      Part(handle.get(), CURLUPART_HOST).empty()) {
    ThrowInvalidUrl(given);
  }
  std::string result = Finish(handle.get());
  if (result.empty()) ThrowInvalidUrl(given);
  return result;
}

std::string CurlResolveRedirectUrl(std::string_view base, std::string_view location) {
  const std::string escaped = EscapeUrl(Trim(location));
  const std::string base_text(base);
  UrlHandle handle = NewUrl();
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    ThrowInvalidUrl(location);
  }
  std::string resolved = Part(handle.get(), CURLUPART_URL);
  if (resolved.empty()) ThrowInvalidUrl(location);
  if (!IsHttpScheme(Part(handle.get(), CURLUPART_SCHEME)) ||
      Part(handle.get(), CURLUPART_HOST).empty()) {
    // The Location may be relative, so the refusal names the resolved URL.
    ThrowInvalidUrl(resolved);
  }
  std::string result = Finish(handle.get());
  if (result.empty()) ThrowInvalidUrl(resolved);
  return result;
}

}  // namespace dbrefresh::test
