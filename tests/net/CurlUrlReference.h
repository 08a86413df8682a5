#pragma once
// The URL rules as libcurl's URL API (curl_url) gives them: the model that net/HttpUrl.cpp is
// held to. Same contracts as PrepareRequestUrl and ResolveRedirectUrl; the escaping before the
// URL is parsed is the client's own EscapeUrl in both.
#include <string>
#include <string_view>

namespace dbrefresh::test {

std::string CurlPrepareRequestUrl(std::string_view url);
std::string CurlResolveRedirectUrl(std::string_view base, std::string_view location);

}  // namespace dbrefresh::test
