#include "text/BlankCommaOnlyLines.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "text/Simd.h"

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

// The bytes ScanBlocks needs from a block's start: the block, and two more for a break that
// starts in its last byte.
constexpr std::ptrdiff_t kBlockReach = 64 + 2;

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

using BlockMasks = CommaOnlyLineBlanker::BlockMasks;

constexpr std::uint64_t EveryByte(std::uint8_t byte) noexcept {
  return 0x0101010101010101 * std::uint64_t{byte};
}

// The top bit of each byte of `word` that is zero. Exact, unlike the shorter form that a
// borrow can fool.
std::uint64_t ZeroBytes(std::uint64_t word) noexcept {
  constexpr std::uint64_t kLow7 = EveryByte(0x7F);
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The eight top bits of `tops` (one per byte, the rest clear) as bits 0..7, first byte lowest.
std::uint64_t GatherTopBits(std::uint64_t tops) noexcept {
  return ((tops >> 7) * 0x0102040810204080) >> 56;
}

// Lines are short: masks for a block serve many of them, where a search per line would cost a
// call each. Eight bytes at a time, in plain integer steps.
BlockMasks BlockMasksPlain(const char* block) noexcept {
  BlockMasks masks{0, 0};
  for (int i = 0; i < 8; ++i) {
    std::uint64_t word;
    std::memcpy(&word, block + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    // 0A 0B and 0C 0D differ in the lowest bit only, and so do C2 and E2 in bit 5.
    const std::uint64_t pairs = word & EveryByte(0xFE);
    const std::uint64_t leads = ZeroBytes(pairs ^ EveryByte(0x0A)) |
                                ZeroBytes(pairs ^ EveryByte(0x0C)) |
                                ZeroBytes((word | EveryByte(0x20)) ^ EveryByte(0xE2));
    masks.break_leads |= GatherTopBits(leads) << (8 * i);
    masks.commas |= GatherTopBits(ZeroBytes(word ^ EveryByte(','))) << (8 * i);
  }
  return masks;
}

#define DBREFRESH_KERNEL "text/LineBreakBlockKernel.inc"
#include "text/ForEachInstructionSet.inc"

// Copies the bytes from `from` to `to` to `out` and returns the end of the copy.
char* CopyOut(const char* from, const char* to, char* out) noexcept {
  const auto size = static_cast<std::size_t>(to - from);
  if (size != 0) std::memcpy(out, from, size);
  return out + size;
}

}  // namespace

// The stretch of kept bytes that starts at `from` and goes to `out`, before the scan knows where
// it ends. The scan copies each block of it whole as it reaches it: a fixed copy per block costs
// less than a call to memcpy for each stretch. A block copied past the stretch's end does no
// harm: it lands where the output has not reached yet, and the output's room holds it (the room
// is the input's size).
class CommaOnlyLineBlanker::KeptStretch {
 public:
  KeptStretch(const char* from, char* out, const char* end) noexcept { Restart(from, out, end); }

  // A new stretch from `from`, written at `out`.
  void Restart(const char* from, char* out, const char* end) noexcept {
    from_ = from;
    out_ = out;
    written_ = from;
    // Most lines are shorter than a block: copy the first one now.
    if (end - from >= 64) {
      std::memcpy(out, from, 64);
      written_ = from + 64;
    }
  }

  // The 64 bytes from `block` on are in the text and about to be scanned.
  void CopyBlock(const char* block) noexcept {
    for (; written_ < block; written_ += 64) std::memcpy(out_ + (written_ - from_), written_, 64);
    std::memcpy(out_ + (block - from_), block, 64);
    written_ = block + 64;
  }

  // Writes the stretch up to `to` and returns the output's end.
  char* WriteUpTo(const char* to) noexcept {
    if (to > written_) CopyOut(written_, to, out_ + (written_ - from_));
    return out_ + (to - from_);
  }

 private:
  const char* from_;
  char* out_;
  const char* written_;  // the bytes from `from_` to here are written
};

CommaOnlyLineBlanker::CommaOnlyLineBlanker(InstructionSet set) noexcept
    : block_masks_(DBREFRESH_KERNEL_FOR(set, BlockMasksPlain, BlockMasksOf)) {}

char* CommaOnlyLineBlanker::Release(char* out) noexcept {
  // A line may open with any number of commas: they are counted, never written here.
  released_ += commas_;
  std::memcpy(out, cut_, cut_size_);
  out += cut_size_;
  commas_ = 0;
  cut_size_ = 0;
  return out;
}

char* CommaOnlyLineBlanker::Scan(const char* const begin, const char* const end,
                                 char* out) noexcept {
  if (mode_ == Mode::kStopped) return CopyOut(begin, end, out);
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
        return CopyOut(p, end, out);
      }
    }
  }

  // The bytes from here on go out as they are (after a completed cut break, its rest too).
  KeptStretch kept(begin, out, end);
  const char* block = nullptr;  // the 64 bytes that `block_mask` covers
  std::uint64_t block_mask = 0;
  while (p != end) {
    if (commas_ == 0 && end - p >= kBlockReach) {
      p = ScanBlocks(p, end, kept);
      block = nullptr;
      if (p == end) break;
    }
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
        block_mask = block_masks_(block).break_leads;
        kept.CopyBlock(block);
      }
      if (p == end) break;
      const std::size_t length = BreakLength(p, end);
      if (length == kCutBreak) {
        out = kept.WriteUpTo(p);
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
    p = SkipCommas(p, end);
    if (p == run && commas_ == 0) {
      mode_ = Mode::kRest;
      continue;
    }
    const std::uint64_t commas = commas_ + static_cast<std::uint64_t>(p - run);
    const std::size_t length = p == end ? kCutBreak : BreakLength(p, end);
    if (length == kCutBreak) {  // what follows decides: hold the commas and any cut bytes
      out = kept.WriteUpTo(run);
      commas_ = commas;
      cut_size_ = static_cast<std::uint8_t>(end - p);
      std::memcpy(cut_, p, cut_size_);
      return out;
    }
    if (length != 0) {  // a comma-only line: the commas go, the break stays
      out = kept.WriteUpTo(run);
      commas_ = 0;
      kept.Restart(p, out, end);
      p += length;
      continue;
    }
    // Another character: the line stays as it is, including commas held from earlier pieces.
    if (commas_ != 0) {
      out = kept.WriteUpTo(run);
      out = Release(out);
      kept.Restart(run, out, end);
    }
    if (commas > kMatchLimit) {
      mode_ = Mode::kStopped;
      break;
    }
    mode_ = Mode::kRest;
    ++p;  // not a break, nor the start of one
  }
  return kept.WriteUpTo(mode_ == Mode::kStopped ? end : p);
}

