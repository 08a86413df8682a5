// Windows: where the file has more than one name (hard links), or the folder refuses a new file
// but the file itself may be written, the file is rewritten in place, so that it stays one file
// for all its names. Write() then appends to a spool in the user's temporary folder, which the
// system deletes when its handle closes, however the process ends. Only Commit() changes the
// file: it keeps a copy of the old content in the spool, reserves the room of the larger
// content, then, with interrupts held, writes the new content over the old, cuts the file to its
// size and flushes it; a failure there writes the old content back before it reports
// EWriteError. Only the process killed or the power lost inside that copy can leave the file cut.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileReplacement.h"
#include "platform/windows/ConsoleEventsHeld.h"
#include "platform/windows/HeldFileWait.h"
#include "platform/windows/ReplacementParts.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {

struct InPlaceRewrite::Spool {
  UniqueHandle file;
  LONGLONG written = 0;  // bytes written to `file`
};

namespace {

// An in-place rewrite copies between its spool and the file in blocks of this size.
constexpr DWORD kCopyBlockSize = 1 << 16;

bool SeekTo(HANDLE file, LONGLONG offset) noexcept {
  LARGE_INTEGER position{};
  position.QuadPart = offset;
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != FALSE;
}

// Copies `size` bytes from `from` at `from_offset` to `to` at `to_offset`; false on failure.
bool CopyRange(HANDLE from, LONGLONG from_offset, HANDLE to, LONGLONG to_offset, LONGLONG size,
               std::string& block) {
  if (!SeekTo(from, from_offset) || !SeekTo(to, to_offset)) return false;
  block.resize(kCopyBlockSize);
  while (size > 0) {
    const DWORD wanted = static_cast<DWORD>(std::min<LONGLONG>(size, kCopyBlockSize));
    DWORD got = 0;
    if (!::ReadFile(from, block.data(), wanted, &got, nullptr) || got == 0) return false;
    if (!WriteAllTo(to, std::string_view(block.data(), got))) return false;
    size -= got;
  }
  return true;
}

// Cuts or extends the file to `size` bytes.
bool SetSize(HANDLE file, LONGLONG size) noexcept {
  return SeekTo(file, size) && ::SetEndOfFile(file) != FALSE;
}

void RewriteInPlace(Destination::Found& found, InPlaceRewrite::Spool& spool) {
  // Shared with nobody while it changes.
  UniqueHandle file;
  if (RetryWhileHeld(found.hold_wait, found.target, kUnreplaceable,
                     [&] { return OpenUnshared(found.target, file); }) != 0) {
    FailWrite();
  }
  BY_HANDLE_FILE_INFORMATION information{};
  LARGE_INTEGER old_size{};
  if (!::GetFileInformationByHandle(file.Get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0 ||
      !::GetFileSizeEx(file.Get(), &old_size)) {
    FailWrite();
  }
  // The old content goes after the new in the spool, to be written back if the copy fails.
  std::string block;
  if (!CopyRange(file.Get(), 0, spool.file.Get(), spool.written, old_size.QuadPart, block)) {
    FailWrite();
  }
  // The room of the larger content is taken before anything changes, so that the disk cannot
  // fill in the middle of the copy. A system that cannot reserve room still has the way back.
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = std::max(spool.written, old_size.QuadPart);
  if (!::SetFileInformationByHandle(file.Get(), FileAllocationInfo, &room, sizeof room) &&
      ::GetLastError() == ERROR_DISK_FULL) {
    FailWrite();
  }

  const ConsoleEventsHeld held;
  if (CopyRange(spool.file.Get(), 0, file.Get(), 0, spool.written, block) &&
      SetSize(file.Get(), spool.written) && ::FlushFileBuffers(file.Get())) {
    return;
  }
  // Whatever the copy reached goes back to the old content, as far as the system lets it:
  // the failure is reported either way.
  if (CopyRange(spool.file.Get(), spool.written, file.Get(), 0, old_size.QuadPart, block) &&
      SetSize(file.Get(), old_size.QuadPart)) {
    ::FlushFileBuffers(file.Get());
  }
  FailWrite();
}

}  // namespace

// The spool has a name only for the system: it is deleted when its handle closes, which the
// system does for a process however it ends.
InPlaceRewrite::InPlaceRewrite(Destination& destination, AtomicFile::Form /*form*/)
    : spool_(std::make_unique<Spool>()) {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    RefuseCreation(destination.Path(), static_cast<int>(::GetLastError()));
  }
  for (int attempt = 1;; ++attempt) {
    const std::wstring name = RandomHiddenName(L"dbrefresh");
    if (name.empty()) RefuseCreation(destination.Path(), ERROR_GEN_FAILURE);
    UniqueHandle spool(::CreateFileW(
        (std::wstring(folder, length) + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
        nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (spool.IsOpen()) {
      spool_->file = std::move(spool);
      return;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        attempt == kMostNameAttempts) {
      RefuseCreation(destination.Path(), static_cast<int>(error));
    }
  }
}

InPlaceRewrite::~InPlaceRewrite() = default;

void InPlaceRewrite::Write(std::string_view bytes) {
  if (!WriteAllTo(spool_->file.Get(), bytes)) FailWrite();
  spool_->written += static_cast<LONGLONG>(bytes.size());
}

void InPlaceRewrite::Commit(Destination& destination) {
  RewriteInPlace(destination.found(), *spool_);
  spool_->file.Close();
}

}  // namespace dbrefresh
