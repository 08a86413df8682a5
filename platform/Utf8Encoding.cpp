#include "platform/Utf8Encoding.h"

#include "platform/Exception.h"
#include "platform/Utf8Validation.h"

namespace dbrefresh {

const TUTF8Encoding& TUTF8Encoding::Instance() noexcept {
  static const TUTF8Encoding instance;
  return instance;
}

std::string TUTF8Encoding::GetString(std::string bytes) const {
  // The text is held as UTF-8, so valid bytes already are the text; a byte-order mark stays.
  if (!IsValidUtf8(bytes)) {
    throw EEncodingError("Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
  }
  return bytes;
}

}  // namespace dbrefresh
