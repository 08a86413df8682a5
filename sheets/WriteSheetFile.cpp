#include "sheets/WriteSheetFile.h"

#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "sheets/CheckDestinationPath.h"

namespace dbrefresh {

void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding) {
  if (encoding == nullptr) {
    throw EArgumentException("パラメータ Encoding は Nil 以外でなければなりません");
  }
  CheckDestinationPath(path);

  std::string bytes = encoding->GetBytes(text);
  // Freed at once, so that memory holds the text and its bytes together only briefly.
  std::string().swap(text);

  AtomicFile file(path);
  file.Write(encoding->GetPreamble());
  file.Write(bytes);
  file.Commit();
}

}  // namespace dbrefresh
