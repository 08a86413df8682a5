#pragma once
// The cookies of one HTTP client, kept by the client itself for its life (the system's HTTP
// library keeps none), by RFC 6265's rules:
// - each Set-Cookie line of an answer gives one cookie: its name, "=" and its value, then
//   attributes separated by ";" (Expires, Max-Age, Domain, Path, Secure; others are ignored);
// - a line whose name or value (blanks around each trimmed) holds a byte that is not a
//   cookie-octet (RFC 6265 4.1.1: a control, a blank, '"', ',', ';', '\' or a byte beyond ASCII;
//   a value wrapped in '"' is allowed) is ignored, so nothing else ever reaches a request;
// - it is stored only when its domain and its path fit the URL of the answer that set it: a
//   Domain (any case, one leading dot dropped) that the host lies within or equals makes a
//   domain cookie, sent to the domain and all names below it; without one the cookie goes back
//   to that host alone, and so it does when its Domain is a bare name of one label (a public
//   suffix: refused unless it is the host itself) or an address; a Path that the URL's path
//   lies below, without one the URL's folder; a secure one only from https;
// - expiry in whole seconds: Max-Age (any number of digits, a huge one held at the latest time
//   the store can keep, zero or below already past) before Expires (any date from 1601 to 9999);
// - a stored cookie with the same name, domain and path, compared without regard to case, is
//   replaced and keeps its place; one that has already expired is not stored (and takes the one
//   it would replace away), and cookies that expire are dropped before the store is used;
// - a request gets the cookies whose domain and path match its URL, secure ones only over
//   https, as one "Cookie" value of "name=value" pairs separated by "; ", the last to arrive
//   first.
// The store is bounded, as RFC 6265 6.1 lets an agent bound it: a cookie that does not fit is
// not stored (a cookie it would replace goes too) and the client goes on.
// - kMaxCookieBytes per cookie (its name and value; RFC 6265's minimum of 4096);
// - kMaxCookiesPerDomain per domain (RFC 6265's minimum of 50);
// - in all, what fits one Cookie value of kMaxHeaderBytes: the pairs of every stored cookie
//   together, so that no request's Cookie header can be longer. 8190 bytes is where libcurl's
//   own cookie engine stops adding cookies to a request, well within what both transports send
//   whole; it holds at most about 2000 cookies, fewer than RFC 6265's 3000, which is for agents
//   that browse the web.
// Where these differ from RFC 6265 (a Path that must fit, identity without regard to case, the
// order of the header, a cookie that does not fit is refused rather than an older one evicted),
// they are the tool's.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbrefresh {

class CookieStore {
 public:
  using Clock = std::chrono::system_clock;
  using Seconds = std::chrono::sys_seconds;

  static constexpr std::size_t kMaxCookieBytes = 4096;
  static constexpr std::size_t kMaxCookiesPerDomain = 50;
  static constexpr std::size_t kMaxHeaderBytes = 8190;

  // Takes the cookie of one Set-Cookie value that the answer to `url` (absolute, as the client
  // requests it) carried.
  void Take(std::string_view set_cookie, std::string_view url, Clock::time_point now);
  // The Cookie value for a request to `url`; empty when no cookie goes with it.
  std::string HeaderFor(std::string_view url, Clock::time_point now);

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case
    std::string path;
    bool host_only = true;
    bool secure = false;
    bool expires = false;
    Seconds expiry{};
  };
  void DropExpired(Seconds now);
  // Whether `cookie` fits beside the stored cookies.
  bool Fits(const Cookie& cookie) const;

  std::vector<Cookie> cookies_;  // in the order of their first arrival
};

// The time of a cookie's Expires value, read as RFC 6265 reads it (day, month name, year and
// time in any order among delimiters); false when it names no valid time.
bool ParseCookieDate(std::string_view text, CookieStore::Seconds& time);

}  // namespace dbrefresh
