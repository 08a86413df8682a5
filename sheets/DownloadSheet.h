#pragma once
#include <string>

namespace dbrefresh {

// Downloads one sheet's CSV export from `url`, blanks its comma-only lines and replaces
// BrannocData/db/<file_name> beside the executable with it in code page 932.
void DownloadSheet(const std::string& url, const std::string& file_name);

}  // namespace dbrefresh
