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

  // Converted over the text itself where the encoding can, so a sheet is never held twice.
  const std::string bytes = encoding->GetBytesInPlace(std::move(text));

  AtomicFile file(path);
  file.Write(encoding->GetPreamble());
  file.Write(bytes);
  file.Commit();
}

}  // namespace dbrefresh
