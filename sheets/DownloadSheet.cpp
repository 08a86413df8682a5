// The steps of one sheet, in the order in which their failures are reported. The body is
// worked while it arrives (SheetBodyWriter, on a thread of its own), so a later step may meet
// its failure first; each is held until the body is whole, and the first one in this order is
// the one raised:
//   1. the transfer: a URL, connection, TLS or HTTP failure, or a body cut short
//      (net/HttpErrors.h; net/HttpClient decides whether the body came whole);
//   2. the answer checks: an error status, then a web page (SheetAnswerRefusal);
//   3. gzip: a gzip body that does not inflate (EZDecompressionError);
//   4. UTF-8: a body that is not UTF-8 (EEncodingError); then the blanking of comma-only lines,
//      which cannot fail;
//   5. the data folder, the encoding and the path's checks with the temporary file, asked for
//      in that order once the answer is accepted (StartSheetFile);
//   6. writing the converted text to the temporary file;
//   7. committing the file in place of the earlier one.
#include "sheets/DownloadSheet.h"

#include <exception>
#include <memory>

#include "net/HttpClient.h"
#include "sheets/SheetAnswerCheck.h"

namespace dbrefresh {
namespace {

void RaiseIfFailed(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings) {
  SheetBodyWriter body(file_name, settings);
  std::unique_ptr<IHTTPResponse> answer;
  {
    // The client (and with it every connection and cookie) is gone once the body is in.
    THTTPClient client(settings.client);
    answer = client.Get(url, body);  // 1
  }
  // 2: an error status or a web page never becomes a data file. Its body was not worked.
  RaiseIfFailed(SheetAnswerRefusal(answer->StatusCode(), answer->StatusText(),
                                   answer->HeaderValue("Content-Type")));
  CommitSheetBody(body);  // 3 to 7
}

void CommitSheetBody(SheetBodyWriter& body) {
  const SheetBodyFailures met = body.Finish();
  RaiseIfFailed(met.inflation);    // 3
  RaiseIfFailed(met.text);         // 4
  RaiseIfFailed(met.destination);  // 5
  RaiseIfFailed(met.writing);      // 6
  body.Commit();                   // 7
}

}  // namespace dbrefresh
