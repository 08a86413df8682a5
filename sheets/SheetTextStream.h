#pragma once
// The text steps of one sheet over its body as it arrives, cut anywhere: the strict UTF-8
// check, the blanking of comma-only lines and the conversion into the data file's encoding.
// For a body that is valid UTF-8, the bytes it gives are exactly the encoding's bytes for the
// whole body and a final CR LF, with its comma-only lines emptied. What it holds stays within a few
// pieces' size, whatever the body: a line of commas however long goes through in blocks.
#include <functional>
#include <string>
#include <string_view>

#include "text/BlankCommaOnlyLines.h"
#include "text/Encoding.h"
#include "text/Utf8Validation.h"

namespace dbrefresh {

class SheetTextStream {
 public:
  using Take = std::function<void(std::string_view bytes)>;

  // `encoding` converts character by character (as code page 932 does) and outlives this.
  explicit SheetTextStream(const TEncoding& encoding);

  // Takes the next piece of the body and hands to `take`, in order, the encoded bytes that it
  // makes certain, each time at most the converted form of CommaOnlyLineBlanker::kCommaBlock
  // bytes or of the piece and a few bytes. False, with nothing handed over, once the body has
  // met a byte that makes it invalid UTF-8: what was handed over before is then no sheet, and
  // the stream takes nothing more.
  bool Feed(std::string_view piece, const Take& take);
  // The end of the body: the line break every stored sheet ends with, then everything held
  // back. False when the body was not valid UTF-8; what was handed over is then no sheet.
  bool Finish(const Take& take);

 private:
  // Converts the complete characters of `blanked`, after the character cut at the end of the
  // bytes before it, and keeps a character cut at its end for the next time.
  void Convert(std::string_view blanked, const Take& take);

  const TEncoding& encoding_;
  Utf8Validator validator_;
  CommaOnlyLineBlanker blanker_;
  std::string cut_;  // the start of a character that the blanked bytes so far end inside of
};

}  // namespace dbrefresh
