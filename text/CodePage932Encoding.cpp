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
// Sheets switch between ASCII and Japanese every few bytes, and the run loops mispredict a
// branch at each switch. Blocks of 64 bytes instead find their characters with bit masks, make
// their table indexes 16 at a time and pack them into a queue, which becomes forms 8 at a time;
// only the kind of block is branched on.
#define DBREFRESH_CP932_VECTOR __attribute__((target("ssse3,popcnt")))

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

bool HasVectorInstructions() noexcept { return Cpu().ssse3 && Cpu().popcnt; }

DBREFRESH_CP932_VECTOR inline unsigned ByteMask(__m128i bytes) {
  return static_cast<unsigned>(_mm_movemask_epi8(bytes));
}

// Bit i set where byte i, masked with `bits`, is `value`.
DBREFRESH_CP932_VECTOR inline unsigned MaskOf(__m128i bytes, unsigned char bits,
                                              unsigned char value) {
  return ByteMask(_mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(bits))),
                                 _mm_set1_epi8(static_cast<char>(value))));
}

inline std::uint64_t Join(const unsigned (&parts)[4]) {
  return std::uint64_t{parts[0]} | std::uint64_t{parts[1]} << 16 | std::uint64_t{parts[2]} << 32 |
         std::uint64_t{parts[3]} << 48;
}

// The table index of every position of 16 bytes, as if a character started there, packed down
// to the positions in `starts` and appended to the queue. Three-byte characters and ASCII only,
// unless kAnyLead: then two-byte characters too, and '?' for longer ones and bytes F8 to FF.
template <bool kAnyLead>
DBREFRESH_CP932_VECTOR inline std::size_t QueueIndexes(__m128i first, const unsigned char* at,
                                                       unsigned starts, std::uint16_t* queue,
                                                       std::size_t queued) {
  const __m128i low6 = _mm_set1_epi8(0x3F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_set1_epi16(0x0140);  // 64 for a pair's first byte, 1 for its second
  const __m128i second =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), low6);
  const __m128i third =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)), low6);
  const __m128i first_low5 = _mm_and_si128(first, _mm_set1_epi8(0x1F));
  for (int half = 0; half < 2; ++half) {
    const __m128i lead = half ? _mm_unpackhi_epi8(first, zero) : _mm_unpacklo_epi8(first, zero);
    const __m128i rest = _mm_maddubs_epi16(
        half ? _mm_unpackhi_epi8(second, third) : _mm_unpacklo_epi8(second, third), weights);
    // The lead's low four bits land on top; the bits above them fall off.
    __m128i index = _mm_or_si128(_mm_slli_epi16(lead, 12), rest);
    if constexpr (kAnyLead) {
      const __m128i two_byte = _mm_maddubs_epi16(
          half ? _mm_unpackhi_epi8(first_low5, second) : _mm_unpacklo_epi8(first_low5, second),
          weights);
      const __m128i three_byte = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xDF));
      index =
          _mm_or_si128(_mm_and_si128(three_byte, index), _mm_andnot_si128(three_byte, two_byte));
      const __m128i longer = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xEF));
      index =
          _mm_or_si128(_mm_and_si128(longer, _mm_set1_epi16('?')), _mm_andnot_si128(longer, index));
    }
    const __m128i ascii = _mm_cmplt_epi16(lead, _mm_set1_epi16(0x80));
    index = _mm_or_si128(_mm_and_si128(ascii, lead), _mm_andnot_si128(ascii, index));
    const unsigned mask = starts >> (8 * half) & 0xFF;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(queue + queued),
        _mm_shuffle_epi8(
            index, _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneShuffles.lanes[mask]))));
    queued += kLaneShuffles.lane_count[mask];
  }
  return queued;
}

// Writes the forms of `count` queued indexes; eight at a time with one 16-byte store, which
// writes garbage past the forms.
DBREFRESH_CP932_VECTOR unsigned char* PutQueuedForms(const TCodePage932Form* forms,
                                                     const std::uint16_t* queue, std::size_t count,
                                                     unsigned char* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i eight = _mm_cvtsi32_si128(forms[queue[i]]);
    eight = _mm_insert_epi16(eight, forms[queue[i + 1]], 1);
    eight = _mm_insert_epi16(eight, forms[queue[i + 2]], 2);
    eight = _mm_insert_epi16(eight, forms[queue[i + 3]], 3);
    eight = _mm_insert_epi16(eight, forms[queue[i + 4]], 4);
    eight = _mm_insert_epi16(eight, forms[queue[i + 5]], 5);
    eight = _mm_insert_epi16(eight, forms[queue[i + 6]], 6);
    eight = _mm_insert_epi16(eight, forms[queue[i + 7]], 7);
    const __m128i one_byte = _mm_cmpeq_epi16(_mm_srli_epi16(eight, 8), _mm_setzero_si128());
    const unsigned two_bytes = ~ByteMask(_mm_packs_epi16(one_byte, one_byte)) & 0xFF;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(eight, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kLaneShuffles.bytes[two_bytes]))));
    out += kLaneShuffles.byte_count[two_bytes];
  }
  for (; i < count; ++i) out = PutForm(forms[queue[i]], out);
  return out;
}

