/*
 * Throws one fixed-message EEncodingError, so raising it needs no base/Exception.h in callers.
 */
#include "text/Utf8Encoding.h"

#include "base/Exception.h"

namespace dbrefresh {

void ThrowInvalidUtf8() {
  throw EEncodingError(
      "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
}

}  // namespace dbrefresh
