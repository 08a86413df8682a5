// What WinHTTP read of an answer's head: the lines as it renders them, and each field as it
// read it itself, for the client to hold the one against the other.
#include "platform/windows/WinHttpHead.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "base/AsciiText.h"
#include "platform/windows/WideText.h"

namespace dbrefresh {
namespace {

// WinHTTP widens the bytes of the answer's head through the ANSI code page; this gives the bytes
// back (exactly, for every byte in the code pages where each byte is a character of its own).
std::string HeadBytes(std::wstring_view text) { return NarrowFromWide(text, CP_ACP); }

// Every value WinHTTP holds for one field, one per line it read, in order: empty without
// one. A value whose characters are not all ASCII is kept as text that no framing rule takes.
std::optional<std::vector<std::string>> FieldLines(HINTERNET request, DWORD field) {
  std::vector<std::string> values;
  for (DWORD index = 0;;) {
    const DWORD asked = index;
    DWORD size = 0;
    if (::WinHttpQueryHeaders(request, field, WINHTTP_HEADER_NAME_BY_INDEX,
                              WINHTTP_NO_OUTPUT_BUFFER, &size, &index)) {
      values.emplace_back();  // an empty value
    } else if (::GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) {
      return values;
    } else if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return std::nullopt;
    } else {
      index = asked;
      std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      if (!::WinHttpQueryHeaders(request, field, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                                 &index)) {
        return std::nullopt;
      }
      text.resize(size / sizeof(wchar_t));
      std::string value;
      for (const wchar_t c : text) value += c > 0 && c < 0x80 ? static_cast<char>(c) : '\x7F';
      values.push_back(std::move(value));
    }
    if (index <= asked) return values;  // WinHTTP did not move on: one value only
  }
}

}  // namespace

// The header lines of the answer as WinHTTP keeps them: status line, fields, empty line.
// `exact`: they give the head's bytes back exactly. Under an ANSI code page of two-byte
// characters, bytes past ASCII may take the line end after them, and the next field with it,
// out of this text (Wine, code page 932: `X-Name: あ` took the `Content-Length` line away,
// while WinHTTP's own Content-Length kept it).
bool ReadHead(HINTERNET request, std::string& head, bool& exact) {
  DWORD size = 0;
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  text.resize(size / sizeof(wchar_t));
  head = HeadBytes(text);
  CPINFO code_page{};
  const bool single_byte = ::GetCPInfo(CP_ACP, &code_page) && code_page.MaxCharSize == 1;
  exact = single_byte || std::all_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x80; });
  return true;
}

// The framing fields of the answer as WinHTTP itself read them: its status, its version, and
// each Content-Length and Transfer-Encoding line; and the fields the client reads that the
// rendered head may have lost too. None when WinHTTP cannot tell them.
std::optional<TransportHeadView> HeadView(HINTERNET request) {
  TransportHeadView view;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  view.status = static_cast<int>(status);
  const std::optional<std::vector<std::string>> version =
      FieldLines(request, WINHTTP_QUERY_VERSION);
  if (!version || version->size() != 1) return std::nullopt;
  view.version = version->front() == "HTTP/1.1" ? 11 : version->front() == "HTTP/1.0" ? 10 : 0;
  std::optional<std::vector<std::string>> lengths =
      FieldLines(request, WINHTTP_QUERY_CONTENT_LENGTH);
  std::optional<std::vector<std::string>> codings =
      FieldLines(request, WINHTTP_QUERY_TRANSFER_ENCODING);
  if (!lengths || !codings) return std::nullopt;
  view.lengths = std::move(*lengths);
  view.codings = std::move(*codings);
  // In the order of kFieldsAsTransportRead.
  static constexpr DWORD kQueries[] = {WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_QUERY_CONTENT_ENCODING,
                                       WINHTTP_QUERY_LOCATION, WINHTTP_QUERY_SET_COOKIE};
  static_assert(std::size(kQueries) == std::size(kFieldsAsTransportRead));
  for (std::size_t i = 0; i < std::size(kQueries); ++i) {
    const std::string name(kFieldsAsTransportRead[i]);
    std::optional<std::vector<std::string>> values = FieldLines(request, kQueries[i]);
    if (!values) return std::nullopt;
    for (std::string& value : *values) view.fields.emplace_back(name, std::move(value));
  }
  return view;
}

// Whether the answer says that its server closes the connection after it.
bool AnnouncesClose(HINTERNET request) {
  const std::optional<std::vector<std::string>> options =
      FieldLines(request, WINHTTP_QUERY_CONNECTION);
  if (!options) return false;
  for (const std::string& value : *options) {
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      if (EqualsIgnoringAsciiCase(TrimBlanks(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace dbrefresh
