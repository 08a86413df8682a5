#include "Strings/CodePage932Encoding.h"

#include <cstdint>
#include <cstring>

#include "Strings/IconvHandle.h"
#include "platform/Exception.h"

namespace dbrefresh {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080;

}  // namespace

TCodePage932Encoding::TCodePage932Encoding(const char* converter_name)
    : forms_(kCodePage932Forms) {
  if (!OpenIconv(converter_name, "UTF-8")) throw EEncodingError("コード ページが無効です");
}

// No character's form is longer than its UTF-8 form: ASCII stays one byte, every other BMP
// character takes at most two bytes for its two or three, and a four-byte character becomes
// '?'. So the write position never passes the read position, which keeps the conversion within
// an output of the input's size, and lets it run over the input itself: every store lands on
// bytes already read. (A two-byte store for a one-byte form stays below the next character.)
unsigned char* TCodePage932Encoding::Convert(const unsigned char* in, const unsigned char* end,
                                             unsigned char* out) const noexcept {
  const TCodePage932Form* const forms = forms_;
  while (in < end) {
    // ASCII run: eight bytes at a time while all eight are ASCII, then byte by byte.
    while (end - in >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      if ((word & kHighBits) != 0) break;
      std::memcpy(out, &word, 8);
      in += 8;
      out += 8;
    }
    while (in < end && *in < 0x80) *out++ = *in++;

    // Run of other characters, up to the next ASCII byte.
    while (in < end && *in >= 0x80) {
      // Three-byte characters back to back (kana and kanji) take the short road.
      while (end - in >= 3 && (in[0] & 0xF0) == 0xE0) {
        const TCodePage932Form form =
            forms[(in[0] & 0x0Fu) << 12 | (in[1] & 0x3Fu) << 6 | (in[2] & 0x3Fu)];
        in += 3;
        out[0] = static_cast<unsigned char>(form);
        out[1] = static_cast<unsigned char>(form >> 8);
        out += CodePage932FormLength(form);
      }
      if (in == end || *in < 0x80) break;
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
  return out;
}

std::string TCodePage932Encoding::GetBytes(std::string_view text) const {
  std::string result(text.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* const out_begin = reinterpret_cast<unsigned char*>(result.data());
  result.resize(static_cast<std::size_t>(Convert(in, in + text.size(), out_begin) - out_begin));
  return result;
}

std::string TCodePage932Encoding::GetBytesInPlace(std::string text) const {
  auto* const begin = reinterpret_cast<unsigned char*>(text.data());
  text.resize(static_cast<std::size_t>(Convert(begin, begin + text.size(), begin) - begin));
  return text;
}

}  // namespace dbrefresh
