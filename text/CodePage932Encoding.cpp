#include "text/CodePage932Encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/Exception.h"
#include "platform/CodePages.h"
#include "text/Simd.h"

namespace dbrefresh {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080;

inline unsigned char* PutForm(TCodePage932Form form, unsigned char* out) {
  out[0] = static_cast<unsigned char>(form);
  out[1] = static_cast<unsigned char>(form >> 8);
  return out + CodePage932FormLength(form);
}

// One character, whatever its lead byte says it is.
inline void ConvertCharacter(const TCodePage932Form* forms, const unsigned char*& in,
                             const unsigned char* end, unsigned char*& out) {
  const unsigned char lead = *in;
  char32_t code_point;
  if (lead < 0x80) {
    *out++ = lead;
    ++in;
    return;
  }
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
    return;
  }
  out = PutForm(forms[code_point], out);
}

// An ASCII run: eight bytes at a time while all eight are ASCII, then byte by byte.
inline void ConvertAscii(const unsigned char*& in, const unsigned char* end, unsigned char*& out) {
  while (end - in >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if ((word & kHighBits) != 0) break;
    std::memcpy(out, &word, 8);
    in += 8;
    out += 8;
  }
  while (in < end && *in < 0x80) *out++ = *in++;
}

// An ASCII run, then the run of other characters after it.
inline void ConvertRun(const TCodePage932Form* forms, const unsigned char*& in,
                       const unsigned char* end, unsigned char*& out) {
  ConvertAscii(in, end, out);
  while (in < end && *in >= 0x80) {
    // Three-byte characters back to back (kana and kanji) take the short road.
    while (end - in >= 3 && (in[0] & 0xF0) == 0xE0) {
      const TCodePage932Form form =
          forms[(in[0] & 0x0Fu) << 12 | (in[1] & 0x3Fu) << 6 | (in[2] & 0x3Fu)];
      in += 3;
      out = PutForm(form, out);
    }
    if (in == end || *in < 0x80) break;
    ConvertCharacter(forms, in, end, out);
  }
}

unsigned char* ConvertByRuns(const TCodePage932Form* forms, const unsigned char* in,
                             const unsigned char* end, unsigned char* out) {
  while (in < end) ConvertRun(forms, in, end, out);
  return out;
}

#if DBREFRESH_SIMD
constexpr std::ptrdiff_t kBlock = 64;
// A block reads up to 2 bytes past itself, and the 16-byte store of eight forms reaches up to
// 8 bytes past their characters: with this much of the text left, both stay inside it.
constexpr std::ptrdiff_t kBlockReach = kBlock + 16;
// Table indexes held before they become forms.
constexpr std::size_t kQueueLimit = 256;
// Blocks of mostly ASCII with this few other characters go to the run loops, which are faster
// when most of a block is ASCII.
constexpr int kFewOthers = 6;

// pshufb controls that pack chosen 16-bit lanes of a vector to its front.
struct TLaneShuffles {
  // The lanes whose mask bit is set.
  alignas(16) unsigned char lanes[256][16];
  unsigned char lane_count[256];
  // Every lane's low byte, and its high byte where the mask bit is set: forms to bytes.
  alignas(16) unsigned char bytes[256][16];
  unsigned char byte_count[256];
};

constexpr TLaneShuffles MakeLaneShuffles() {
  TLaneShuffles shuffles{};
  for (int mask = 0; mask < 256; ++mask) {
    int lanes = 0;
    int bytes = 0;
    for (int lane = 0; lane < 8; ++lane) {
      const bool chosen = (mask >> lane & 1) != 0;
      if (chosen) {
        shuffles.lanes[mask][lanes++] = static_cast<unsigned char>(2 * lane);
        shuffles.lanes[mask][lanes++] = static_cast<unsigned char>(2 * lane + 1);
      }
      shuffles.bytes[mask][bytes++] = static_cast<unsigned char>(2 * lane);
      if (chosen) shuffles.bytes[mask][bytes++] = static_cast<unsigned char>(2 * lane + 1);
    }
    shuffles.lane_count[mask] = static_cast<unsigned char>(lanes / 2);
    shuffles.byte_count[mask] = static_cast<unsigned char>(bytes);
    for (; lanes < 16; ++lanes) shuffles.lanes[mask][lanes] = 0x80;
    for (; bytes < 16; ++bytes) shuffles.bytes[mask][bytes] = 0x80;
  }
  return shuffles;
}

constexpr TLaneShuffles kLaneShuffles = MakeLaneShuffles();

#define DBREFRESH_KERNEL "text/CodePage932BlockKernel.inc"
#include "text/ForEachInstructionSet.inc"

#endif  // DBREFRESH_SIMD

}  // namespace

TCodePage932Encoding::TCodePage932Encoding(const char* converter_name, InstructionSet set)
    : forms_(kCodePage932Forms), blocks_(DBREFRESH_KERNEL_FOR(set, nullptr, ConvertByBlocks)) {
  // The table is the conversion: a code page it does not hold is refused whatever the system
  // could convert into, and the system is asked only where it keeps a list of its own.
  if (converter_name != kCodePage932TableName || !SystemHasCodePage(converter_name)) {
    throw EEncodingError("コード ページが無効です");
  }
}

// No character's form is longer than its UTF-8 form: ASCII stays one byte, every other BMP
// character takes at most two bytes for its two or three, and a four-byte character becomes
// '?'. So the write position never passes the read position, which keeps the conversion within
// an output of the input's size.
unsigned char* TCodePage932Encoding::Convert(const unsigned char* in, const unsigned char* end,
                                             unsigned char* out) const noexcept {
#if DBREFRESH_SIMD
  if (blocks_ != nullptr && end - in >= kBlockReach) return blocks_(forms_, in, end, out);
#endif
  return ConvertByRuns(forms_, in, end, out);
}

std::string TCodePage932Encoding::GetBytes(std::string_view text) const {
  std::string result(text.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* const out_begin = reinterpret_cast<unsigned char*>(result.data());
  result.resize(static_cast<std::size_t>(Convert(in, in + text.size(), out_begin) - out_begin));
  return result;
}

}  // namespace dbrefresh
