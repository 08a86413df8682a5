#include "sheets/DownloadSheet.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/HttpClient.h"
#include "platform/Utf8Encoding.h"
#include "sheets/BlankCommaOnlyLines.h"
#include "sheets/SheetAnswerCheck.h"
#include "sheets/WriteSheetFile.h"

namespace dbrefresh {
namespace {

// Fetches the export and hands its body over as text. The client (and with it every
// connection and cookie) is gone when this returns, whether or not it succeeded.
std::string DownloadSheetText(const std::string& url, const THTTPClientSettings& settings) {
  THTTPClient client(settings);
  std::unique_ptr<IHTTPResponse> response = client.Get(url);
  // An error status or a web page never becomes a data file.
  RefuseNonSheetAnswer(*response);
  return std::move(*response).ContentAsString(TUTF8Encoding::Instance());
}

}  // namespace

void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings) {
  std::string text = DownloadSheetText(url, settings.client);
  // Every stored sheet ends with a line break, also an empty one.
  text.append("\r\n");
  text = BlankCommaOnlyLines(std::move(text));
  const std::string destination = settings.data_folder() + file_name;
  const TEncoding* encoding = settings.encoding();
  WriteSheetFile(destination, std::move(text), encoding);
}

}  // namespace dbrefresh
