#include "net/CookieStore.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/AsciiText.h"
#include "net/HttpUrl.h"

namespace dbrefresh {
namespace {

using Clock = CookieStore::Clock;
using Seconds = CookieStore::Seconds;

// The next piece of `text` up to `separator` (trimmed); removes it and the separator.
std::string_view NextPiece(std::string_view& text, char separator) {
  const std::string_view::size_type end = text.find(separator);
  const std::string_view piece = TrimBlanks(text.substr(0, end), " \t");
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return piece;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// RFC 6265 5.1.3: `host` is `domain` or lies within it; never for an address.
bool DomainMatches(std::string_view host, std::string_view domain, bool host_is_address) {
  if (EqualsIgnoringAsciiCase(host, domain)) return true;
  return !host_is_address && host.size() > domain.size() &&
         EqualsIgnoringAsciiCase(host.substr(host.size() - domain.size()), domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4: the request path lies below the cookie's.
bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  // Equal paths are handled above, so here the request path is longer than its prefix and the
  // index exists. `/docs` covers `/docs/a` but not `/docsets`.
  return request_path.starts_with(cookie_path) &&
         (cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/');
}

// RFC 6265 5.1.4: the folder of the request path.
std::string DefaultPath(std::string_view request_path) {
  const std::string_view::size_type slash = request_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(request_path.substr(0, slash));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 6265 4.1.1: a byte that may stand in a cookie's name or value.
bool IsCookieOctet(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool AllCookieOctets(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsCookieOctet);
}

// RFC 6265 4.1.1: cookie-octets, or cookie-octets between two '"'.
bool IsCookieValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return AllCookieOctets(value);
}

// RFC 6265 5.2.2: "-" or a digit, then digits only; a number too large for 64 bits is held at
// the largest. None when the value is no such number.
std::optional<std::int64_t> ParseMaxAge(std::string_view value) {
  const bool negative = value.starts_with('-');
  const std::string_view digits = value.substr(negative ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  std::int64_t seconds = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc()) {
    seconds = std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -seconds : seconds;
}

// `now` plus a positive number of seconds, or the latest time the store keeps when that lies
// beyond it.
Seconds SecondsLater(Seconds now, std::int64_t seconds) {
  std::int64_t later = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), seconds, &later)) {
    return Seconds::max();
  }
  return Seconds(std::chrono::seconds(later));
}

// The bytes a cookie's pair takes in a Cookie value.
std::size_t PairBytes(std::string_view name, std::string_view value) {
  return name.size() + 1 + value.size();
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so that the leap day comes last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306, thus 4 *
  // 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // `month` is unsigned, so adding -3 wraps round to the right number: March gives 0, and
  // February, by way of 9, gives 11.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The colon (0x3A) is left out so that a time stays one token, while the hyphen splits `06-Nov-94`
// into three. The cast keeps bytes above 0x7F from turning negative where char is signed; they
// count as part of a token.
bool IsDelimiter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x09 || (byte >= 0x20 && byte <= 0x2F) || (byte >= 0x3B && byte <= 0x40) ||
         (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
}

// The number of `least` to `most` digits that `token` opens with and how many digits it took,
// or none.
std::optional<unsigned> LeadingNumber(std::string_view token, std::size_t least, std::size_t most,
                                      std::size_t* taken = nullptr) {
  std::size_t digits = 0;
  while (digits < token.size() && IsDigit(token[digits])) ++digits;
  if (digits < least || digits > most) return std::nullopt;
  unsigned value = 0;
  std::from_chars(token.data(), token.data() + digits, value);
  if (taken != nullptr) *taken = digits;
  return value;
}

// hh:mm:ss, each of one or two digits; what follows the seconds is not looked at.
std::optional<std::array<unsigned, 3>> ParseCookieTime(std::string_view token) {
  std::array<unsigned, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t taken = 0;
    const std::optional<unsigned> value = LeadingNumber(token, 1, 2, &taken);
    if (!value) return std::nullopt;
    parts[i] = *value;
    token.remove_prefix(taken);
    if (i + 1 < parts.size()) {
      if (!token.starts_with(':')) return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return parts;
}

}  // namespace

bool ParseCookieDate(std::string_view text, Seconds& time) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<unsigned> hour, minute, second, day, month, year;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsDelimiter(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !IsDelimiter(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    at = end;
    if (token.empty()) continue;
    if (!hour) {
      if (const auto time = ParseCookieTime(token)) {
        hour = (*time)[0];
        minute = (*time)[1];
        second = (*time)[2];
        continue;
      }
    }
    if (!day && (day = LeadingNumber(token, 1, 2))) continue;
    if (!month && token.size() >= 3) {
      const std::string name = Lower(token.substr(0, 3));
      const auto found = std::find(std::begin(kMonths), std::end(kMonths), name);
      if (found != std::end(kMonths)) {
        month = static_cast<unsigned>(found - std::begin(kMonths)) + 1;
        continue;
      }
    }
    if (!year && (year = LeadingNumber(token, 2, 4))) continue;
  }
  if (!hour || !day || !month || !year) return false;
  unsigned full_year = *year;
  if (full_year >= 70 && full_year <= 99) full_year += 1900;
  if (full_year <= 69) full_year += 2000;
  if (*day < 1 || *day > 31 || full_year < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
    return false;
  }
  const std::int64_t days = DaysFromCivil(full_year, *month, *day);
  // The day must exist in its month (no 31 April).
  if (DaysFromCivil(full_year, *month, 1) + *day - 1 != days ||
      (*month < 12 ? DaysFromCivil(full_year, *month + 1, 1)
                   : DaysFromCivil(full_year + 1, 1, 1)) <= days) {
    return false;
  }
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  time = Seconds(std::chrono::seconds(seconds));
  return true;
}

void CookieStore::Take(std::string_view set_cookie, std::string_view url, Clock::time_point now) {
  const std::optional<HttpUrlParts> origin = SplitHttpUrl(url);
  if (!origin) return;
  std::string_view rest = set_cookie;
  const std::string_view pair = NextPiece(rest, ';');
  const std::string_view::size_type equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  Cookie cookie;
  cookie.name = TrimBlanks(pair.substr(0, equals), " \t");
  cookie.value = TrimBlanks(pair.substr(equals + 1), " \t");
  if (cookie.name.empty() || !AllCookieOctets(cookie.name) || !IsCookieValue(cookie.value)) {
    return;
  }

  std::optional<Seconds> expires;
  std::optional<std::int64_t> max_age;
  std::optional<std::string> domain;
  std::string path;
  while (!rest.empty()) {
    const std::string_view attribute = NextPiece(rest, ';');
    const std::string_view::size_type attribute_equals = attribute.find('=');
    const std::string_view key = TrimBlanks(attribute.substr(0, attribute_equals), " \t");
    const std::string_view value = attribute_equals == std::string_view::npos
                                       ? std::string_view()
                                       : TrimBlanks(attribute.substr(attribute_equals + 1), " \t");
    if (EqualsIgnoringAsciiCase(key, "Expires")) {
      Seconds time;
      if (ParseCookieDate(value, time)) expires = time;
    } else if (EqualsIgnoringAsciiCase(key, "Max-Age")) {
      if (const std::optional<std::int64_t> seconds = ParseMaxAge(value)) max_age = seconds;
    } else if (EqualsIgnoringAsciiCase(key, "Domain")) {
      // An empty value is ignored; "." leaves the domain empty, as none.
      if (!value.empty()) domain = Lower(value.starts_with('.') ? value.substr(1) : value);
    } else if (EqualsIgnoringAsciiCase(key, "Path")) {
      path = value.starts_with('/') ? std::string(value) : std::string();
    } else if (EqualsIgnoringAsciiCase(key, "Secure")) {
      cookie.secure = true;
    }
  }

  // A cookie that another host's or folder's answer sets, or a secure one from plain HTTP, is
  // refused. A Domain that fits makes a domain cookie, but a bare name of one label (a public
  // suffix, as every top-level name is) only the host's own, and an address's cookie is
  // always its own: the names below an address are no part of it.
  cookie.domain = origin->host;
  if (domain && !domain->empty()) {
    if (!DomainMatches(origin->host, *domain, origin->host_is_address)) return;
    const bool one_label = domain->find('.') == std::string::npos;
    if (one_label && !EqualsIgnoringAsciiCase(*domain, origin->host)) return;
    cookie.host_only = one_label || origin->host_is_address;
    if (!cookie.host_only) cookie.domain = std::move(*domain);
  }
  cookie.path = path.empty() ? DefaultPath(origin->path) : std::move(path);
  if (!PathMatches(origin->path, cookie.path)) return;
  if (cookie.secure && !origin->secure) return;

  const Seconds second = std::chrono::floor<std::chrono::seconds>(now);
  if (max_age) {
    cookie.expires = true;
    cookie.expiry = *max_age <= 0 ? Seconds::min() : SecondsLater(second, *max_age);
  } else if (expires) {
    cookie.expires = true;
    cookie.expiry = *expires;
  }

  DropExpired(second);
  auto place = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& stored) {
    return EqualsIgnoringAsciiCase(stored.name, cookie.name) &&
           EqualsIgnoringAsciiCase(stored.domain, cookie.domain) &&
           EqualsIgnoringAsciiCase(stored.path, cookie.path);
  });
  if (place != cookies_.end()) place = cookies_.erase(place);
  if ((cookie.expires && cookie.expiry <= second) || !Fits(cookie)) return;
  cookies_.insert(place, std::move(cookie));
}

bool CookieStore::Fits(const Cookie& cookie) const {
  if (cookie.name.size() + cookie.value.size() > kMaxCookieBytes) return false;
  std::size_t same_domain = 0;
  std::size_t header = PairBytes(cookie.name, cookie.value);
  for (const Cookie& stored : cookies_) {
    if (stored.domain == cookie.domain) ++same_domain;
    header += 2 + PairBytes(stored.name, stored.value);
  }
  return same_domain < kMaxCookiesPerDomain && header <= kMaxHeaderBytes;
}

void CookieStore::DropExpired(Seconds now) {
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires && c.expiry <= now; });
}

std::string CookieStore::HeaderFor(std::string_view url, Clock::time_point now) {
  DropExpired(std::chrono::floor<std::chrono::seconds>(now));
  const std::optional<HttpUrlParts> target = SplitHttpUrl(url);
  std::string header;
  if (!target) return header;
  for (auto c = cookies_.rbegin(); c != cookies_.rend(); ++c) {
    const bool host_fits = c->host_only
                               ? EqualsIgnoringAsciiCase(target->host, c->domain)
                               : DomainMatches(target->host, c->domain, target->host_is_address);
    if (!host_fits || !PathMatches(target->path, c->path) || (c->secure && !target->secure)) {
      continue;
    }
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

}  // namespace dbrefresh
