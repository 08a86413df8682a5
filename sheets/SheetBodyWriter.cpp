#include "sheets/SheetBodyWriter.h"

#include <utility>

#include "sheets/WriteSheetFile.h"
#include "text/Utf8Encoding.h"

namespace dbrefresh {
namespace {

// An encoding that converts nothing, for a text whose encoding could not be had: it is still
// checked, and its bytes thrown away.
const TEncoding& FallbackEncoding() {
  class Discard final : public TEncoding {
   public:
    std::string_view GetPreamble() const noexcept override { return {}; }
    std::string GetBytes(std::string_view) const override { return {}; }
  };
  static const Discard discard;
  return discard;
}

}  // namespace

SheetBodyWriter::SheetBodyWriter(const std::string& file_name, const SheetSettings& settings,
                                 bool gzip) {
  const TEncoding* encoding = nullptr;
  try {
    const std::string path = settings.data_folder() + file_name;
    encoding = settings.encoding();
    file_ = StartSheetFile(path, encoding);
  } catch (...) {
    failures_.destination = std::current_exception();
  }
  if (gzip) inflater_.emplace();
  // Without an encoding the text is still checked; its bytes then go nowhere.
  text_.emplace(encoding != nullptr ? *encoding : FallbackEncoding());
}

SheetBodyWriter::~SheetBodyWriter() = default;

void SheetBodyWriter::Work(std::string_view bytes) noexcept {
  if (failures_.inflation) return;  // nothing after it is reported
  if (!inflater_) {
    WorkOnText(bytes);
    return;
  }
  try {
    inflater_->Feed(bytes, [this](std::string_view data) { WorkOnText(data); });
  } catch (...) {
    failures_.inflation = std::current_exception();
  }
}

void SheetBodyWriter::WorkOnText(std::string_view data) noexcept {
  if (failures_.text) return;
  try {
    if (!text_->Feed(data, write_)) ThrowInvalidUtf8();
  } catch (...) {
    failures_.text = std::current_exception();
  }
}

// A failed write is held, and the text still checked to its end: its failure comes first.
void SheetBodyWriter::Write(std::string_view bytes) noexcept {
  if (!file_ || failures_.writing) return;
  try {
    file_->Write(bytes);
  } catch (...) {
    failures_.writing = std::current_exception();
  }
}

SheetBodyFailures SheetBodyWriter::Finish() noexcept {
  if (inflater_ && !failures_.inflation) {
    try {
      inflater_->Finish();
    } catch (...) {
      failures_.inflation = std::current_exception();
    }
  }
  if (!failures_.inflation && !failures_.text) {
    try {
      if (!text_->Finish(write_)) ThrowInvalidUtf8();
    } catch (...) {
      failures_.text = std::current_exception();
    }
  }
  return failures_;
}

void SheetBodyWriter::Commit() { file_->Commit(); }

}  // namespace dbrefresh
