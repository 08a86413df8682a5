#pragma once
// URLs of the HTTP client: checking the URL a Get starts with and resolving the Location of a
// redirect (RFC 3986, with the leniencies of libcurl's URL API). Only "http" and "https" pass.
// Plain C++ with no library of the system, so that every flavour of the tool reads a URL alike.
#include <optional>
#include <string>
#include <string_view>

namespace dbrefresh {

// Writes, in the path, query and fragment, every byte below "!" or beyond ASCII and the
// delimiters that may not stand there (" < > \ ^ ` { | }) as "%" and two uppercase
// hexadecimal digits, and a "%" that is not followed by two hexadecimal digits as "%25".
// The scheme and the authority are left as they are.
std::string EscapeUrl(std::string_view url);

// The URL that a Get starts with, ready for the transport: blanks, tabs, CR, LF and form feeds
// around it are dropped, the path and query escaped (EscapeUrl), a user name or password
// removed (no credentials ever go out). Throws ENetURIException "URL が無効です: "<url>"" when
// the URL has no scheme, no "//" after the scheme, no host, a port that is not a number, a
// scheme other than http or https, or cannot be parsed at all.
std::string PrepareRequestUrl(std::string_view url);

// The absolute URL of a redirect: `location` resolved against `base` (the URL that answered).
// Throws ENetURIException "URL が無効です: "<url>"" (the resolved URL when there is one, the
// Location value otherwise) when it cannot be resolved or its scheme is not http or https.
std::string ResolveRedirectUrl(std::string_view base, std::string_view location);

// The parts of an http(s) URL that the cookie rules read.
struct HttpUrlParts {
  bool secure = false;  // https
  std::string host;     // lower case; an IPv6 literal in brackets
  bool host_is_address = false;
  std::string path;  // "/" when empty; no query
};

// `url` taken apart; none when it is not an absolute http(s) URL.
std::optional<HttpUrlParts> SplitHttpUrl(std::string_view url);

}  // namespace dbrefresh
