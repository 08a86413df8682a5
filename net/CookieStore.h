#pragma once
// The cookies of one HTTP client, kept by the client itself for its life (the system's HTTP
// library keeps none), by these rules:
// - each Set-Cookie line of an answer gives one cookie: its name, "=" and its value, then
//   attributes separated by ";" (Expires, Max-Age, Domain, Path, Secure; others are ignored);
// - it is stored only when its domain and its path fit the URL of the answer that set it: a
//   Domain the host lies within (not a bare top-level name, not for an address), a Path that
//   the URL's path lies below; without a Domain it goes back to that host alone, without a Path
//   to the URL's folder; a secure one only from https;
// - a stored cookie with the same name, domain and path, compared without regard to case, is
//   replaced and keeps its place; one that has already expired is not stored (and takes the one
//   it would replace away), and cookies that expire are dropped before the store is used;
// - a request gets the cookies whose domain and path match its URL, secure ones only over
//   https, as one "Cookie" value of "name=value" pairs separated by "; ", the last to arrive
//   first.
// Where these differ from the usual rules of RFC 6265 (a Path that must fit, identity without
// regard to case, the order of the header), they are the tool's.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace dbrefresh {

class CookieStore {
 public:
  using Clock = std::chrono::system_clock;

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
    Clock::time_point expiry{};
  };
  void DropExpired(Clock::time_point now);

  std::vector<Cookie> cookies_;  // in the order of their first arrival
};

// The time of a cookie's Expires value, read as RFC 6265 reads it (day, month name, year and
// time in any order among delimiters); false when it names no valid time.
bool ParseCookieDate(std::string_view text, CookieStore::Clock::time_point& time);

}  // namespace dbrefresh
