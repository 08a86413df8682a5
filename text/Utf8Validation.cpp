#include "text/Utf8Validation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/Simd.h"

namespace dbrefresh {
namespace {

// A table-driven automaton over the well-formed byte sequences of RFC 3629 (the table in
// Unicode's chapter 3). Each state is the bit offset of a 6-bit field, and the row of a byte
// packs the next state for every current state, so one step is a load and a shift with no
// branch: Japanese text, where a branch per character mispredicts often, runs at the speed of
// the shift chain.
enum State : unsigned {
  kReject = 0,      // stays here whatever follows
  kAccept = 6,      // between characters
  kNeedOne = 12,    // one continuation byte 80..BF to go
  kNeedTwo = 18,    // two to go
  kNeedThree = 24,  // three to go
  kAfterE0 = 30,    // next A0..BF: lower would be an overlong three-byte form
  kAfterED = 36,    // next 80..9F: higher would be a surrogate D800..DFFF
  kAfterF0 = 42,    // next 90..BF: lower would be an overlong four-byte form
  kAfterF4 = 48,    // next 80..8F: higher would be beyond U+10FFFF
};

constexpr unsigned kStateMask = 63;

using Row = std::uint64_t;

constexpr std::array<Row, 256> MakeTransitions() {
  std::array<Row, 256> rows{};  // every unlisted transition leads to kReject (0)
  const auto go = [&rows](unsigned byte, State from, State to) { rows[byte] |= Row{to} << from; };
  for (unsigned byte = 0; byte < 256; ++byte) {
    // Lead bytes; C0, C1 and F5..FF never start a sequence.
    if (byte <= 0x7F) go(byte, kAccept, kAccept);
    if (byte >= 0xC2 && byte <= 0xDF) go(byte, kAccept, kNeedOne);
    if (byte == 0xE0) go(byte, kAccept, kAfterE0);
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
      go(byte, kAccept, kNeedTwo);
    }
    if (byte == 0xED) go(byte, kAccept, kAfterED);
    if (byte == 0xF0) go(byte, kAccept, kAfterF0);
    if (byte >= 0xF1 && byte <= 0xF3) go(byte, kAccept, kNeedThree);
    if (byte == 0xF4) go(byte, kAccept, kAfterF4);
    // Continuation bytes.
    if (byte >= 0x80 && byte <= 0xBF) {
      go(byte, kNeedOne, kAccept);
      go(byte, kNeedTwo, kNeedOne);
      go(byte, kNeedThree, kNeedTwo);
      if (byte >= 0xA0) go(byte, kAfterE0, kNeedOne);
      if (byte <= 0x9F) go(byte, kAfterED, kNeedOne);
      if (byte >= 0x90) go(byte, kAfterF0, kNeedTwo);
      if (byte <= 0x8F) go(byte, kAfterF4, kNeedTwo);
    }
  }
  return rows;
}

constexpr std::array<Row, 256> kTransitions = MakeTransitions();

// Only the low six bits of the running value are the state; the rest is left over from the row.
inline Row Step(Row state, unsigned char byte) noexcept {
  return kTransitions[byte] >> (state & kStateMask);
}

constexpr std::ptrdiff_t kBlockSize = 16;

// True when none of the 16 bytes at `p` has its high bit set. The sheet bodies are mostly
// ASCII, so this check carries most of the work.
inline bool IsAsciiBlock(const unsigned char* p) noexcept {
  std::uint64_t words[2];
  std::memcpy(words, p, sizeof words);
  return ((words[0] | words[1]) & 0x8080808080808080u) == 0;
}

// The automaton alone, with the skip over ASCII blocks.
Row FeedScalar(Row state, const unsigned char* p, const unsigned char* const end) noexcept {
  while (end - p >= kBlockSize) {
    if ((state & kStateMask) == kAccept && IsAsciiBlock(p)) {
      p += kBlockSize;
      continue;
    }
    for (std::ptrdiff_t i = 0; i < kBlockSize; ++i) state = Step(state, p[i]);
    if ((state & kStateMask) == kReject) return state;
    p += kBlockSize;
  }
  while (p < end) state = Step(state, *p++);
  return state;
}

#if DBREFRESH_SIMD

// Whole blocks checked in vector registers by the lookup method of Keiser and Lemire: each byte
// is judged with the byte before it by three table lookups, and the third and fourth bytes of a
// sequence by how far back the last lead of three or four bytes is. Japanese text has a lead
// every third byte, which the automaton must take one at a time.
//
// A bit stands for one kind of error between a byte and the one before it. The pair is wrong
// when the tables of the high and the low nibble of the byte before and of the high nibble of the
// byte share a bit.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead without a continuation after it
constexpr std::uint8_t kTooLong = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0 or C1, then a continuation
// These two share a bit: the low nibble of the lead keeps them apart.
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // wrong unless it is a third or fourth byte
// Decided by the high nibbles alone, so every low nibble lets them through.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// clang-format off: the tables read as rows of nibbles.
// Indexed by the high nibble of the byte before.
alignas(16) constexpr std::uint8_t kByte1High[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};

// Indexed by the low nibble of the byte before.
alignas(16) constexpr std::uint8_t kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                                    kCarry | kOverlong2,
                                                    kCarry,
                                                    kCarry,
                                                    kCarry | kTooLarge,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                                    kCarry | kTooLarge | kTooLarge1000,
                                                    kCarry | kTooLarge | kTooLarge1000};

