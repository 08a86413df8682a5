#pragma once
// The text steps of one sheet over its body as it arrives, cut anywhere: the strict UTF-8
// check, the blanking of comma-only lines and the conversion into the data file's encoding.
// The bytes it gives are exactly those of the whole-text steps, one after another:
//   encoding.GetBytes(BlankCommaOnlyLines(body + "\r\n"))
// for a body that is valid UTF-8.
#include <string>
#include <string_view>

#include "text/BlankCommaOnlyLines.h"
#include "text/Encoding.h"
#include "text/Utf8Validation.h"

namespace dbrefresh {

class SheetTextStream {
 public:
  // `encoding` converts character by character (as code page 932 does) and outlives this.
  explicit SheetTextStream(const TEncoding& encoding);

  // Takes the next piece of the body and appends to `out` the encoded bytes that it makes
  // certain. `out` must not hold `piece`. False, with nothing appended, once the body has met
  // a byte that makes it invalid UTF-8: what was appended before is then no sheet, and the
  // stream takes nothing more.
  bool Feed(std::string_view piece, std::string& out);
  // The end of the body: the line break every stored sheet ends with, then everything held
  // back. False when the body was not valid UTF-8; what was appended to `out` is then no sheet.
  bool Finish(std::string& out);

 private:
  // Converts the complete characters of blanked_ into `out` and keeps a character cut at its
  // end for the next time.
  void ConvertCompleteCharacters(std::string& out);

  const TEncoding& encoding_;
  Utf8Validator validator_;
  CommaOnlyLineBlanker blanker_;
  std::string blanked_;  // blanked text not yet converted
};

}  // namespace dbrefresh
