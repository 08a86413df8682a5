#include "Strings/CodePage932Encoding.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace dbrefresh {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Number of leading bytes of an 8-byte word (in memory order) that are ASCII.
std::size_t LeadingAsciiBytes(std::uint64_t high_bits) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(high_bits)) / 8;
  }
}

}  // namespace

TCodePage932Encoding::TCodePage932Encoding(const char* converter_name)
    : forms_(BuildCodePage932Table(converter_name)) {}

// No character's form is longer than its UTF-8 form: ASCII stays one byte, every other BMP
// character takes at most two bytes for its two or three, and a four-byte character becomes
// '?'. So the result fits in the input's size, and the write position never passes the read
// position; that is what makes the over-wide stores below safe.
std::string TCodePage932Encoding::GetBytes(std::string_view text) const {
  std::string result(text.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = in + text.size();
  auto* const out_begin = reinterpret_cast<unsigned char*>(result.data());
  unsigned char* out = out_begin;
  const TCodePage932Form* const forms = forms_.data();

  while (in < end) {
    // ASCII run: eight bytes at a time, stored whole, only the ASCII prefix kept.
    while (end - in >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      std::memcpy(out, &word, 8);
      const std::uint64_t high_bits = word & kHighBits;
      if (high_bits != 0) {
        const std::size_t ascii = LeadingAsciiBytes(high_bits);
        in += ascii;
        out += ascii;
        break;
      }
      in += 8;
      out += 8;
    }
    while (in < end && *in < 0x80) *out++ = *in++;

    // Run of other characters, up to the next ASCII byte.
    while (in < end && *in >= 0x80) {
      const unsigned char lead = *in;
      char32_t code_point;
      if (lead >= 0xE0 && lead < 0xF0 && end - in >= 3) {
        code_point = (lead & 0x0Fu) << 12 | (in[1] & 0x3Fu) << 6 | (in[2] & 0x3Fu);
        in += 3;
      } else if (lead >= 0xC0 && lead < 0xE0 && end - in >= 2) {
        code_point = (lead & 0x1Fu) << 6 | (in[1] & 0x3Fu);
        in += 2;
      } else {
        // Beyond the BMP code page 932 has nothing; a stray byte is not a character.
        in += lead >= 0xF0 && lead < 0xF8 && end - in >= 4 ? 4 : 1;
        *out++ = '?';
        continue;
      }
      const TCodePage932Form form = forms[code_point];
      out[0] = static_cast<unsigned char>(form);
      out[1] = static_cast<unsigned char>(form >> 8);
      out += CodePage932FormLength(form);
    }
  }
  result.resize(static_cast<std::size_t>(out - out_begin));
  return result;
}

}  // namespace dbrefresh
