#include "platform/Utf8Validation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbrefresh {
namespace {

// A table-driven automaton over the well-formed byte sequences of RFC 3629 (the table in
// Unicode's chapter 3). Each state is the bit offset of a 6-bit field, and the row of a byte
// packs the next state for every current state, so one step is a load and a shift with no
// branch: Japanese text, where a branch per character mispredicts often, runs at the speed of
// the shift chain.
enum State : unsigned {
  kReject = 0,       // stays here whatever follows
  kAccept = 6,       // between characters
  kNeedOne = 12,     // one continuation byte 80..BF to go
  kNeedTwo = 18,     // two to go
  kNeedThree = 24,   // three to go
  kAfterE0 = 30,     // next A0..BF: lower would be an overlong three-byte form
  kAfterED = 36,     // next 80..9F: higher would be a surrogate D800..DFFF
  kAfterF0 = 42,     // next 90..BF: lower would be an overlong four-byte form
  kAfterF4 = 48,     // next 80..8F: higher would be beyond U+10FFFF
};

constexpr unsigned kStateMask = 63;

using Row = std::uint64_t;

constexpr std::array<Row, 256> MakeTransitions() {
  std::array<Row, 256> rows{};  // every unlisted transition leads to kReject (0)
  const auto go = [&rows](unsigned byte, State from, State to) {
    rows[byte] |= Row{to} << from;
  };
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
#if defined(__SSE2__)
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
#else
  std::uint64_t words[2];
  std::memcpy(words, p, sizeof words);
  return ((words[0] | words[1]) & 0x8080808080808080u) == 0;
#endif
}

}  // namespace

Utf8Validator::Utf8Validator() noexcept : state_(kAccept) {}

void Utf8Validator::Feed(std::string_view bytes) noexcept {
  Row state = state_;
  if ((state & kStateMask) == kReject) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (end - p >= kBlockSize) {
    if ((state & kStateMask) == kAccept && IsAsciiBlock(p)) {
      p += kBlockSize;
      continue;
    }
    for (std::ptrdiff_t i = 0; i < kBlockSize; ++i) state = Step(state, p[i]);
    if ((state & kStateMask) == kReject) {
      state_ = state;
      return;
    }
    p += kBlockSize;
  }
  while (p < end) state = Step(state, *p++);
  state_ = state;
}

bool Utf8Validator::IsComplete() const noexcept { return (state_ & kStateMask) == kAccept; }

bool IsValidUtf8(std::string_view bytes) noexcept {
  Utf8Validator validator;
  validator.Feed(bytes);
  return validator.IsComplete();
}

}  // namespace dbrefresh
