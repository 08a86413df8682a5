#pragma once
// The body of a sheet's answer on its way into the data file, worked while it arrives: inflated
// when it is gzip, checked as UTF-8, its comma-only lines blanked, converted into the file's
// encoding and written to the new file's temporary file. The work runs on a thread of its own,
// so that it overlaps the receiving of the next bytes; a failure there is held until the body
// is complete, so that the failures come in the order of the steps, whatever order they were
// met in.
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpClient.h"
#include "sheets/SheetSettings.h"

namespace dbrefresh {

class SheetBodyWriter final : public IHTTPBodySink {
 public:
  // `settings` outlives this.
  SheetBodyWriter(std::string file_name, const SheetSettings& settings);
  // Without Commit(): stops the work and discards the new file; the earlier one stays.
  ~SheetBodyWriter() override;
  SheetBodyWriter(const SheetBodyWriter&) = delete;
  SheetBodyWriter& operator=(const SheetBodyWriter&) = delete;

  // An answer that is not the sheet (SheetAnswerCheck) is let through unworked, for its
  // refusal to be raised by whoever asked for it. For the sheet this asks for the data folder
  // and the encoding and starts the new file.
  void BeginBody(const HttpAnswerHead& head) override;
  void TakeBody(std::string_view bytes) override;

  // Once the whole body has been received and accepted as the sheet: finishes the work and
  // puts the new file in place of the earlier one, or raises the first failure in the order
  // of DownloadSheet.
  void Commit();

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

}  // namespace dbrefresh
