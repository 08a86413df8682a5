#pragma once
#include <string>

#include "sheets/SheetReceiver.h"
#include "sheets/SheetSettings.h"

namespace dbrefresh {

// Downloads one sheet's CSV export from `url`, blanks its comma-only lines and replaces the
// data file `file_name` with it in the encoding. The body goes to the file as it arrives; the
// file is replaced only once the body has come whole and every step has passed. The steps,
// and the order in which their failures are reported, are those of DownloadSheet.cpp.
void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings);

// The same with the answer that `transfer` gets.
void RefreshSheetFrom(const SheetTransfer& transfer, const std::string& file_name,
                      const SheetSettings& settings);

}  // namespace dbrefresh
