#include "text/PrintableText.h"

#include <cstddef>

#include "text/Utf8Validation.h"

namespace dbrefresh {
namespace {

// The length of the character that a lead byte announces; 0 for a byte that cannot lead.
std::size_t AnnouncedLength(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsControl(std::string_view character) noexcept {
  const auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7F;
  // U+0080 to U+009F are C2 80 to C2 9F.
  return character.size() == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = AnnouncedLength(static_cast<unsigned char>(text[at]));
    const bool well_formed =
        length != 0 && length <= text.size() - at && IsValidUtf8(text.substr(at, length));
    if (!well_formed) {
      AppendEscaped(out, text.substr(at, 1));  // one stray byte; the next may start a character
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    if (IsControl(character)) {
      AppendEscaped(out, character);
    } else {
      out += character;
    }
    at += length;
  }
  return out;
}

}  // namespace dbrefresh
