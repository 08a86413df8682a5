#pragma once
// Strict UTF-8 decoding of received bytes into the tool's text (which is held as UTF-8).
#include <string>

#include "text/Utf8Validation.h"

namespace dbrefresh {

// Raises the failure of a text that is not valid UTF-8 (EEncodingError).
[[noreturn]] void ThrowInvalidUtf8();

class TUTF8Encoding {
 public:
  static const TUTF8Encoding& Instance() noexcept;

  // Takes the bytes and returns them as text once they have been checked to be valid UTF-8
  // (no overlong form, no surrogate, nothing above U+10FFFF, no truncated or stray byte).
  // A byte-order mark stays as U+FEFF. Throws EEncodingError on any invalid sequence.
  std::string GetString(std::string bytes) const;
  // The same for bytes that were fed, all of them and nothing else, to `checked` as they
  // arrived: they are not looked at again.
  std::string GetString(std::string bytes, const Utf8Validator& checked) const;
};

}  // namespace dbrefresh
