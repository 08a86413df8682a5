/*
 * Gives the streaming inflater and blanker their whole input in one Feed, then calls Finish,
 * gathering the output in one string; decoding only validates, and sheet text is converted whole
 * before it is written.
 */
#include "tests/support/WholeText.h"

#include <memory>
#include <utility>

#include "net/Gzip.h"
#include "platform/AtomicFile.h"
#include "sheets/WriteSheetFile.h"
#include "text/BlankCommaOnlyLines.h"
#include "text/Utf8Validation.h"

namespace dbrefresh {

std::string InflateGzip(std::string_view compressed, std::size_t headroom) {
  std::string output;
  GzipInflater inflater;
  inflater.Feed(compressed, [&output](std::string_view data) { output.append(data); });
  inflater.Finish();
  // Reserved once the final size is known: 10 bytes of output with a headroom of 6 ask for a
  // capacity of at least 16.
  output.reserve(output.size() + headroom);
  return output;
}

const TUTF8Encoding& TUTF8Encoding::Instance() noexcept {
  static const TUTF8Encoding instance;
  return instance;
}

std::string TUTF8Encoding::GetString(std::string bytes) const {
  // The text is held as UTF-8, so valid bytes already are the text; a byte-order mark stays.
  if (!IsValidUtf8(bytes)) ThrowInvalidUtf8();
  return bytes;
}

std::string BlankCommaOnlyLines(std::string_view text, InstructionSet set) {
  std::string blanked;
  blanked.reserve(text.size());
  const auto take = [&blanked](std::string_view bytes) { blanked.append(bytes); };
  CommaOnlyLineBlanker blanker(set);
  blanker.Feed(text, take);
  blanker.Finish(take);
  return blanked;
}

// The encoding is dereferenced here, so it must not be null.
void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding) {
  const std::unique_ptr<AtomicFile> file = StartSheetFile(path, encoding);
  file->Write(encoding->GetBytes(text));
  file->Commit();
}

}  // namespace dbrefresh
