#include "sheets/SheetTextStream.h"

#include <cstddef>

namespace dbrefresh {
namespace {

// Where a character cut by the end of `text` starts (its lead byte is among the last three
// bytes and announces more bytes than there are), or text.size() when none is cut. Bytes that
// cannot start a character are left to the encoding, which keeps them within the text.
std::size_t StartOfCutCharacter(std::string_view text) noexcept {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if (byte < 0x80) return size;  // ASCII: nothing is cut
    if (byte < 0xC0) continue;     // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return length > back ? size - back : size;
  }
  return size;
}

}  // namespace

SheetTextStream::SheetTextStream(const TEncoding& encoding) : encoding_(encoding) {}

bool SheetTextStream::Feed(std::string_view piece, std::string& out) {
  if (validator_.HasFailed()) return false;
  // Checked first: the later steps hold their input to be valid.
  validator_.Feed(piece);
  if (validator_.HasFailed()) return false;
  blanker_.Feed(piece, blanked_);
  ConvertCompleteCharacters(out);
  return true;
}

bool SheetTextStream::Finish(std::string& out) {
  if (!validator_.IsComplete()) return false;
  blanker_.Feed("\r\n", blanked_);
  blanker_.Finish(blanked_);
  out += encoding_.GetBytes(blanked_);
  blanked_.clear();
  return true;
}

void SheetTextStream::ConvertCompleteCharacters(std::string& out) {
  const std::size_t complete = StartOfCutCharacter(blanked_);
  if (complete == 0) return;
  out += encoding_.GetBytes(std::string_view(blanked_).substr(0, complete));
  blanked_.erase(0, complete);
}

}  // namespace dbrefresh
