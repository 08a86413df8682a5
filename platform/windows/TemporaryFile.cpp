// Windows: the temporary file is made beside the file under a hidden random name (CreateFileW,
// CREATE_NEW, the hidden and system attributes), filled with WriteFile, flushed with
// FlushFileBuffers and, still open, renamed over the file in one step with MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); never ReplaceFileW, which is two renames
// and leaves a file of its own behind when it fails. The attributes are taken off before the
// rename, since the file keeps its attributes. Every temporary file has a name, so both forms
// are the same here.
//
// A folder that cannot take the temporary file refuses the file, unless the file exists and may
// be written (a user may write a file in a folder that is not theirs): it is then rewritten in
// place instead (InPlaceRewrite.cpp).
//
// Where another program's hold refuses the removal of a temporary file that was given up, it is
// waited for as the data file is (HeldFileWait.h), with a wait of its own.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileReplacement.h"
#include "platform/InterruptCleanup.h"
#include "platform/TemporaryName.h"
#include "platform/windows/ConsoleEventsHeld.h"
#include "platform/windows/HeldFileWait.h"
#include "platform/windows/InPlaceCalls.h"
#include "platform/windows/ReplacementParts.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

// After <windows.h>, which it needs.
#include <bcrypt.h>

namespace dbrefresh {

namespace {

// Each WriteFile call writes at most this much, far below what a DWORD can count.
constexpr std::size_t kMostWrittenAtOnce = std::size_t{1} << 30;

}  // namespace

struct TemporaryFile::Open {
  std::wstring path;  // extended-length form; empty once renamed
  UniqueHandle file;
};

std::wstring RandomHiddenName(std::wstring_view target_name) {
  unsigned char random_bytes[kRandomSuffixLength];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random_bytes, sizeof random_bytes,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  return HiddenName(target_name, kLongestName, random_bytes);
}

bool WriteAllTo(HANDLE file, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const DWORD count = static_cast<DWORD>(std::min(bytes.size(), kMostWrittenAtOnce));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), count, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool RefusedByTheFolder(int refused) noexcept { return refused == ERROR_ACCESS_DENIED; }

std::unique_ptr<TemporaryFile> TemporaryFile::Make(Destination& destination,
                                                   AtomicFile::Form /*form*/, int& refused) {
  const Destination::Found& found = destination.found();
  // Made before the file, so that nothing can fail between its making and its keeping.
  auto made = std::make_unique<TemporaryFile>(std::make_unique<Open>());
  for (int attempt = 1;; ++attempt) {
    const std::wstring hidden_name = RandomHiddenName(found.name);
    if (hidden_name.empty()) RefuseCreation(destination.Path(), ERROR_GEN_FAILURE);
    std::wstring temporary = found.folder + hidden_name;
    const ConsoleEventsHeld held;
    if (!RecordTemporaryFile(-1, Utf8FromWide(temporary).c_str())) {
      RefuseCreation(destination.Path(), ERROR_BUSY);
    }
    // Shared for deletion only: the console's interrupt handler, on a thread of its own, must
    // be able to delete it while it is open (it goes when the process ends and closes it), and
    // MoveFileExW to rename it while it is open. Marked as it is made.
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, kTemporaryMark, nullptr));
    if (file.IsOpen()) {
      made->open_->path = std::move(temporary);
      made->open_->file = std::move(file);
      return made;
    }
    const DWORD error = ::GetLastError();
    ForgetTemporaryFile();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        attempt == kMostNameAttempts) {
      refused = static_cast<int>(error);
      return nullptr;
    }
  }
}

TemporaryFile::TemporaryFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}

TemporaryFile::~TemporaryFile() {
  if (!open_->path.empty()) {
    // Removed while still open, so that no other program can open it in between: only one that
    // shares it for deletion can open it before. Its own wait: it is another file.
    HeldFileWait wait;
    RetryWhileHeld(wait, open_->path, 0, [this] {
      const ConsoleEventsHeld held;
      return ::DeleteFileW(open_->path.c_str()) ? DWORD{0} : ::GetLastError();
    });
    // Forgotten even if it stays: marked, it is the next run's to remove.
    const ConsoleEventsHeld held;
    ForgetTemporaryFile();
    open_->path.clear();
  }
  open_->file.Close();
}

void TemporaryFile::Write(std::string_view bytes) {
  if (!WriteAllTo(open_->file.Get(), bytes)) FailWrite();
}

void TemporaryFile::Flush() {
  // Flushed while it still carries its mark, so that a run killed in the flush, its longest
  // step, leaves a file the next run knows for its leftover.
  if (!InPlaceRewriteCalls().flush_file(open_->file.Get())) FailWrite();
}

void TemporaryFile::RenameOver(Destination& destination) {
  Destination::Found& found = destination.found();
  // The mark goes just before each try of the rename and comes back after a refused one: the
  // data file keeps none, and a run killed while it waits for another program's hold still
  // leaves a marked file (a kill within a try leaves an unmarked one, which stays). Renamed
  // while still open, so that until it is in place no other run can take it for a leftover;
  // closed once it is (Close()). The name and its record change together, interrupts held for
  // each try only. Zero times leave the times as they are.
  const auto mark = [this](DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    return ::SetFileInformationByHandle(open_->file.Get(), FileBasicInfo, &basic, sizeof basic) !=
           FALSE;
  };
  const DWORD refused = RetryWhileHeld(found.hold_wait, found.target, kUnreplaceable, [&] {
    // Looked at before each try: the file may have been marked since the constructor or
    // during the wait, and some systems replace a read-only file without a word.
    const DWORD now = ::GetFileAttributesW(found.target.c_str());
    if (now != INVALID_FILE_ATTRIBUTES &&
        (now & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      return DWORD{ERROR_ACCESS_DENIED};
    }
    const ConsoleEventsHeld held;
    if (!mark(FILE_ATTRIBUTE_NORMAL)) return ::GetLastError();
    if (!InPlaceRewriteCalls().move_file(open_->path.c_str(), found.target.c_str(),
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = ::GetLastError();
      mark(kTemporaryMark);
      return error;
    }
    ForgetTemporaryFile();
    return DWORD{0};
  });
  if (refused != 0) FailWrite();
  open_->path.clear();
}

void TemporaryFile::Close() {
  if (open_->file.Close() != 0) FailWrite();
}

InPlaceCalls& InPlaceRewriteCalls() noexcept {
  static InPlaceCalls calls{::FlushFileBuffers, ::MoveFileExW};
  return calls;
}

}  // namespace dbrefresh
