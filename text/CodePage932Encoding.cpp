#include "text/CodePage932Encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DBREFRESH_CP932_BLOCKS 1
#endif

#include "base/CpuFeatures.h"
#include "base/Exception.h"
#include "platform/CodePages.h"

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

#if DBREFRESH_CP932_BLOCKS
constexpr std::ptrdiff_t kBlock = 64;
// A block reads up to 2 bytes past itself, and the 16-byte store of eight forms reaches up to
// 8 bytes past their characters: with this much of the text left, both stay inside it.
constexpr std::ptrdiff_t kBlockReach = kBlock + 16;
// Over the text itself, the 16-byte store of eight forms must not reach bytes not yet read. The
// eight characters took at least 8 bytes, so it takes the output trailing the input by 8; blocks
// wait for 16. The lag never shrinks, and the queue only holds characters read after it grew.
constexpr std::ptrdiff_t kInPlaceSlack = 16;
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

inline const __m128i* LaneShuffle(unsigned mask) {
  return reinterpret_cast<const __m128i*>(kLaneShuffles.lanes[mask]);
}

#pragma GCC push_options
#pragma GCC target("ssse3,popcnt")
namespace ssse3 {

// 16 bytes a vector: a block is four.
struct Simd {
  using V = __m128i;
  static constexpr std::ptrdiff_t kWidth = 16;
  static V Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void Store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static std::uint64_t ByteMask(V v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  static V Splat8(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static V Splat16(std::uint16_t c) { return _mm_set1_epi16(static_cast<short>(c)); }
  static V Zero() { return _mm_setzero_si128(); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V Equal8(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V Greater8(V a, V b) { return _mm_cmpgt_epi8(a, b); }
  static V Greater16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static V Less16(V a, V b) { return _mm_cmplt_epi16(a, b); }
  // `a` where `mask` is all ones, else `b`.
  static V Select(V mask, V a, V b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  }
  static V ShiftLeft16By12(V v) { return _mm_slli_epi16(v, 12); }
  static V UnpackLow8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHigh8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V MultiplyAddPairs(V bytes, V weights) { return _mm_maddubs_epi16(bytes, weights); }

  // Appends the 16-bit lanes of `halves` (bytes 0 to 7 of the vector, then 8 to 15) whose bit
  // of `starts` is set.
  static std::size_t QueueLanes(const V (&halves)[2], unsigned starts, std::uint16_t* queue,
                                std::size_t queued) {
    for (int half = 0; half < 2; ++half) {
      const unsigned mask = starts >> (8 * half) & 0xFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(queue + queued),
                       _mm_shuffle_epi8(halves[half], _mm_load_si128(LaneShuffle(mask))));
      queued += kLaneShuffles.lane_count[mask];
    }
    return queued;
  }
};

#include "text/CodePage932BlockKernel.inc"

}  // namespace ssse3
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
namespace avx2 {

// 32 bytes a vector: a block is two. Unpacking works within each 16-byte lane, so the low
// half of a vector holds bytes 0 to 7 and 16 to 23, the high half bytes 8 to 15 and 24 to 31.
struct Simd {
  using V = __m256i;
  static constexpr std::ptrdiff_t kWidth = 32;
  static V Load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static void Store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static std::uint64_t ByteMask(V v) { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
  static V Splat8(unsigned char c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  static V Splat16(std::uint16_t c) { return _mm256_set1_epi16(static_cast<short>(c)); }
  static V Zero() { return _mm256_setzero_si256(); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V Equal8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static V Greater8(V a, V b) { return _mm256_cmpgt_epi8(a, b); }
  static V Greater16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static V Less16(V a, V b) { return _mm256_cmpgt_epi16(b, a); }
  static V Select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
  static V ShiftLeft16By12(V v) { return _mm256_slli_epi16(v, 12); }
  static V UnpackLow8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHigh8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V MultiplyAddPairs(V bytes, V weights) { return _mm256_maddubs_epi16(bytes, weights); }

  static std::size_t QueueLanes(const V (&halves)[2], unsigned starts, std::uint16_t* queue,
                                std::size_t queued) {
    V packed[2];
    for (int half = 0; half < 2; ++half) {
      const V controls = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_load_si128(LaneShuffle(starts >> (8 * half) & 0xFF))),
          _mm_load_si128(LaneShuffle(starts >> (8 * half + 16) & 0xFF)), 1);
      packed[half] = _mm256_shuffle_epi8(halves[half], controls);
    }
    // In the order of the bytes: the low lanes, then the high ones.
    for (int lane = 0; lane < 2; ++lane) {
      for (int half = 0; half < 2; ++half) {
        const unsigned mask = starts >> (16 * lane + 8 * half) & 0xFF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(queue + queued),
                         lane ? _mm256_extracti128_si256(packed[half], 1)
                              : _mm256_castsi256_si128(packed[half]));
        queued += kLaneShuffles.lane_count[mask];
      }
    }
    return queued;
  }
};

#include "text/CodePage932BlockKernel.inc"

}  // namespace avx2
#pragma GCC pop_options

#endif

}  // namespace

bool CanRunCodePage932Kernel(CodePage932Kernel kernel) noexcept {
  switch (kernel) {
    case CodePage932Kernel::kRuns:
      return true;
#if DBREFRESH_CP932_BLOCKS
    case CodePage932Kernel::kBlocks:
      return Cpu().ssse3 && Cpu().popcnt;
    case CodePage932Kernel::kBlocksAvx2:
      return Cpu().avx2 && Cpu().popcnt;
#else
    case CodePage932Kernel::kBlocks:
    case CodePage932Kernel::kBlocksAvx2:
      return false;
#endif
  }
  return false;
}

CodePage932Kernel FastestCodePage932Kernel() noexcept {
  for (const CodePage932Kernel kernel :
       {CodePage932Kernel::kBlocksAvx2, CodePage932Kernel::kBlocks}) {
    if (CanRunCodePage932Kernel(kernel)) return kernel;
  }
  return CodePage932Kernel::kRuns;
}

TCodePage932Encoding::TCodePage932Encoding(const char* converter_name, CodePage932Kernel kernel)
    : forms_(kCodePage932Forms),
      kernel_(CanRunCodePage932Kernel(kernel) ? kernel : CodePage932Kernel::kRuns) {
  // The table is the conversion: a code page it does not hold is refused whatever the system
  // could convert into, and the system is asked only where it keeps a list of its own.
  if (converter_name != kCodePage932TableName || !SystemHasCodePage(converter_name)) {
    throw EEncodingError("コード ページが無効です");
  }
}

// No character's form is longer than its UTF-8 form: ASCII stays one byte, every other BMP
// character takes at most two bytes for its two or three, and a four-byte character becomes
// '?'. So the write position never passes the read position, which keeps the conversion within
// an output of the input's size, and lets it run over the input itself: every store lands on
// bytes already read. (A two-byte store for a one-byte form stays below the next character;
// blocks keep further behind, see kInPlaceSlack.)
unsigned char* TCodePage932Encoding::Convert(const unsigned char* in, const unsigned char* end,
                                             unsigned char* out) const noexcept {
#if DBREFRESH_CP932_BLOCKS
  if (end - in >= kBlockReach) {
    if (kernel_ == CodePage932Kernel::kBlocksAvx2)
      return avx2::ConvertByBlocks(forms_, in, end, out);
    if (kernel_ == CodePage932Kernel::kBlocks) return ssse3::ConvertByBlocks(forms_, in, end, out);
  }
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

std::string TCodePage932Encoding::GetBytesInPlace(std::string text) const {
  auto* const begin = reinterpret_cast<unsigned char*>(text.data());
  text.resize(static_cast<std::size_t>(Convert(begin, begin + text.size(), begin) - begin));
  return text;
}

}  // namespace dbrefresh
