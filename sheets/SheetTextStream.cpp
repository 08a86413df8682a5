#include "sheets/SheetTextStream.h"

#include <algorithm>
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

// The length of the character that `lead` (a byte from C0 on) starts.
std::size_t CharacterLength(char lead) noexcept {
  const auto byte = static_cast<unsigned char>(lead);
  return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
}

}  // namespace

SheetTextStream::SheetTextStream(const TEncoding& encoding) : encoding_(encoding) {}

bool SheetTextStream::Feed(std::string_view piece, const Take& take) {
  if (validator_.HasFailed()) return false;
  // Checked first: the later steps hold their input to be valid.
  validator_.Feed(piece);
  if (validator_.HasFailed()) return false;
  blanker_.Feed(piece, [&](std::string_view blanked) { Convert(blanked, take); });
  return true;
}

bool SheetTextStream::Finish(const Take& take) {
  if (!validator_.IsComplete()) return false;
  const auto convert = [&](std::string_view blanked) { Convert(blanked, take); };
  blanker_.Feed("\r\n", convert);
  blanker_.Finish(convert);
  return true;
}

void SheetTextStream::Convert(std::string_view blanked, const Take& take) {
  const auto give = [&take](const std::string& bytes) {
    if (!bytes.empty()) take(bytes);
  };
  if (!cut_.empty()) {
    const std::size_t missing = CharacterLength(cut_.front()) - cut_.size();
    const std::size_t taken = std::min(missing, blanked.size());
    cut_.append(blanked.substr(0, taken));
    blanked.remove_prefix(taken);
    if (taken < missing) return;
    give(encoding_.GetBytes(cut_));
    cut_.clear();
  }
  const std::size_t complete = StartOfCutCharacter(blanked);
  if (complete != 0) give(encoding_.GetBytes(blanked.substr(0, complete)));
  cut_.assign(blanked.substr(complete));
}

}  // namespace dbrefresh
