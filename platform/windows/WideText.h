#pragma once
// The tool's text (UTF-8) and Windows' (UTF-16), both ways. Only for the Windows files of the
// platform layer.
#include <string>
#include <string_view>

namespace dbrefresh {

// UTF-16 of valid UTF-8 text; a byte that is not UTF-8 becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);
// UTF-16 text in the code page `code_page` (CP_ACP: the ANSI code page), with the system's
// default character for what it cannot hold; empty when the system cannot convert it.
std::string NarrowFromWide(std::wstring_view text, unsigned code_page);

}  // namespace dbrefresh
