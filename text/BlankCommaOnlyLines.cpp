#include "text/BlankCommaOnlyLines.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/CpuFeatures.h"

namespace dbrefresh {
namespace {

// PCRE2's default match limit. With ^,+$ the engine spends one unit per comma it gives back
// on a line that opens with commas and goes on with something else (the JIT code; the
// interpreter one more), counted afresh at each line start, so what precedes the line never
// matters. Measured with PCRE2 10.42: JIT ends with PCRE2_ERROR_MATCHLIMIT exactly from
// 10,000,001 such commas on (the interpreter from 10,000,000), whatever the character after
// them (ASCII, NUL, kana, U+FF0C, U+FEFF, four-byte) and whatever break, lines or matches
// came before in the same search. A comma-only line costs one unit however long it is.
constexpr std::uint64_t kMatchLimit = 10'000'000;

// A line break whose bytes the piece ends inside of.
constexpr std::size_t kCutBreak = static_cast<std::size_t>(-1);

// Length of the line break that starts at `p` (before `end`): 0 when none does, kCutBreak
// when the bytes up to `end` could still become one. A piece that ends between CR and LF makes
// them two breaks: the empty line between holds no comma, so the result is the same.
std::size_t BreakLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  if (c == 0x0D) return end - p >= 2 && p[1] == 0x0A ? 2 : 1;  // CR LF, CR
  if (c >= 0x0A && c <= 0x0C) return 1;                        // LF, VT, FF
  if (c == 0xC2) {                                             // NEL: C2 85
    if (end - p < 2) return kCutBreak;
    return p[1] == 0x85 ? 2 : 0;
  }
  if (c == 0xE2) {  // U+2028, U+2029: E2 80 A8, E2 80 A9
    if (end - p < 2) return kCutBreak;
    if (p[1] != 0x80) return 0;
    if (end - p < 3) return kCutBreak;
    return p[2] == 0xA8 || p[2] == 0xA9 ? 3 : 0;
  }
  return 0;
}

std::size_t BreakLength(const char* p, const char* end) noexcept {
  return BreakLength(reinterpret_cast<const unsigned char*>(p),
                     reinterpret_cast<const unsigned char*>(end));
}

// The bytes a line break can start with.
constexpr std::array<bool, 256> kBreakLead = [] {
  std::array<bool, 256> lead{};
  for (const unsigned char c : {0x0A, 0x0B, 0x0C, 0x0D, 0xC2, 0xE2}) lead[c] = true;
  return lead;
}();

// The first byte from `p` on that can start a line break, or `end`.
const char* FindBreakLead(const char* p, const char* end) noexcept {
  while (p != end && !kBreakLead[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Which of the 64 bytes from `block` on can start a line break, one bit each, lowest first.
// Lines are short: a mask serves many of them, where a search per line would cost a call each.
std::uint64_t BreakLeadMaskPlain(const char* block) noexcept {
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    mask |= std::uint64_t{kBreakLead[static_cast<unsigned char>(block[i])]} << i;
  }
  return mask;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint32_t BreakLeadMask32(const char* p) noexcept {
  // 0A..0D is (byte - 0A) <= 3 unsigned; C2 and E2 are the bytes that OR 20 makes E2.
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i from_lf = _mm256_sub_epi8(bytes, _mm256_set1_epi8(0x0A));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(from_lf, _mm256_set1_epi8(3)), from_lf);
  const __m256i lead = _mm256_cmpeq_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)),
                                         _mm256_set1_epi8(static_cast<char>(0xE2)));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(control, lead)));
}

__attribute__((target("avx2"))) std::uint64_t BreakLeadMaskAvx2(const char* block) noexcept {
  return BreakLeadMask32(block) | std::uint64_t{BreakLeadMask32(block + 32)} << 32;
}
#endif

LineBreakKernel FastestKernel() noexcept {
  return CanRunLineBreakKernel(LineBreakKernel::kAvx2) ? LineBreakKernel::kAvx2
                                                       : LineBreakKernel::kPlain;
}

// Moves the bytes from `from` to `to` down to `out` (or leaves them where they are).
char* MoveDown(const char* from, const char* to, char* out) noexcept {
  const auto size = static_cast<std::size_t>(to - from);
  if (out != from && size != 0) std::memmove(out, from, size);
  return out + size;
}

}  // namespace

bool CanRunLineBreakKernel(LineBreakKernel kernel) noexcept {
  switch (kernel) {
    case LineBreakKernel::kPlain:
      return true;
    case LineBreakKernel::kAvx2:
      return Cpu().avx2;
  }
  return false;
}

CommaOnlyLineBlanker::CommaOnlyLineBlanker() noexcept : CommaOnlyLineBlanker(FastestKernel()) {}

CommaOnlyLineBlanker::CommaOnlyLineBlanker(LineBreakKernel kernel) noexcept
    : break_lead_mask_(BreakLeadMaskPlain) {
#if defined(__x86_64__)
  if (kernel == LineBreakKernel::kAvx2 && CanRunLineBreakKernel(kernel)) {
    break_lead_mask_ = BreakLeadMaskAvx2;
  }
#else
  (void)kernel;
#endif
}

char* CommaOnlyLineBlanker::Release(char* out) noexcept {
  std::memset(out, ',', commas_);
  out += commas_;
  std::memcpy(out, cut_, cut_size_);
  out += cut_size_;
  commas_ = 0;
  cut_size_ = 0;
  return out;
}

