// The steps of one sheet, in the order in which their failures are reported. The answer is
// received on a thread of its own (SheetReceiver) while this one works its body, so a later step
// may meet its failure first; each is held until the transfer has ended, and the first one in
// this order is the one raised:
//   1. the transfer: a URL, connection, TLS or HTTP failure, or a body cut short
//      (net/HttpErrors.h; net/HttpClient alone decides whether the body came whole);
//   2. the answer checks: an error status, then a web page (SheetAnswerRefusal);
//   3. gzip: a gzip body that does not inflate (EZDecompressionError);
//   4. UTF-8: a body that is not UTF-8 (EEncodingError); then the blanking of comma-only lines,
//      which cannot fail, and the conversion into the encoding;
//   5. the data folder, the encoding and the path's checks with the temporary file, asked for
//      in that order once the head is accepted, before the body's first bytes are worked;
//   6. writing the converted text to the temporary file;
//   7. committing the file in place of the earlier one.
#include "sheets/DownloadSheet.h"

#include <exception>
#include <memory>
#include <optional>

#include "net/HttpClient.h"
#include "net/HttpErrors.h"
#include "platform/HttpErrorNumbers.h"
#include "platform/RequestStage.h"
#include "sheets/SheetAnswerCheck.h"
#include "sheets/SheetBodyWriter.h"

namespace dbrefresh {
namespace {

void RaiseIfFailed(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

// The one rule of which answer is the sheet, for a head and for an answer.
std::exception_ptr Refusal(const HttpAnswerHead& head) {
  return SheetAnswerRefusal(head.status, head.reason, head.Value("Content-Type"));
}
std::exception_ptr Refusal(const IHTTPResponse& answer) {
  return SheetAnswerRefusal(answer.StatusCode(), answer.StatusText(),
                            answer.HeaderValue("Content-Type"));
}

}  // namespace

void DownloadSheet(const std::string& url, const std::string& file_name,
                   const SheetSettings& settings) {
  RefreshSheetFrom(
      [&](IHTTPBodySink& sink) {
        // The client (and with it every connection and cookie) is gone once the body is in.
        THTTPClient client(settings.client);
        return client.Get(url, sink);
      },
      file_name, settings);
}

void RefreshSheetFrom(const SheetTransfer& transfer, const std::string& file_name,
                      const SheetSettings& settings) {
  const SheetAnswerRule is_sheet = [](const HttpAnswerHead& head) { return !Refusal(head); };
  SheetReceiver answer(transfer, is_sheet);
  // Only the sheet's body is worked (5 before 3, 4 and 6); any other is received and dropped.
  const std::optional<HttpAnswerHead> head = answer.SheetHead();
  std::optional<SheetBodyWriter> body;
  if (head) body.emplace(file_name, settings, head->Value("Content-Encoding") == "gzip");
  std::string block;
  while (answer.Take(block)) {
    if (body) body->Work(block);
  }
  const std::unique_ptr<IHTTPResponse> final_answer = answer.End();  // 1
  RaiseIfFailed(Refusal(*final_answer));                             // 2
  // An accepted answer is the one whose head SheetHead() took for the sheet's, by the same
  // rule. Only a transfer that returned an answer without telling its head (which the client
  // never does: a proxy's refusal, the one answer without a head, is refused above) gets here
  // without a body; it is an invalid answer, and the data file stays as it is.
  if (!body) {
    ThrowTransferFailure(TransportFailure{kHttpErrorInvalidServerResponse}, RequestStage::kSent,
                         false);
  }
  const SheetBodyFailures met = body->Finish();
  RaiseIfFailed(met.inflation);    // 3
  RaiseIfFailed(met.text);         // 4
  RaiseIfFailed(met.destination);  // 5
  RaiseIfFailed(met.writing);      // 6
  body->Commit();                  // 7
}

}  // namespace dbrefresh
