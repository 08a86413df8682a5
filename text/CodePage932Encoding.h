#pragma once
// Code page 932 (Windows' Shift_JIS) as a TEncoding.
#include <string>
#include <string_view>

#include "text/CodePage932Table.h"
#include "text/Encoding.h"
#include "text/InstructionSet.h"

namespace dbrefresh {

// Converts with a table made once from glibc's converter, so every character becomes exactly
// what that converter makes of it; characters it rejects take Windows' best-fit form, else
// '?'. Immutable once made: any number of threads may convert with one object at once.
class TCodePage932Encoding final : public TEncoding {
 public:
  // Converts into the code page `converter_name` ("CP932"), whose forms the build put in a
  // table. Throws EEncodingError "コード ページが無効です" for any other name, and when the
  // system does not let the tool use that code page (platform/CodePages.h). Plain C++ converts
  // character runs; with vectors (`set`) 64-byte blocks are converted at once and runs take the
  // rest. The fastest set the CPU has is the default; the others stay reachable so that tests
  // can hold each to the same bytes.
  explicit TCodePage932Encoding(const char* converter_name,
                                InstructionSet set = FastestInstructionSet());

  // Code page 932 has no byte-order mark.
  std::string_view GetPreamble() const noexcept override { return {}; }
  // Never fails on a character. For bytes that aren't valid UTF-8 (outside the contract) the
  // result is unspecified but stays within the text: a sequence cut off by the end of the
  // text, or a stray byte, becomes '?'.
  std::string GetBytes(std::string_view text) const override;

 private:
  // Converts [in, end) to `out`, memory of the input's size; returns the end of the bytes
  // written.
  unsigned char* Convert(const unsigned char* in, const unsigned char* end,
                         unsigned char* out) const noexcept;

  const TCodePage932Form* forms_;
  // Converts from `in` on by blocks, then runs; none when runs convert everything.
  unsigned char* (*blocks_)(const TCodePage932Form* forms, const unsigned char* in,
                            const unsigned char* end, unsigned char* out);
};

}  // namespace dbrefresh
