// The order of a replacement, the same on every system; each step is the system's own
// (platform/FileReplacement.h).
#include "platform/AtomicFile.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/FilePath.h"
#include "platform/FileReplacement.h"
#include "platform/SystemError.h"

namespace dbrefresh {

void RefuseCreation(const std::string& path, int system_error) {
  throw EInOutError("ファイル \"" + AbsoluteFilePath(path) + "\" を作成できません。" +
                    SystemErrorText(system_error));
}

void FailWrite() { throw EWriteError("ストリームへの書き込みエラー"); }

namespace {

// The temporary file to rename over the destination; none where the destination is to be
// rewritten in place instead: a file with other names, a folder that refuses a new file next
// to a file that may be written, a file whose identity the new one cannot take.
std::unique_ptr<TemporaryFile> FileToRename(Destination& destination, AtomicFile::Form form) {
  if (destination.HasOtherNames()) return nullptr;
  int refused = 0;
  std::unique_ptr<TemporaryFile> file = TemporaryFile::Make(destination, form, refused);
  if (!file) {
    if (!destination.Exists() || !RefusedByTheFolder(refused)) {
      RefuseCreation(destination.Path(), refused);
    }
    return nullptr;
  }
  if (destination.Exists() && !CarryIdentity(destination, *file)) return nullptr;
  return file;
}

}  // namespace

class AtomicFile::Impl {
 public:
  Impl(const std::string& path, Form form) : destination_(path) {
    RemoveLeftovers(destination_);
    renamed_ = FileToRename(destination_, form);
    if (!renamed_) in_place_ = std::make_unique<InPlaceRewrite>(destination_, form);
  }

  void Write(std::string_view bytes) {
    if (renamed_) {
      renamed_->Write(bytes);
    } else {
      in_place_->Write(bytes);
    }
  }

  void Commit() {
    if (in_place_) {
      in_place_->Commit(destination_);
      return;
    }
    renamed_->Flush();
    renamed_->RenameOver(destination_);
    renamed_->Close();
  }

 private:
  // Declared first, so that it goes last: the parts below use what it holds.
  Destination destination_;
  std::unique_ptr<TemporaryFile> renamed_;
  std::unique_ptr<InPlaceRewrite> in_place_;
};

AtomicFile::AtomicFile(const std::string& path, Form form)
    : impl_(std::make_unique<Impl>(path, form)) {}

AtomicFile::~AtomicFile() = default;

void AtomicFile::Write(std::string_view bytes) { impl_->Write(bytes); }

void AtomicFile::Commit() { impl_->Commit(); }

}  // namespace dbrefresh
