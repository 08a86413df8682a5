#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/InstructionSet.h"

namespace dbrefresh {

// Empties every line that holds nothing but commas (U+002C), in valid UTF-8 that arrives in
// pieces; a piece may end anywhere, inside a character, between CR and LF or inside a run of
// commas. Lines are separated by LF, VT, FF, CR, CR LF, NEL, U+2028 or U+2029; every break and
// every other line stays exactly as it was, and so does a line that is empty.
//
// This is what the expression ^,+$ did with the PCRE2 settings the tool used to run (UTF,
// multi-line, newline ANY, default match limit, JIT), limit included: a line that opens with
// more than 10,000,000 commas followed by anything but a break ends the step there, and that
// line and everything after it stay as they are (no failure is raised); lines emptied before
// stay empty.
//
// The text is not checked for valid UTF-8 again: a text that ends inside a character keeps
// its last line.
class CommaOnlyLineBlanker {
 public:
  // Finds the line breaks and commas of a block with the kernel of `set`. The fastest set the
  // CPU has is the default; the others stay reachable so that tests can hold each one to the
  // same answers.
  explicit CommaOnlyLineBlanker(InstructionSet set = FastestInstructionSet()) noexcept;

  // The most commas handed over at once: a line of commas costs no more memory however long.
  static constexpr std::size_t kCommaBlock = std::size_t{64} << 10;
  using Take = std::function<void(std::string_view bytes)>;

  // Hands to `take`, in order, what the text fed so far gives beyond what was handed before.
  // Bytes that still depend on what comes next (the commas that open the current line, a break
  // candidate cut by the end of the piece) are held back until it comes; the commas only as a
  // count. They go out in blocks of at most kCommaBlock bytes, the rest at most two bytes more
  // than the piece.
  void Feed(std::string_view piece, const Take& take);
  // Hands over what is still held back: the end of the text. The blanker then starts a new text.
  void Finish(const Take& take);

  // Which of the 64 bytes from a block's start can start a line break, and which are commas;
  // one bit each, lowest first. What the kernels give.
  struct BlockMasks {
    std::uint64_t break_leads;
    std::uint64_t commas;
  };

 private:
  enum class Mode : std::uint8_t {
    kLineStart,  // at a line's start or in the commas that open it (commas_ counts those held)
    kRest,       // past a line's first character that is not a comma
    kStopped     // past the match limit: everything goes through as it is
  };

  class KeptStretch;

  using MaskFunction = BlockMasks (*)(const char*) noexcept;

  // Writes the output for the bytes from `begin` to `end` at `out`, in a buffer apart from
  // them, and returns its end. Room needed: the piece's size plus the cut bytes held back. Held
  // commas that turn out to stay are not written but counted in released_: they go before
  // everything written.
  char* Scan(const char* begin, const char* end, char* out) noexcept;
  // Scan's way through whole blocks, from `p` at a line's start or past its first character
  // that is not a comma, with nothing held back; returns where it stopped.
  const char* ScanBlocks(const char* p, const char* end, KeptStretch& kept) noexcept;
  // Counts the held commas as released and writes the cut bytes; holds nothing.
  char* Release(char* out) noexcept;
  char* FinishAt(char* out) noexcept;
  // The commas released, then the bytes from `begin` to `end`.
  void HandOver(const char* begin, const char* end, const Take& take);
  // The first byte from `p` on that is not a comma, or `end`.
  const char* SkipCommas(const char* p, const char* end) const noexcept;

  MaskFunction block_masks_;
  Mode mode_ = Mode::kLineStart;
  std::uint8_t cut_size_ = 0;
  unsigned char cut_[2] = {};
  std::uint64_t commas_ = 0;
  std::uint64_t released_ = 0;
  std::string scanned_;  // Feed's output before it is handed over
};

}  // namespace dbrefresh
