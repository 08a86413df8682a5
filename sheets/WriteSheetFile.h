#pragma once
#include <string>

#include "platform/Encoding.h"

namespace dbrefresh {

// Replaces the file at `path` with `text` in `encoding` (its preamble, then the converted
// text). The replacement is atomic: on any failure the earlier file stays exactly as it was.
// Takes the text so that it can be freed once converted.
void WriteSheetFile(const std::string& path, std::string text, const TEncoding* encoding);

}  // namespace dbrefresh
