#include "sheets/SheetBodyWriter.h"

#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "net/Gzip.h"
#include "platform/AtomicFile.h"
#include "platform/InterruptCleanup.h"
#include "sheets/BlockQueue.h"
#include "sheets/SheetAnswerCheck.h"
#include "sheets/SheetTextStream.h"
#include "sheets/WriteSheetFile.h"
#include "text/Utf8Encoding.h"

namespace dbrefresh {

struct SheetBodyWriter::Work {
  Work(std::string file_name, const SheetSettings& settings)
      : file_name(std::move(file_name)), settings(settings) {}

  const std::string file_name;
  const SheetSettings& settings;

  bool begun = false;  // the sheet's body has begun, and the worker runs
  SheetBodyFailures failures;
  // Made on the thread of the transfer, before the worker starts, and put in place there.
  std::unique_ptr<AtomicFile> file;
  const TEncoding* encoding = nullptr;

  // The worker's own.
  BlockQueue queue;
  std::optional<GzipInflater> inflater;  // for a gzip body
  std::optional<SheetTextStream> text;
  const SheetTextStream::Take write = [this](std::string_view bytes) { Write(bytes); };
  std::thread worker;

  void Start(bool gzip) {
    begun = true;
    try {
      const std::string path = settings.data_folder() + file_name;
      encoding = settings.encoding();
      file = StartSheetFile(path, encoding);
    } catch (...) {
      failures.destination = std::current_exception();
    }
    if (gzip) inflater.emplace();
    // Without an encoding the text is still checked; its bytes then go nowhere.
    text.emplace(encoding != nullptr ? *encoding : FallbackEncoding());
    // Interrupt signals stay with the transfer's thread, which alone names temporary files.
    const InterruptsHeld held;
    try {
      worker = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      throw std::bad_alloc();  // no room for the thread's stack, or no thread left to have
    }
  }

  // An encoding that converts nothing, for a text whose encoding could not be had: it is
  // still checked, and its bytes thrown away.
  static const TEncoding& FallbackEncoding() {
    class Discard final : public TEncoding {
     public:
      std::string_view GetPreamble() const noexcept override { return {}; }
      std::string GetBytes(std::string_view) const override { return {}; }
    };
    static const Discard discard;
    return discard;
  }

  void Run() noexcept {
    std::string block;
    while (queue.Take(block)) WorkOn(block);
    // A cancelled body is given up: nothing of it is finished.
    if (queue.Completed()) FinishBody();
  }

  void WorkOn(std::string_view bytes) noexcept {
    if (failures.inflation) return;  // nothing after it is reported
    if (!inflater) {
      WorkOnText(bytes);
      return;
    }
    try {
      inflater->Feed(bytes, [this](std::string_view data) { WorkOnText(data); });
    } catch (...) {
      failures.inflation = std::current_exception();
    }
  }

  void WorkOnText(std::string_view data) noexcept {
    if (failures.text) return;
    try {
      if (!text->Feed(data, write)) ThrowInvalidUtf8();
    } catch (...) {
      failures.text = std::current_exception();
    }
  }

  // A failed write is held, and the text still checked to its end: its failure comes first.
  void Write(std::string_view bytes) noexcept {
    if (!file || failures.writing) return;
    try {
      file->Write(bytes);
    } catch (...) {
      failures.writing = std::current_exception();
    }
  }

  void FinishBody() noexcept {
    if (inflater && !failures.inflation) {
      try {
        inflater->Finish();
      } catch (...) {
        failures.inflation = std::current_exception();
      }
    }
    if (failures.inflation || failures.text) return;
    try {
      if (!text->Finish(write)) ThrowInvalidUtf8();
    } catch (...) {
      failures.text = std::current_exception();
    }
  }

  void Stop() noexcept {
    if (worker.joinable()) worker.join();
  }
};

SheetBodyWriter::SheetBodyWriter(std::string file_name, const SheetSettings& settings)
    : work_(std::make_unique<Work>(std::move(file_name), settings)) {}

SheetBodyWriter::~SheetBodyWriter() {
  work_->queue.Cancel();
  work_->Stop();
}

void SheetBodyWriter::BeginBody(const HttpAnswerHead& head) {
  if (work_->begun || SheetAnswerRefusal(head.status, head.reason, head.Value("Content-Type"))) {
    return;
  }
  work_->Start(head.Value("Content-Encoding") == "gzip");
}

void SheetBodyWriter::TakeBody(std::string_view bytes) {
  if (work_->begun) work_->queue.Append(bytes);
}

SheetBodyFailures SheetBodyWriter::Finish() {
  Work& work = *work_;
  if (!work.begun) work.Start(false);  // an accepted answer whose head came without a body
  work.queue.Close();
  work.Stop();
  return work.failures;
}

void SheetBodyWriter::Commit() { work_->file->Commit(); }

}  // namespace dbrefresh
