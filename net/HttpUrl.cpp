#include "net/HttpUrl.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/AsciiText.h"
#include "net/HttpErrors.h"

// The URL rules are those that libcurl's URL API (7.88) applied when the client stood on it, so
// that both flavours of the tool accept, refuse and rewrite the same URLs.

namespace dbrefresh {
namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool IsAlpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int HexValue(char c) noexcept {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexDigit(char c) noexcept { return HexValue(c) >= 0; }

bool IsSchemeChar(char c) noexcept {
  return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// Length of "scheme:" at the start of `url` by RFC 3986, or 0 when it does not start with one.
size_t SchemeLength(std::string_view url) noexcept {
  if (url.empty() || !IsAlpha(url[0])) return 0;
  size_t i = 1;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  return i < url.size() && url[i] == ':' ? i + 1 : 0;
}

// Length of the scheme name of an absolute URL, or 0 for a relative reference. Looser than
// RFC 3986 (any scheme character may come first, at most 40 of them) so that "1a:x" counts as
// absolute, and is then refused, rather than resolved as a path.
size_t AbsoluteSchemeLength(std::string_view url) noexcept {
  constexpr size_t kMaxScheme = 40;
  size_t i = 0;
  while (i < kMaxScheme && i < url.size() && IsSchemeChar(url[i])) ++i;
  return i > 0 && i < url.size() && url[i] == ':' ? i : 0;
}

bool IsHttpScheme(std::string_view scheme) noexcept {
  return EqualsIgnoringAsciiCase(scheme, "http") || EqualsIgnoringAsciiCase(scheme, "https");
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Control bytes and spaces, which no part of a parsed URL may hold. A NUL byte is one too:
// the URL is not taken to end there.
bool HasJunk(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// A URL taken apart; the parts as they are written back.
struct Url {
  std::string scheme;                // lower case
  std::optional<std::string> login;  // what stood before "@", as written back
  std::string host;                  // decoded; an IPv6 literal in brackets with its zone
  std::string port;                  // decimal without leading zeros, or empty
  std::string path;                  // dot segments removed; empty for "/"
  std::string query;                 // without "?"; an empty query is dropped
  std::string fragment;              // without "#"; an empty fragment is dropped
  bool file = false;
};

// RFC 3986 5.2.4, for a path without query or fragment.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in == "." || in == "..") {
      break;
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      out += '/';
      break;
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      drop_last_segment();
      out += '/';
      break;
    } else {
      const size_t end = in.find('/', 1);
      const size_t length = end == std::string_view::npos ? in.size() : end;
      out += in.substr(0, length);
      in.remove_prefix(length);
    }
  }
  return out;
}

// "%XX" decoded; any other "%" kept. Empty when a decoded byte is a control character.
std::optional<std::string> DecodeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && IsHexDigit(host[i + 1]) &&
        IsHexDigit(host[i + 2])) {
      const auto byte =
          static_cast<unsigned char>(HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]));
      if (byte < 0x20) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += host[i];
    }
  }
  return out;
}

// A host of numbers ("127.1", "0x7f.0.0.1", "2130706433") as four decimal numbers, the way
// the C library's inet_aton reads it; nothing when it is not such a host.
std::optional<std::string> NormalizeIpv4(std::string_view host) {
  std::array<uint64_t, 4> parts{};
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    if (i >= host.size() || !IsDigit(host[i])) return std::nullopt;
    int base = 10;
    if (host[i] == '0') {
      base = 8;
      if (i + 2 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X') &&
          IsHexDigit(host[i + 2])) {
        base = 16;
        i += 2;
      }
    }
    uint64_t value = 0;
    while (i < host.size()) {
      const int digit = HexValue(host[i]);
      if (digit < 0 || digit >= base) break;
      value = value * base + digit;
      if (value > 0xFFFFFFFF) return std::nullopt;
      ++i;
    }
    parts[count] = value;
    if (i == host.size()) break;
    if (host[i] != '.' || count == 3) return std::nullopt;
    ++count;
    ++i;
  }
  // The last number fills the bytes that the earlier ones leave.
  const uint64_t last_limit = 0xFFFFFFFFull >> (8 * count);
  for (size_t n = 0; n < count; ++n) {
    if (parts[n] > 0xFF) return std::nullopt;
  }
  if (parts[count] > last_limit) return std::nullopt;
  uint32_t address = static_cast<uint32_t>(parts[count]);
  for (size_t n = 0; n < count; ++n) address |= static_cast<uint32_t>(parts[n] << (24 - 8 * n));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

