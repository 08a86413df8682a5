#pragma once
#include <string>

#include "sheets/SheetSettings.h"

namespace dbrefresh {

// Downloads one sheet's CSV export from `url`, blanks its comma-only lines and replaces the
// data file `file_name` with it in the encoding. The body goes to the file as it arrives; the
// file is replaced only once the body has come whole and every step has passed. Failures, the
// first one that applies in this order: the transfer's (net/HttpErrors.h); an answer
// that is not the sheet (sheets/SheetAnswerCheck.h); a gzip body that does not inflate
// (EZDecompressionError); a body that is not UTF-8 (EEncodingError); the data folder, the
// encoding and the path's checks (sheets/WriteSheetFile.h); writing and committing the file.
void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings);

}  // namespace dbrefresh