char* CommaOnlyLineBlanker::Scan(const char* const begin, const char* const end,
                                 char* out) noexcept {
  if (mode_ == Mode::kStopped) return MoveDown(begin, end, out);
  const char* p = begin;

  if (cut_size_ != 0) {
    // A break candidate was cut by the end of the last piece: complete it from this one.
    std::array<unsigned char, 3> joined{};
    std::memcpy(joined.data(), cut_, cut_size_);
    const std::size_t taken =
        std::min<std::size_t>(joined.size() - cut_size_, static_cast<std::size_t>(end - begin));
    std::memcpy(joined.data() + cut_size_, begin, taken);
    const std::size_t length = BreakLength(joined.data(), joined.data() + cut_size_ + taken);
    if (length == kCutBreak) {  // still cut: the piece is shorter than what is missing
      std::memcpy(cut_ + cut_size_, begin, taken);
      cut_size_ = static_cast<std::uint8_t>(cut_size_ + taken);
      return out;
    }
    if (length != 0) {  // a break: the commas before it go, the break stays
      p += length - cut_size_;
      commas_ = 0;
      out = Release(out);
      mode_ = Mode::kLineStart;
    } else {  // another character: the line goes on, its commas stay
      const bool stop = mode_ == Mode::kLineStart && commas_ > kMatchLimit;
      out = Release(out);
      mode_ = Mode::kRest;
      if (stop) {
        mode_ = Mode::kStopped;
        return MoveDown(p, end, out);
      }
    }
  }

  // The bytes from here on go out as they are (after a completed cut break, its rest too).
  const char* copy_from = begin;
  const char* block = nullptr;  // the 64 bytes that `block_mask` covers
  std::uint64_t block_mask = 0;
  while (p != end) {
    if (mode_ == Mode::kRest) {
      // The next byte that can start a break: from the block's mask, else from the next block.
      for (;;) {
        if (block != nullptr && p < block + 64) {
          const std::uint64_t ahead = block_mask & (~std::uint64_t{0} << (p - block));
          if (ahead != 0) {
            p = block + __builtin_ctzll(ahead);
            break;
          }
          p = block + 64;
        }
        if (end - p < 64) {
          p = FindBreakLead(p, end);
          break;
        }
        block = p;
        block_mask = break_lead_mask_(block);
      }
      if (p == end) break;
      const std::size_t length = BreakLength(p, end);
      if (length == kCutBreak) {
        out = MoveDown(copy_from, p, out);
        cut_size_ = static_cast<std::uint8_t>(end - p);
        std::memcpy(cut_, p, cut_size_);
        return out;
      }
      if (length == 0) {
        ++p;
      } else {
        p += length;
        mode_ = Mode::kLineStart;
      }
      continue;
    }

    // At a line's start, or in its opening commas when commas_ holds some from earlier pieces.
    const char* const run = p;
    while (p != end && *p == ',') ++p;
    if (p == run && commas_ == 0) {
      mode_ = Mode::kRest;
      continue;
    }
    const std::uint64_t commas = commas_ + static_cast<std::uint64_t>(p - run);
    const std::size_t length = p == end ? kCutBreak : BreakLength(p, end);
    if (length == kCutBreak) {  // what follows decides: hold the commas and any cut bytes
      out = MoveDown(copy_from, run, out);
      commas_ = commas;
      cut_size_ = static_cast<std::uint8_t>(end - p);
      std::memcpy(cut_, p, cut_size_);
      return out;
    }
    if (length != 0) {  // a comma-only line: the commas go, the break stays
      out = MoveDown(copy_from, run, out);
      commas_ = 0;
      copy_from = p;
      p += length;
      continue;
    }
    // Another character: the line stays as it is, including commas held from earlier pieces.
    if (commas_ != 0) {
      out = MoveDown(copy_from, run, out);
      out = Release(out);
      copy_from = run;
    }
    if (commas > kMatchLimit) {
      mode_ = Mode::kStopped;
      break;
    }
    mode_ = Mode::kRest;
    ++p;  // not a break, nor the start of one
  }
  if (mode_ == Mode::kStopped) p = end;
  return MoveDown(copy_from, p, out);
}

char* CommaOnlyLineBlanker::FinishAt(char* out) noexcept {
  // Commas that end the text end a comma-only line: $ holds at the end of the text. Cut bytes
  // are a character the text ends inside of: the line keeps them and its commas.
  if (cut_size_ == 0) commas_ = 0;
  out = Release(out);
  mode_ = Mode::kLineStart;
  return out;
}

void CommaOnlyLineBlanker::Feed(std::string_view piece, std::string& out) {
  const std::size_t size = out.size();
  out.resize(size + piece.size() + commas_ + cut_size_);
  char* const start = out.data();
  char* const written = Scan(piece.data(), piece.data() + piece.size(), start + size);
  out.resize(static_cast<std::size_t>(written - start));
}

void CommaOnlyLineBlanker::Finish(std::string& out) {
  const std::size_t size = out.size();
  out.resize(size + commas_ + cut_size_);
  char* const start = out.data();
  out.resize(static_cast<std::size_t>(FinishAt(start + size) - start));
}

std::string CommaOnlyLineBlanker::BlankWholeText(std::string text) {
  char* const start = text.data();
  char* const written = FinishAt(Scan(start, start + text.size(), start));
  text.resize(static_cast<std::size_t>(written - start));
  return text;
}

std::string BlankCommaOnlyLines(std::string text) {
  return CommaOnlyLineBlanker().BlankWholeText(std::move(text));
}

}  // namespace dbrefresh
