#pragma once
#include <string>

#include "platform/Encoding.h"

namespace dbrefresh {

// Replaces the file at `path` with `text` in `encoding` (its preamble, then the converted
// text) through AtomicFile: on any failure the earlier file stays exactly as it was, except for
// a file that AtomicFile rewrites in place (one with several hard links, or whose owner, group
// or ACL this process cannot give a new file).
// Takes the text so that it can be freed once converted.
void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding);

}  // namespace dbrefresh