using Ipv6Address = std::array<uint16_t, 8>;

// Four decimal numbers 0-255 without leading zeros, the tail of an IPv6 address.
bool ParseIpv4Tail(std::string_view text, uint16_t& high, uint16_t& low) {
  std::array<unsigned, 4> bytes{};
  size_t count = 0;
  size_t i = 0;
  while (count < 4) {
    if (i >= text.size() || !IsDigit(text[i])) return false;
    if (text[i] == '0' && i + 1 < text.size() && IsDigit(text[i + 1])) return false;
    unsigned value = 0;
    while (i < text.size() && IsDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    bytes[count++] = value;
    if (count < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  high = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  low = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  return true;
}

// RFC 4291 2.2 text: groups of one to four hexadecimal digits, one "::", an IPv4 tail.
std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
  Ipv6Address words{};
  size_t count = 0;
  std::optional<size_t> gap;
  size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && IsHexDigit(text[end])) ++end;
    if (end < text.size() && text[end] == '.') {
      if (count > 6) return std::nullopt;
      if (!ParseIpv4Tail(text.substr(i), words[count], words[count + 1])) return std::nullopt;
      count += 2;
      i = text.size();
      break;
    }
    if (end == i || end - i > 4 || count == 8) return std::nullopt;
    uint16_t value = 0;
    for (size_t k = i; k < end; ++k) value = static_cast<uint16_t>(value << 4 | HexValue(text[k]));
    words[count++] = value;
    i = end;
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a lone ":" at the end
    }
  }
  if (gap) {
    if (count == 8) return std::nullopt;
    const size_t moved = count - *gap;
    for (size_t k = 0; k < moved; ++k) words[7 - k] = words[count - 1 - k];
    for (size_t k = *gap; k < 8 - moved; ++k) words[k] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }
  return words;
}

// The usual short form (RFC 5952 with the IPv4 tails of ::a.b.c.d and ::ffff:a.b.c.d).
std::string FormatIpv6(const Ipv6Address& words) {
  size_t best = 8;
  size_t best_length = 0;
  for (size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && words[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  if (best_length < 2) best = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (best < 8 && i >= best && i < best + best_length) {
      if (i == best) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    if (i == 6 && best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xFFFF))) {
      out += std::to_string(words[6] >> 8) + '.' + std::to_string(words[6] & 0xFF) + '.' +
             std::to_string(words[7] >> 8) + '.' + std::to_string(words[7] & 0xFF);
      break;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (words[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
  }
  if (best < 8 && best + best_length == 8) out += ':';
  return out;
}

// "[address]" or "[address%25zone]", the address in its short form when that is shorter.
std::optional<std::string> CheckIpv6Host(std::string_view host) {
  if (host.size() < 4) return std::nullopt;
  const std::string_view inner = host.substr(1, host.size() - 2);
  std::string_view address = inner;
  std::string_view zone;
  const size_t end = inner.find_first_not_of("0123456789abcdefABCDEF:.");
  if (end != std::string_view::npos) {
    if (inner[end] != '%') return std::nullopt;
    address = inner.substr(0, end);
    zone = inner.substr(end + 1);
    if (zone.size() > 2 && zone.starts_with("25")) zone.remove_prefix(2);  // "%25" is "%"
    if (zone.empty() || zone.size() > 15) return std::nullopt;
  }
  const std::optional<Ipv6Address> words = ParseIpv6(address);
  if (!words) return std::nullopt;
  std::string out = "[";
  const std::string shorter = FormatIpv6(*words);
  out += shorter.size() < address.size() ? std::string_view(shorter) : address;
  if (!zone.empty()) {
    out += "%25";
    out += zone;
  }
  out += ']';
  return out;
}

// The characters that no host name may hold.
bool IsHostNameChar(char c) noexcept {
  return static_cast<unsigned char>(c) > 0x20 &&
         std::strchr("/:#?!@{}[]\\$'\"^`*<>=;,+&()", c) == nullptr;
}

// The user, password and options of schemes that take options (imap, pop3, smtp) are written
// back as user[:password][;options] whatever their order.
std::string LoginAsWritten(std::string_view scheme, std::string_view login) {
  constexpr std::array<std::string_view, 6> kOptionSchemes = {"imap",  "imaps", "pop3",
                                                              "pop3s", "smtp",  "smtps"};
  bool options = false;
  for (const std::string_view name : kOptionSchemes) options = options || scheme == name;
  const size_t colon = login.find(':');
  const size_t semicolon = options ? login.find(';') : std::string_view::npos;
  if (semicolon == std::string_view::npos) return std::string(login);
  const std::string_view user = login.substr(0, std::min(colon, semicolon));
  std::string out(user);
  if (colon != std::string_view::npos) {
    const size_t end = semicolon > colon ? semicolon : login.size();
    out += ':';
    out += login.substr(colon + 1, end - colon - 1);
  }
  const size_t end = colon != std::string_view::npos && colon > semicolon ? colon : login.size();
  if (end > semicolon + 1) {  // empty options are dropped
    out += ';';
    out += login.substr(semicolon + 1, end - semicolon - 1);
  }
  return out;
}

// Takes the authority apart into `url`: login, host, port.
bool ParseAuthority(std::string_view authority, Url& url) {
  std::string_view host = authority;
  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view login = authority.substr(0, at);
    if (HasJunk(login)) return false;
    url.login = LoginAsWritten(url.scheme, login);
    host = authority.substr(at + 1);
  }
  size_t colon = std::string_view::npos;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = host.find(':');
  }
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!port.empty()) {
      // Digits only, up to 65535; written back without leading zeros.
      unsigned value = 0;
      for (const char c : port) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFF) return false;
      }
      url.port = std::to_string(value);
    }
  }
  if (HasJunk(host)) return false;
  if (std::optional<std::string> numbers = NormalizeIpv4(host)) {
    url.host = std::move(*numbers);
    return true;
  }
  std::string name(host);
  if (!host.starts_with('[') && host.find('%') != std::string_view::npos) {
    std::optional<std::string> decoded = DecodeHost(host);
    if (!decoded) return false;
    name = std::move(*decoded);
  }
  if (name.empty()) return false;
  if (name.front() == '[') {
    std::optional<std::string> literal = CheckIpv6Host(name);
    if (!literal) return false;
    url.host = std::move(*literal);
    return true;
  }
  for (const char c : name) {
    if (!IsHostNameChar(c)) return false;
  }
  url.host = std::move(name);
  return true;
}

