#pragma once
#include <string>

#include "sheets/SheetBodyWriter.h"
#include "sheets/SheetSettings.h"

namespace dbrefresh {

// Downloads one sheet's CSV export from `url`, blanks its comma-only lines and replaces the
// data file `file_name` with it in the encoding. The body goes to the file as it arrives; the
// file is replaced only once the body has come whole and every step has passed. The steps,
// and the order in which their failures are reported, are those of DownloadSheet.cpp.
void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings);

// The steps after the answer checks, once the whole body of the sheet's answer has gone to
// `body`: raises the first failure in their order, else puts the new file in place.
void CommitSheetBody(SheetBodyWriter& body);

}  // namespace dbrefresh
