#pragma once
// A value for the query of a stand-in URL, bytes in hex, and the path of an answer given whole.
#include <string>
#include <string_view>

namespace dbrefresh::test {

// `text` percent-encoded: every byte but ASCII letters, digits and - _ . ~ / as %XX.
inline std::string QueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// `bytes` as the stand-in's hex=... values take them: two lower-case hex digits per byte.
inline std::string HexValue(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

// The stand-in's path that answers exactly `answer` (/raw?hex=...).
inline std::string RawAnswerPath(std::string_view answer) { return "/raw?hex=" + HexValue(answer); }

}  // namespace dbrefresh::test
