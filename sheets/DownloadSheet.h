#pragma once
#include <functional>
#include <string>

#include "platform/Encoding.h"
#include "platform/HttpClient.h"

namespace dbrefresh {

// What refreshing a sheet needs from the run, made once by the entry point.
struct SheetSettings {
  // For the sheet's own client.
  THTTPClientSettings client;
  // The folder of the data files (ending in "/") and the encoding they are written in. Asked
  // for only once the sheet's text is ready, in that order, so that a failure there comes after
  // the download, as each step comes in turn.
  std::function<std::string()> data_folder;
  std::function<const TEncoding*()> encoding;
};

// Downloads one sheet's CSV export from `url`, blanks its comma-only lines and replaces the
// data file `file_name` with it in the encoding.
void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings);

}  // namespace dbrefresh
