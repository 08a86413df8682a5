#pragma once
// Whole-text models of the steps that the tool takes on a body as it arrives: each takes all of
// its input at once. The streaming code is held to them.
#include <cstddef>
#include <string>
#include <string_view>

#include "text/Encoding.h"
#include "text/InstructionSet.h"
#include "text/Utf8Encoding.h"

namespace dbrefresh {

// The whole gzip stream at once: GzipInflater's data for `compressed`, with `headroom` spare
// bytes of capacity behind it.
std::string InflateGzip(std::string_view compressed, std::size_t headroom = 0);

// Strict UTF-8 decoding of a whole body into text (which is held as UTF-8).
class TUTF8Encoding {
 public:
  static const TUTF8Encoding& Instance() noexcept;

  // Returns the bytes as text once they have been checked to be valid UTF-8 (no overlong form,
  // no surrogate, nothing above U+10FFFF, no truncated or stray byte). A byte-order mark stays
  // as U+FEFF. Throws EEncodingError (ThrowInvalidUtf8) on any invalid sequence.
  std::string GetString(std::string bytes) const;
};

// The whole text as one piece: what CommaOnlyLineBlanker hands over for `text` (valid UTF-8)
// with the kernel of `set`.
std::string BlankCommaOnlyLines(std::string_view text,
                                InstructionSet set = FastestInstructionSet());

// Replaces the file at `path` with `text` in `encoding` (its preamble, then the converted
// text) through StartSheetFile: what the tool's steps after the text give for a whole text.
void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding);

}  // namespace dbrefresh
