#pragma once
// What a run of the tool works with, made from the settings compiled into it: the only place
// that reads them.
#include <string>
#include <string_view>

#include "sheets/DownloadSheet.h"

namespace dbrefresh {

// The folder of the data files, beside the executable.
inline constexpr std::string_view kDataFolder = "BrannocData/db/";

// The client's 60 s time-outs and the compiled-in trust; the data folder beside the executable
// and the shared code page 932 encoding.
SheetSettings ToolSheetSettings();

// The export URL of the sheet `gid` of the compiled-in document on the compiled-in service.
std::string ToolExportUrl(std::string_view gid);

}  // namespace dbrefresh
