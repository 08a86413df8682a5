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

// Replaces the file at `path` with `text` in `encoding` (its preamble, then the converted
// text) through AtomicFile: on any failure the earlier file stays exactly as it was, except for
// a file that AtomicFile rewrites in place (one with several hard links, or whose owner, group
// or ACL this process cannot give a new file).
// Takes the text so that it can be freed once converted.
void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding);

}  // namespace dbrefresh