bool IsDrivePrefix(std::string_view path) noexcept {
  return path.size() >= 2 && IsAlpha(path[0]) && (path[1] == ':' || path[1] == '|') &&
         (path.size() == 2 || path[2] == '/' || path[2] == '\\');
}

// The path of a "file:" URL; refuses a host other than localhost and drive letters.
std::optional<std::string_view> FilePath(std::string_view rest) {
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (!rest.starts_with('/') && !IsDrivePrefix(rest)) {
      if (!StartsWithIgnoringAsciiCase(rest, "localhost/") &&
          !StartsWithIgnoringAsciiCase(rest, "127.0.0.1/")) {
        return std::nullopt;
      }
      rest.remove_prefix(9);
    }
  }
  if ((rest.starts_with('/') && IsDrivePrefix(rest.substr(1))) || IsDrivePrefix(rest)) {
    return std::nullopt;
  }
  return rest;
}

// An absolute URL taken apart; nothing when it cannot be.
std::optional<Url> ParseUrl(std::string_view text) {
  const size_t scheme_length = AbsoluteSchemeLength(text);
  if (scheme_length == 0) return std::nullopt;
  Url url;
  for (const char c : text.substr(0, scheme_length)) url.scheme += AsciiLower(c);
  std::string_view rest = text.substr(scheme_length + 1);
  if (url.scheme == "file") {
    if (text.size() <= 6) return std::nullopt;
    const std::optional<std::string_view> path = FilePath(rest);
    if (!path) return std::nullopt;
    url.file = true;
    rest = *path;
  } else {
    // One to three slashes, then the authority up to the path, query or fragment.
    const size_t slashes = std::min(rest.find_first_not_of('/'), rest.size());
    if (slashes < 1 || slashes > 3) return std::nullopt;
    rest.remove_prefix(slashes);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    if (end == 0) return std::nullopt;
    const std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!ParseAuthority(authority, url)) return std::nullopt;
  }
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (HasJunk(url.fragment) || HasJunk(url.query) || HasJunk(rest)) return std::nullopt;
  if (rest.size() > 1) url.path = RemoveDotSegments(rest);
  return url;
}

