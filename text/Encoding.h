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
};

}  // namespace dbrefresh
