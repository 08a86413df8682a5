#pragma once
// The body of the sheet's answer on its way into the data file, a block at a time as it
// arrives: inflated when it is gzip, checked as UTF-8, its comma-only lines blanked, converted
// into the file's encoding and written to the new file's temporary file. What each step meets
// is held until the body is complete, for DownloadSheet to raise in the order of the steps,
// whatever order they were met in.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/Gzip.h"
#include "platform/AtomicFile.h"
#include "sheets/SheetSettings.h"
#include "sheets/SheetTextStream.h"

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

class SheetBodyWriter {
 public:
  // For an answer accepted as the sheet, before its body: asks for the data folder, then the
  // encoding, and starts the new file (StartSheetFile). `settings` outlives this.
  SheetBodyWriter(const std::string& file_name, const SheetSettings& settings, bool gzip);
  // Without Commit(): the new file is discarded; the earlier one stays.
  ~SheetBodyWriter();
  SheetBodyWriter(const SheetBodyWriter&) = delete;
  SheetBodyWriter& operator=(const SheetBodyWriter&) = delete;

  // The next bytes of the body.
  void Work(std::string_view bytes) noexcept;
  // The end of the body: what each step met.
  SheetBodyFailures Finish() noexcept;
  // After a Finish() without failures: puts the new file in place of the earlier one.
  void Commit();

 private:
  void WorkOnText(std::string_view data) noexcept;
  void Write(std::string_view bytes) noexcept;

  SheetBodyFailures failures_;
  std::unique_ptr<AtomicFile> file_;
  std::optional<GzipInflater> inflater_;  // for a gzip body
  std::optional<SheetTextStream> text_;
  const SheetTextStream::Take write_ = [this](std::string_view bytes) { Write(bytes); };
};

}  // namespace dbrefresh