// A "%" of a host name is written "%25" each time, so that the host reads back the same
// after any number of redirects.
std::string WriteUrl(const Url& url, bool with_login) {
  std::string out = url.scheme + "://";
  if (!url.file) {
    if (with_login && url.login) out += *url.login + '@';
    if (url.host.starts_with('[')) {
      out += url.host;
    } else {
      for (const char c : url.host) {
        if (c == '%') {
          out += "%25";
        } else {
          out += c;
        }
      }
    }
    if (!url.port.empty()) out += ':' + url.port;
  }
  out += url.path.empty() ? "/" : url.path;
  if (!url.file && !url.query.empty()) out += '?' + url.query;
  if (!url.fragment.empty()) out += '#' + url.fragment;
  return out;
}

// `reference` (relative, escaped) put together with `base` (a URL as WriteUrl writes it) the
// way libcurl did: the base cut back to the directory or the authority and the reference
// appended; RemoveDotSegments does the rest when the result is parsed.
std::string JoinRelative(std::string base, std::string_view reference) {
  const size_t authority = base.find("//") == std::string::npos ? 0 : base.find("//") + 2;
  std::optional<size_t> root;  // where the path begins, after its first "/"
  bool slash = true;
  if (!reference.starts_with('/')) {
    base.erase(std::min(base.find('?', authority), base.size()));
    if (!reference.starts_with('?')) {
      const size_t last = base.rfind('/');
      if (last != std::string::npos && last >= authority) base.erase(last);
    }
    if (const size_t first = base.find('/', authority); first != std::string::npos) {
      root = first + 1;
    }
    if (reference.starts_with("./")) reference.remove_prefix(2);
    int levels = 0;
    while (reference.starts_with("../")) {
      ++levels;
      reference.remove_prefix(3);
    }
    if (root) {
      for (; levels > 0; --levels) {
        const size_t last = base.rfind('/');
        if (last == std::string::npos || last < *root) {
          base.erase(*root);
          break;
        }
        base.erase(last);
      }
    }
    slash = !reference.starts_with('/') && !reference.starts_with('?') &&
            !(root && *root == base.size());
  } else if (reference.starts_with("//")) {
    base.erase(authority);
    reference.remove_prefix(2);
    slash = false;
  } else {
    const size_t end = base.find_first_of("/?", authority);
    if (end != std::string::npos) base.erase(end);
    slash = false;
  }
  if (slash) base += '/';
  base += reference;
  return base;
}

}  // namespace

std::string EscapeUrl(std::string_view url) {
  size_t start = SchemeLength(url);
  if (url.substr(start, 2) == "//") {
    start = url.find_first_of("/?#", start + 2);
    if (start == std::string_view::npos) start = url.size();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url.substr(0, start));
  out.reserve(url.size() + 16);
  for (size_t i = start; i < url.size(); ++i) {
    const char c = url[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool bare_percent =
        c == '%' && !(i + 2 < url.size() && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2]));
    const bool escape = byte <= 0x20 || byte >= 0x7F || bare_percent ||
                        (c != '\0' && std::strchr("\"<>\\^`{|}", c) != nullptr);
    if (escape) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrepareRequestUrl(std::string_view given) {
  const std::string_view url = TrimBlanks(given, " \t\r\n\f");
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

  const std::optional<Url> parsed = ParseUrl(EscapeUrl(url));
  if (!parsed || !IsHttpScheme(parsed->scheme)) ThrowInvalidUrl(given);
  return WriteUrl(*parsed, false);
}

std::string ResolveRedirectUrl(std::string_view base, std::string_view location) {
  const std::string escaped = EscapeUrl(TrimBlanks(location, " \t\r\n\f"));
  const std::optional<Url> from = ParseUrl(base);
  if (!from) ThrowInvalidUrl(location);
  const std::optional<Url> to = AbsoluteSchemeLength(escaped) != 0
                                    ? ParseUrl(escaped)
                                    : ParseUrl(JoinRelative(WriteUrl(*from, true), escaped));
  if (!to) ThrowInvalidUrl(location);
  if (!IsHttpScheme(to->scheme)) ThrowInvalidUrl(WriteUrl(*to, true));
  return WriteUrl(*to, false);
}

std::optional<HttpUrlParts> SplitHttpUrl(std::string_view text) {
  const std::optional<Url> url = ParseUrl(text);
  if (!url || !IsHttpScheme(url->scheme)) return std::nullopt;
  HttpUrlParts parts;
  parts.secure = url->scheme == "https";
  for (const char c : url->host) parts.host += AsciiLower(c);
  parts.host_is_address = parts.host.starts_with('[') || NormalizeIpv4(parts.host).has_value();
  parts.path = url->path.empty() ? "/" : url->path;
  return parts;
}

}  // namespace dbrefresh
