#pragma once
// The body of a sheet's answer on its way into the data file, worked while it arrives: inflated
// when it is gzip, checked as UTF-8, its comma-only lines blanked, converted into the file's
// encoding and written to the new file's temporary file. The work runs on a thread of its own,
// so that it overlaps the receiving of the next bytes; what each step meets is held until the
// body is complete, for DownloadSheet to raise in the order of the steps, whatever order they
// were met in.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpClient.h"
#include "sheets/SheetSettings.h"

namespace dbrefresh {

// The failures of the steps that work the body, held until it is complete. A step that fails
// stops the steps after it that need its output; the text is still checked to its end when
// the file cannot be had or written.
struct SheetBodyFailures {
  std::exception_ptr inflation;    // a gzip body that does not inflate
  std::exception_ptr text;         // a body that is not UTF-8
  std::exception_ptr destination;  // the data folder, the encoding, the path, the temporary file
  std::exception_ptr writing;      // writing the temporary file
};

class SheetBodyWriter final : public IHTTPBodySink {
 public:
  // `settings` outlives this.
  SheetBodyWriter(std::string file_name, const SheetSettings& settings);
  // Without Commit(): stops the work and discards the new file; the earlier one stays.
  ~SheetBodyWriter() override;
  SheetBodyWriter(const SheetBodyWriter&) = delete;
  SheetBodyWriter& operator=(const SheetBodyWriter&) = delete;

  // An answer that is not the sheet (SheetAnswerRefusal) is let through unworked, for its
  // refusal to be raised by whoever asked for it. For the sheet this asks for the data folder
  // and the encoding, starts the new file and the work.
  void BeginBody(const HttpAnswerHead& head) override;
  void TakeBody(std::string_view bytes) override;

  // Once the whole body has been received and accepted as the sheet: finishes the work and
  // tells what each step met.
  SheetBodyFailures Finish();
  // After a Finish() without failures: puts the new file in place of the earlier one.
  void Commit();

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

}  // namespace dbrefresh
