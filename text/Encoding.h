#pragma once
// A text encoding that turns the tool's text (valid UTF-8) into the bytes of one code page.
#include <string>
#include <string_view>

namespace dbrefresh {

class TEncoding {
 public:
  virtual ~TEncoding() = default;
  // Bytes written before the text (a byte-order mark); may be empty.
  virtual std::string_view GetPreamble() const noexcept = 0;
  // The whole text converted at once. `text` must be valid UTF-8.
  virtual std::string GetBytes(std::string_view text) const = 0;
  // The same conversion, made where the encoding allows it over the text's own memory, so that
  // a large text and its bytes never take memory twice.
  virtual std::string GetBytesInPlace(std::string text) const { return GetBytes(text); }
};

}  // namespace dbrefresh
