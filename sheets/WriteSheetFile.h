#pragma once
#include <memory>
#include <string>

#include "platform/AtomicFile.h"
#include "text/Encoding.h"

namespace dbrefresh {

// The new data file at `path` in `encoding`, before its text: refuses a missing encoding
// (EArgumentException), then makes the path's checks (CheckDestinationPath), then the
// temporary file of an AtomicFile, into which it writes the encoding's preamble. Whatever it
// raises, the earlier file stays as it was.
std::unique_ptr<AtomicFile> StartSheetFile(const std::string& path, const TEncoding* encoding);

}  // namespace dbrefresh