const char* CommaOnlyLineBlanker::ScanBlocks(const char* p, const char* const end,
                                             KeptStretch& kept) noexcept {
  // The current line starts at `line`; `commas_only` tells whether all of it so far is commas.
  const char* line = p;
  bool commas_only = mode_ == Mode::kLineStart;
  for (; end - p >= kBlockReach; p += 64) {
    // A line of commas that may pass the match limit in this block: the byte-wise way counts
    // them.
    if (commas_only && static_cast<std::uint64_t>(p + 64 - line) > kMatchLimit) break;
    const char* const block = p;
    const BlockMasks masks = block_masks_(block);
    kept.CopyBlock(block);
    if (!commas_only) {
      // A line of commas starts right after a break. When no comma follows a break's first
      // byte, no such line ends in this block, and only the last break tells how the next
      // block starts.
      const std::uint64_t leads = masks.break_leads;
      if ((masks.commas & (leads << 1 | leads << 2 | leads << 3)) == 0) {
        if (leads != 0) {
          const char* const last = block + (63 - __builtin_clzll(leads));
          const std::size_t length = BreakLength(last, last + 3);
          if (length != 0 && last + length >= block + 64) {
            line = last + length;
            commas_only = true;
          }
        }
        continue;
      }
    }
    const std::uint64_t others = ~masks.commas;
    for (std::uint64_t leads = masks.break_leads; leads != 0; leads &= leads - 1) {
      const char* const lead = block + __builtin_ctzll(leads);
      if (lead < line) continue;  // the LF of a CR LF
      const std::size_t length = BreakLength(lead, lead + 3);
      if (length == 0) continue;
      if (commas_only && lead != line) {
        const auto from = static_cast<unsigned>(std::max(line, block) - block);
        const auto to = static_cast<unsigned>(lead - block);
        const std::uint64_t line_bits =
            (~std::uint64_t{0} << from) & ((std::uint64_t{1} << to) - 1);
        if ((others & line_bits) == 0) kept.Restart(lead, kept.WriteUpTo(line), end);
      }
      line = lead + length;
      commas_only = true;
    }
    // The line goes on into the next block.
    if (commas_only && line < block + 64) {
      commas_only = (others & (~std::uint64_t{0} << (std::max(line, block) - block))) == 0;
    }
  }
  mode_ = commas_only ? Mode::kLineStart : Mode::kRest;
  return commas_only ? line : p;
}

const char* CommaOnlyLineBlanker::SkipCommas(const char* p, const char* const end) const noexcept {
  // Whole blocks first: a run of commas may be as long as the text.
  for (; end - p >= 64; p += 64) {
    const std::uint64_t others = ~block_masks_(p).commas;
    if (others != 0) return p + __builtin_ctzll(others);
  }
  while (p != end && *p == ',') ++p;
  return p;
}

char* CommaOnlyLineBlanker::FinishAt(char* out) noexcept {
  // Commas that end the text end a comma-only line: $ holds at the end of the text. Cut bytes
  // are a character the text ends inside of: the line keeps them and its commas.
  if (cut_size_ == 0) commas_ = 0;
  out = Release(out);
  mode_ = Mode::kLineStart;
  return out;
}

void CommaOnlyLineBlanker::HandOver(const char* begin, const char* end, const Take& take) {
  static const std::string kCommas(kCommaBlock, ',');
  std::uint64_t commas = std::exchange(released_, 0);
  while (commas != 0) {
    const std::size_t block =
        static_cast<std::size_t>(std::min<std::uint64_t>(commas, kCommaBlock));
    take(std::string_view(kCommas.data(), block));
    commas -= block;
  }
  if (begin != end) take(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void CommaOnlyLineBlanker::Feed(std::string_view piece, const Take& take) {
  // Kept from piece to piece: only growth is paid for.
  const std::size_t room = piece.size() + cut_size_;
  if (scanned_.size() < room) scanned_.resize(room);
  char* const start = scanned_.data();
  HandOver(start, Scan(piece.data(), piece.data() + piece.size(), start), take);
}

void CommaOnlyLineBlanker::Finish(const Take& take) {
  if (scanned_.size() < sizeof cut_) scanned_.resize(sizeof cut_);
  char* const start = scanned_.data();
  HandOver(start, FinishAt(start), take);
}

}  // namespace dbrefresh
