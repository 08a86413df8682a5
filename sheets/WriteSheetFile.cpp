/*
 * Begins a sheet's new data file and passes sole ownership to the caller, positioned just after
 * the preamble.
 */
#include "sheets/WriteSheetFile.h"

#include <utility>

#include "base/Exception.h"
#include "platform/AtomicFile.h"
#include "platform/CheckDestinationPath.h"

namespace dbrefresh {

std::unique_ptr<AtomicFile> StartSheetFile(const std::string& path, const TEncoding* encoding) {
  if (encoding == nullptr) {
    throw EArgumentException("パラメータ Encoding は Nil 以外でなければなりません");
  }
  CheckDestinationPath(path);
  auto file = std::make_unique<AtomicFile>(path);
  // If this throws, `file` destroys the AtomicFile during unwinding, so the caller never receives
  // a half-started one.
  file->Write(encoding->GetPreamble());
  return file;
}

}  // namespace dbrefresh
