#pragma once
#include <functional>
#include <string>

#include "net/HttpClient.h"
#include "text/Encoding.h"

namespace dbrefresh {

// What refreshing a sheet needs from the run, made once by the entry point.
struct SheetSettings {
  // For the sheet's own client.
  THTTPClientSettings client;
  // The folder of the data files (ending in "/") and the encoding they are written in, asked
  // for in that order once the sheet's answer has been accepted. A failure of either is
  // reported only after the body has come whole and proved to be text, as each step comes in
  // turn.
  std::function<std::string()> data_folder;
  std::function<const TEncoding*()> encoding;
};

}  // namespace dbrefresh
