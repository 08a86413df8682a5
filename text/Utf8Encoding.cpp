#include "text/Utf8Encoding.h"

#include <utility>

#include "base/Exception.h"
#include "text/Utf8Validation.h"

namespace dbrefresh {

const TUTF8Encoding& TUTF8Encoding::Instance() noexcept {
  static const TUTF8Encoding instance;
  return instance;
}

void ThrowInvalidUtf8() {
  throw EEncodingError(
      "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
}

namespace {

std::string TextIfValid(std::string bytes, bool valid) {
  // The text is held as UTF-8, so valid bytes already are the text; a byte-order mark stays.
  if (!valid) ThrowInvalidUtf8();
  return bytes;
}

}  // namespace

std::string TUTF8Encoding::GetString(std::string bytes) const {
  const bool valid = IsValidUtf8(bytes);
  return TextIfValid(std::move(bytes), valid);
}

std::string TUTF8Encoding::GetString(std::string bytes, const Utf8Validator& checked) const {
  return TextIfValid(std::move(bytes), checked.IsComplete());
}

}  // namespace dbrefresh