// Indexed by the high nibble of the byte itself.
alignas(16) constexpr std::uint8_t kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

// The largest byte that leaves nothing open at each place of a block: the last byte must not be
// a lead, the one before not a lead of three or four bytes, the one before that not of four.
alignas(32) constexpr std::uint8_t kClosedMax[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

// clang-format on

// Saturating subtraction of these sets the high bit exactly for a lead of three or four bytes
// (E0..FF), or of four bytes (F0..FF).
constexpr std::uint8_t kThreeByteLeadBias = 0xE0 - 0x80;
constexpr std::uint8_t kFourByteLeadBias = 0xF0 - 0x80;
constexpr std::uint8_t kHighBit = 0x80;

#define DBREFRESH_KERNEL "text/Utf8BlockKernel.inc"
#include "text/ForEachInstructionSet.inc"

// Where the last character of an error-free run of blocks starts when the run ends before the
// character does; `end` when it ends between characters.
const unsigned char* StartOfOpenCharacter(const unsigned char* const end) noexcept {
  if (end[-1] >= 0xC0) return end - 1;
  if (end[-2] >= 0xE0) return end - 2;
  if (end[-3] >= 0xF0) return end - 3;
  return end;
}

#endif  // DBREFRESH_SIMD

// A vector kernel: the end of the whole blocks from `p` to `end` when they hold no error, else
// nullptr. None for the plain automaton.
using BlocksFunction = const unsigned char* (*)(const unsigned char* p,
                                                const unsigned char* end) noexcept;

BlocksFunction BlocksFor(InstructionSet set) noexcept {
  return DBREFRESH_KERNEL_FOR(set, nullptr, ValidBlocksEnd);
}

// The automaton holds the state between pieces. A vector kernel takes over only between
// characters, so nothing from before its blocks needs carrying in; it checks whole blocks and
// gives the last character back to the automaton when the blocks end inside it. What is left
// after the blocks, and pieces shorter than one, are the automaton's.
Row FeedWith(BlocksFunction blocks, Row state, std::string_view bytes) noexcept {
  if ((state & kStateMask) == kReject) return state;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
#if DBREFRESH_SIMD
  if (blocks != nullptr) {
    // Any state above kAccept waits for continuation bytes.
    while (p != end && (state & kStateMask) > kAccept) state = Step(state, *p++);
    if ((state & kStateMask) != kAccept) return state;
    const unsigned char* const run_end = blocks(p, end);
    if (run_end == nullptr) return kReject;
    if (run_end != p) p = StartOfOpenCharacter(run_end);
  }
#endif
  return FeedScalar(state, p, end);
}

}  // namespace

Utf8Validator::Utf8Validator() noexcept : state_(kAccept) {}

void Utf8Validator::Feed(std::string_view bytes) noexcept {
  static const BlocksFunction blocks = BlocksFor(FastestInstructionSet());
  state_ = FeedWith(blocks, state_, bytes);
}

bool Utf8Validator::IsComplete() const noexcept { return (state_ & kStateMask) == kAccept; }

bool Utf8Validator::HasFailed() const noexcept { return (state_ & kStateMask) == kReject; }

bool IsValidUtf8(std::string_view bytes) noexcept {
  Utf8Validator validator;
  validator.Feed(bytes);
  return validator.IsComplete();
}

bool IsValidUtf8InPiecesWith(InstructionSet set,
                             std::span<const std::string_view> pieces) noexcept {
  const BlocksFunction blocks = BlocksFor(set);
  Row state = kAccept;
  for (const std::string_view piece : pieces) state = FeedWith(blocks, state, piece);
  return (state & kStateMask) == kAccept;
}

}  // namespace dbrefresh
