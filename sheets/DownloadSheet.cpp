#include "sheets/DownloadSheet.h"

#include <memory>

#include "net/HttpClient.h"
#include "sheets/SheetAnswerCheck.h"
#include "sheets/SheetBodyWriter.h"

namespace dbrefresh {

void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings) {
  SheetBodyWriter writer(file_name, settings);
  {
    // The client (and with it every connection and cookie) is gone once the body is in.
    THTTPClient client(settings.client);
    const std::unique_ptr<IHTTPResponse> response = client.Get(url, writer);
    // An error status or a web page never becomes a data file.
    RefuseNonSheetAnswer(*response);
  }
  writer.Commit();
}

}  // namespace dbrefresh