DBREFRESH_CP932_VECTOR unsigned char* ConvertByBlocks(const TCodePage932Form* forms,
                                                      const unsigned char* in,
                                                      const unsigned char* end,
                                                      unsigned char* out) {
  const bool in_place = in == out;
  // Room for a block's 64 indexes past the limit, and for the last 16-byte store's spill.
  alignas(16) std::uint16_t queue[kQueueLimit + kBlock + 8];
  std::size_t queued = 0;
  const auto flush = [&] {
    if (queued == 0) return;
    out = PutQueuedForms(forms, queue, queued, out);
    queued = 0;
  };
  const auto by_runs_until = [&](const unsigned char* stop) {
    flush();
    while (in < stop) ConvertRun(forms, in, end, out);
  };
  const auto by_characters_until = [&](const unsigned char* stop) {
    flush();
    while (in < stop) ConvertCharacter(forms, in, end, out);
  };
  while (end - in >= kBlockReach) {
    if (in_place && in - out < kInPlaceSlack) {
      // A few characters at a time: a run of kana and kanji can go on for the whole text.
      flush();
      ConvertAscii(in, end, out);
      for (int i = 0; i < kInPlaceSlack && in < end && *in >= 0x80; ++i) {
        ConvertCharacter(forms, in, end, out);
      }
      continue;
    }
    __m128i bytes[4];
    unsigned high[4];
    for (int i = 0; i < 4; ++i) {
      bytes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
      high[i] = ByteMask(bytes[i]);
    }
    if ((high[0] | high[1] | high[2] | high[3]) == 0) {
      flush();
      for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), bytes[i]);
      in += kBlock;
      out += kBlock;
      continue;
    }
    unsigned start[4];
    unsigned lead3[4];
    for (int i = 0; i < 4; ++i) {
      // Every byte but a continuation byte (80 to BF) starts a character.
      start[i] = ByteMask(_mm_cmpgt_epi8(bytes[i], _mm_set1_epi8(static_cast<char>(0xBF))));
      lead3[i] = MaskOf(bytes[i], 0xF0, 0xE0);
    }
    const std::uint64_t others = Join(start) & Join(high);
    if (__builtin_popcountll(others) <= kFewOthers) {
      by_runs_until(in + kBlock);
      continue;
    }
    const std::uint64_t starts = Join(start);
    const std::uint64_t three = Join(lead3);
    // The block starts at a character. Where each lead's continuation bytes are exactly the
    // bytes that don't start a character, the masks agree with reading lead by lead.
    std::ptrdiff_t spill;  // bytes of the last character past the block
    if ((three << 1 | three << 2) == ~starts && (others & ~three) == 0) [[likely]] {
      for (int i = 0; i < 4; ++i)
        queued = QueueIndexes<false>(bytes[i], in + 16 * i, start[i], queue, queued);
      spill = static_cast<std::ptrdiff_t>(three >> 63) * 2 +
              static_cast<std::ptrdiff_t>(three >> 62 & 1);
    } else {
      unsigned lead2[4];
      unsigned lead4[4];
      unsigned lone[4];
      for (int i = 0; i < 4; ++i) {
        lead2[i] = MaskOf(bytes[i], 0xE0, 0xC0);
        lead4[i] = MaskOf(bytes[i], 0xF8, 0xF0);
        lone[i] = MaskOf(bytes[i], 0xF8, 0xF8);
      }
      const std::uint64_t four = Join(lead4);
      const std::uint64_t followed_by_1 = Join(lead2) | three | four;
      const std::uint64_t followed_by_2 = three | four;
      if ((followed_by_1 << 1 | followed_by_2 << 2 | four << 3) != ~starts ||
          (others & ~(followed_by_1 | Join(lone))) != 0) {
        // Not UTF-8, or a character cut off at the start: as the lead bytes say.
        by_characters_until(in + kBlock);
        continue;
      }
      for (int i = 0; i < 4; ++i)
        queued = QueueIndexes<true>(bytes[i], in + 16 * i, start[i], queue, queued);
      spill = __builtin_popcountll(followed_by_1 >> 63 | followed_by_2 >> 62 | four >> 61);
    }
    in += kBlock + spill;
    if (queued >= kQueueLimit) {
      const std::size_t whole = queued & ~std::size_t{7};
      out = PutQueuedForms(forms, queue, whole, out);
      queued -= whole;
      std::memmove(queue, queue + whole, queued * sizeof queue[0]);
    }
  }
  flush();
  return ConvertByRuns(forms, in, end, out);
}
#endif

}  // namespace

bool CanRunCodePage932Kernel(CodePage932Kernel kernel) noexcept {
#if DBREFRESH_CP932_BLOCKS
  if (kernel == CodePage932Kernel::kBlocks) {
    static const bool can = HasVectorInstructions();
    return can;
  }
#else
  if (kernel == CodePage932Kernel::kBlocks) return false;
#endif
  return true;
}

CodePage932Kernel FastestCodePage932Kernel() noexcept {
  return CanRunCodePage932Kernel(CodePage932Kernel::kBlocks) ? CodePage932Kernel::kBlocks
                                                             : CodePage932Kernel::kRuns;
}

TCodePage932Encoding::TCodePage932Encoding(const char* converter_name, CodePage932Kernel kernel)
    : forms_(kCodePage932Forms),
      kernel_(CanRunCodePage932Kernel(kernel) ? kernel : CodePage932Kernel::kRuns) {
  if (!SystemHasCodePage(converter_name)) throw EEncodingError("コード ページが無効です");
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
  if (kernel_ == CodePage932Kernel::kBlocks && end - in >= kBlockReach) {
    return ConvertByBlocks(forms_, in, end, out);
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
