// Windows: the temporary file is made beside the file under a hidden random name (CreateFileW,
// CREATE_NEW, the hidden and system attributes), filled with WriteFile, flushed with
// FlushFileBuffers and, still open, renamed over the file in one step with MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); never ReplaceFileW, which is two renames
// and leaves a file of its own behind when it fails. The attributes are taken off before the
// rename, since the file keeps its attributes. A replaced file simply has the new file's content,
// attributes and security from then on. A path that is a symbolic link has the file it leads to
// replaced (the link stays). Every temporary file has a name, so both forms are the same here.
//
// Where the file has more than one name (hard links), or the folder refuses a new file but the
// file itself may be written (a user may write a file in a folder that is not theirs), the
// file is rewritten in place instead, so that it stays one file for all its names. Write() then
// appends to a spool in the user's temporary folder, which the system deletes when its handle
// closes, however the process ends. Only Commit() changes the file: it keeps a copy of the
// old content in the spool, reserves the room of the larger content, then, with interrupts
// held, writes the new content over the old, cuts the file to its size and flushes it; a
// failure there writes the old content back before it reports EWriteError. Only the process
// killed or the power lost inside that copy can leave the file cut.
//
// A program that holds the file for a moment (a scanner, the indexer) is waited for, about 2 s
// in all for one file (HeldFileWait.h), where its hold refuses the opening of the file, the
// rename or the removal of the temporary file; the failure is then reported as it would have
// been at once. The pauses hold no interrupt back: Ctrl+C meanwhile removes the temporary file.
//
// Refused before anything is made, with the system's error as its text: an existing file that
// is read-only, hidden or system (checked here, since some systems let MoveFileExW replace a
// read-only file), a folder, a file this process may not write or one that another process
// holds open longer than the wait; a folder that cannot take the temporary file, unless the
// file may be written.
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "platform/FilePath.h"
#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/windows/ConsoleEventsHeld.h"
#include "platform/windows/HeldFileWait.h"
#include "platform/windows/InPlaceCalls.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

// After <windows.h>, which they need.
#include <aclapi.h>
#include <bcrypt.h>

namespace dbrefresh {

namespace {

constexpr std::size_t kRandomSuffixLength = 12;
// The longest name of one path component.
constexpr std::size_t kLongestName = 255;
// Name clashes with a random 12-character suffix only happen on purpose; stop trying soon.
constexpr int kMostNameAttempts = 100;
// Each WriteFile call writes at most this much, far below what a DWORD can count.
constexpr std::size_t kMostWrittenAtOnce = std::size_t{1} << 30;
constexpr DWORD kUnreplaceable =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr std::wstring_view kExtendedLengthPrefix = L"\\\\?\\";
// An in-place rewrite copies between its spool and the file in blocks of this size.
constexpr DWORD kCopyBlockSize = 1 << 16;

[[noreturn]] void RefuseCreation(const std::string& path, DWORD error) {
  throw EInOutError("ファイル \"" + AbsoluteFilePath(path) + "\" を作成できません。" +
                    SystemErrorText(static_cast<int>(error)));
}

[[noreturn]] void FailWrite() { throw EWriteError("ストリームへの書き込みエラー"); }

// A full path in the extended-length form, which no MAX_PATH limit applies to: a temporary
// name beside a file whose path is just short enough is longer than the file's.
std::wstring ExtendedLengthPath(const std::wstring& full) {
  if (full.starts_with(kExtendedLengthPrefix) || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return std::wstring(kExtendedLengthPrefix) + full;
}

// The start that RandomHiddenName gives every temporary name beside `target_name`.
std::wstring HiddenNamePrefix(std::wstring_view target_name) {
  return L"." + std::wstring(target_name.substr(0, kLongestName - 2 - kRandomSuffixLength)) + L".";
}

// A hidden name beside `target_name` that nobody can guess, and no longer than a name may be;
// empty when the system has no random bytes to give.
std::wstring RandomHiddenName(std::wstring_view target_name) {
  unsigned char random_bytes[kRandomSuffixLength];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random_bytes, sizeof random_bytes,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  static constexpr wchar_t kAlphabet[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring name = HiddenNamePrefix(target_name);
  for (const unsigned char random_byte : random_bytes) {
    name += kAlphabet[random_byte % (std::size(kAlphabet) - 1)];
  }
  return name;
}

// Whether `name` is one that RandomHiddenName gives beside the file whose names start `prefix`.
bool IsHiddenName(std::wstring_view name, std::wstring_view prefix) {
  if (name.size() != prefix.size() + kRandomSuffixLength || !name.starts_with(prefix)) {
    return false;
  }
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
      });
}

// A temporary file is a leftover of a run killed before it could remove it only when the tool
// can tell that it made it: a name RandomHiddenName gives, and the mark, the hidden and system
// attributes together, which the tool gives its file as it makes it and which a data file never
// has (the tool refuses to replace such a file). Where a file system keeps no system attribute
// the file has no mark and is never taken for a leftover. The file must also be a regular file
// with one link, owned by the user running, and the target of no symbolic link beside the data
// file or beside itself; anything else in the folder stays. A file that a writer holds open
// (a second instance at work) stays too: the writer shares it for deletion only, from its
// making until it is in place, so an open that shares nothing fails while it lives.
constexpr DWORD kTemporaryMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Where a file is: its volume and its number on it.
struct FileIdentity {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
}

// The entries of a folder whose names match a pattern, one after the other.
class FileSearch {
 public:
  FileSearch(const std::wstring& pattern, WIN32_FIND_DATAW& found) noexcept
      : handle_(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0)) {}
  ~FileSearch() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  bool FoundAny() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  bool Next(WIN32_FIND_DATAW& found) noexcept { return ::FindNextFileW(handle_, &found) != FALSE; }

 private:
  HANDLE handle_;
};

// The files that the symbolic links in some folders (each ending in "\\") lead to, looked for
// only once asked about.
class LinkTargets {
 public:
  explicit LinkTargets(std::vector<std::wstring> folders) : folders_(std::move(folders)) {}

  bool Contains(const FileIdentity& file) {
    if (!listed_) List();
    return std::find(targets_.begin(), targets_.end(), file) != targets_.end();
  }

 private:
  void List() {
    listed_ = true;
    for (const std::wstring& folder : folders_) {
      WIN32_FIND_DATAW found{};
      FileSearch search(folder + L"*", found);
      if (!search.FoundAny()) continue;
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) continue;
        const UniqueHandle target(
            ::CreateFileW((folder + found.cFileName).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION information{};
        if (target.IsOpen() && ::GetFileInformationByHandle(target.Get(), &information)) {
          targets_.push_back(IdentityOf(information));
        }
      } while (search.Next(found));
    }
  }

  std::vector<std::wstring> folders_;
  bool listed_ = false;
  std::vector<FileIdentity> targets_;
};

// Whether `file` belongs to the user running: its owner is the user, or the owner that the
// user's new files get (for an administrator, the Administrators group).
bool OwnedByThisUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, HLOCAL(WINAPI*)(HLOCAL)> held(descriptor, ::LocalFree);
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return false;
  const UniqueHandle token(token_handle);
  // Room for the largest SID there is, and the structure around it.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(TOKEN_OWNER) unsigned char new_files_owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (::GetTokenInformation(token.Get(), TokenUser, user, sizeof user, &size) &&
      ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
    return true;
  }
  return ::GetTokenInformation(token.Get(), TokenOwner, new_files_owner, sizeof new_files_owner,
                               &size) &&
         ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(new_files_owner)->Owner);
}

// Removes the file at `path` if it is a leftover that nobody holds open.
void RemoveIfLeftOver(const std::wstring& path, LinkTargets& link_targets) {
  // Shared with nobody, and the link itself if it is one.
  const UniqueHandle file(::CreateFileW(path.c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.IsOpen() || !::GetFileInformationByHandle(file.Get(), &information) ||
      (information.dwFileAttributes & kTemporaryMark) != kTemporaryMark ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0 ||
      information.nNumberOfLinks != 1 || !OwnedByThisUser(file.Get()) ||
      link_targets.Contains(IdentityOf(information))) {
    return;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes the leftovers beside `target_name` in `folder`, which the data file's path leads to
// from `data_folder` (both ending in "\\"). Whatever cannot be removed stays.
void RemoveLeftTemporaryFiles(const std::wstring& folder, std::wstring_view target_name,
                              const std::wstring& data_folder) {
  const std::wstring prefix = HiddenNamePrefix(target_name);
  LinkTargets link_targets({data_folder, folder});
  WIN32_FIND_DATAW found{};
  FileSearch search(folder + prefix + L"*", found);
  if (!search.FoundAny()) return;
  do {
    if ((found.dwFileAttributes & kTemporaryMark) == kTemporaryMark &&
        IsHiddenName(found.cFileName, prefix)) {
      RemoveIfLeftOver(folder + found.cFileName, link_targets);
    }
  } while (search.Next(found));
}

// The full path of the file open as `file`, links resolved, in the extended-length form; empty
// when the system cannot tell.
std::wstring FinalPath(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return ExtendedLengthPath(path);
    }
    path.assign(length, L'\0');  // the size needed, its terminating null included
  }
  return {};
}

// Writes all of `bytes` at the handle's position; false on failure.
bool WriteAllTo(HANDLE file, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const DWORD count = static_cast<DWORD>(std::min(bytes.size(), kMostWrittenAtOnce));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), count, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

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

// Opens the existing file at `path` as the writer does, for reading and writing and shared with
// nobody; the system's error when refused.
DWORD OpenUnshared(const std::wstring& path, UniqueHandle& file) noexcept {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  file = UniqueHandle(handle);
  return error;
}

// Cuts or extends the file to `size` bytes.
bool SetSize(HANDLE file, LONGLONG size) noexcept {
  return SeekTo(file, size) && ::SetEndOfFile(file) != FALSE;
}

}  // namespace

class AtomicFile::Impl {
 public:
  explicit Impl(const std::string& path);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
  void Write(std::string_view bytes);
  void Commit();

 private:
  // Creates the temporary file; the error when the folder refuses it.
  DWORD CreateTemporaryFile(const std::string& path, const std::wstring& folder,
                            std::wstring_view name);
  void CreateSpool(const std::string& path);
  void RewriteInPlace();
  // Removes the temporary file with its record, unless renamed, and closes it.
  void Discard() noexcept;

  std::wstring target_;     // the file's full path, extended-length form
  std::wstring temporary_;  // the temporary file's, the same form; empty once renamed
  bool in_place_ = false;   // file_ is a spool for an in-place rewrite
  LONGLONG written_ = 0;    // bytes written to file_
  HeldFileWait hold_wait_;  // what is left of the data file's wait for another program's hold
  UniqueHandle file_;
};

AtomicFile::Impl::Impl(const std::string& path) {
  std::wstring full;
  try {
    full = WideFromUtf8(AbsoluteFilePath(path));
  } catch (const std::bad_alloc&) {
    RefuseCreation(path, ERROR_NOT_ENOUGH_MEMORY);
  }
  target_ = ExtendedLengthPath(full);
  // Where the data file's own links are.
  std::wstring data_folder = WideFromUtf8(SplitFilePath(Utf8FromWide(target_)).folder);
  if (!data_folder.ends_with(L'\\')) data_folder += L'\\';

  const DWORD attributes = ::GetFileAttributesW(target_.c_str());
  bool several_names = false;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) RefuseCreation(path, error);
  } else {
    // Refused before any wait: no hold's end makes such a file replaceable.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      RefuseCreation(path, ERROR_ACCESS_DENIED);
    }
    // Opened as the file itself would be for writing, with no sharing: refused when this
    // process may not write it or another process holds it open, however it shares it, once
    // a passing hold has had its time. A link is followed: the file it leads to is the one
    // replaced, and the link stays.
    UniqueHandle probe;
    const DWORD refused = RetryWhileHeld(hold_wait_, target_, kUnreplaceable,
                                         [&] { return OpenUnshared(target_, probe); });
    if (refused != 0) RefuseCreation(path, refused);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(probe.Get(), &information)) {
      RefuseCreation(path, ::GetLastError());
    }
    if (((attributes | information.dwFileAttributes) &
         (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      RefuseCreation(path, ERROR_ACCESS_DENIED);
    }
    // A new file under one name would part it from its other names.
    several_names = information.nNumberOfLinks > 1;
    std::wstring final_path = FinalPath(probe.Get());
    if (!final_path.empty()) target_ = std::move(final_path);
  }

  const FilePathParts parts = SplitFilePath(Utf8FromWide(target_));
  std::wstring folder = WideFromUtf8(parts.folder);
  if (!folder.ends_with(L'\\')) folder += L'\\';
  const std::wstring name = WideFromUtf8(parts.name);
  RemoveLeftTemporaryFiles(folder, name, data_folder);
  if (several_names) {
    CreateSpool(path);
    return;
  }
  const DWORD refused = CreateTemporaryFile(path, folder, name);
  if (refused == 0) return;
  // The file exists and may be written, as the probe showed: it is rewritten in place.
  if (refused != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES) {
    RefuseCreation(path, refused);
  }
  CreateSpool(path);
}

DWORD AtomicFile::Impl::CreateTemporaryFile(const std::string& path, const std::wstring& folder,
                                            std::wstring_view name) {
  for (int attempt = 1;; ++attempt) {
    const std::wstring hidden_name = RandomHiddenName(name);
    if (hidden_name.empty()) RefuseCreation(path, ERROR_GEN_FAILURE);
    std::wstring temporary = folder + hidden_name;
    const ConsoleEventsHeld held;
    if (!RecordTemporaryFile(-1, Utf8FromWide(temporary).c_str())) {
      RefuseCreation(path, ERROR_BUSY);
    }
    // Shared for deletion only: the console's interrupt handler, on a thread of its own, must
    // be able to delete it while it is open (it goes when the process ends and closes it), and
    // MoveFileExW to rename it while it is open. Marked as it is made.
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, kTemporaryMark, nullptr));
    if (file.IsOpen()) {
      temporary_ = std::move(temporary);
      file_ = std::move(file);
      return 0;
    }
    const DWORD error = ::GetLastError();
    ForgetTemporaryFile();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        attempt == kMostNameAttempts) {
      return error;
    }
  }
}

// The spool has a name only for the system: it is deleted when its handle closes, which the
// system does for a process however it ends.
void AtomicFile::Impl::CreateSpool(const std::string& path) {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) RefuseCreation(path, ::GetLastError());
  for (int attempt = 1;; ++attempt) {
    const std::wstring name = RandomHiddenName(L"dbrefresh");
    if (name.empty()) RefuseCreation(path, ERROR_GEN_FAILURE);
    UniqueHandle spool(::CreateFileW(
        (std::wstring(folder, length) + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
        nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (spool.IsOpen()) {
      file_ = std::move(spool);
      in_place_ = true;
      return;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        attempt == kMostNameAttempts) {
      RefuseCreation(path, error);
    }
  }
}

AtomicFile::Impl::~Impl() { Discard(); }

void AtomicFile::Impl::Discard() noexcept {
  if (!temporary_.empty()) {
    // Removed while still open, so that no other program can open it in between: only one that
    // shares it for deletion can open it before. Its own wait: it is another file.
    HeldFileWait wait;
    RetryWhileHeld(wait, temporary_, 0, [this] {
      const ConsoleEventsHeld held;
      return ::DeleteFileW(temporary_.c_str()) ? DWORD{0} : ::GetLastError();
    });
    // Forgotten even if it stays: marked, it is the next run's to remove.
    const ConsoleEventsHeld held;
    ForgetTemporaryFile();
    temporary_.clear();
  }
  file_.Close();
}

void AtomicFile::Impl::Write(std::string_view bytes) {
  if (!WriteAllTo(file_.Get(), bytes)) FailWrite();
  written_ += static_cast<LONGLONG>(bytes.size());
}

void AtomicFile::Impl::RewriteInPlace() {
  // Shared with nobody while it changes.
  UniqueHandle file;
  if (RetryWhileHeld(hold_wait_, target_, kUnreplaceable,
                     [&] { return OpenUnshared(target_, file); }) != 0) {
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
  if (!CopyRange(file.Get(), 0, file_.Get(), written_, old_size.QuadPart, block)) FailWrite();
  // The room of the larger content is taken before anything changes, so that the disk cannot
  // fill in the middle of the copy. A system that cannot reserve room still has the way back.
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = std::max(written_, old_size.QuadPart);
  if (!::SetFileInformationByHandle(file.Get(), FileAllocationInfo, &room, sizeof room) &&
      ::GetLastError() == ERROR_DISK_FULL) {
    FailWrite();
  }

  const ConsoleEventsHeld held;
  if (CopyRange(file_.Get(), 0, file.Get(), 0, written_, block) && SetSize(file.Get(), written_) &&
      ::FlushFileBuffers(file.Get())) {
    return;
  }
  // Whatever the copy reached goes back to the old content, as far as the system lets it:
  // the failure is reported either way.
  if (CopyRange(file_.Get(), written_, file.Get(), 0, old_size.QuadPart, block) &&
      SetSize(file.Get(), old_size.QuadPart)) {
    ::FlushFileBuffers(file.Get());
  }
  FailWrite();
}

void AtomicFile::Impl::Commit() {
  if (in_place_) {
    RewriteInPlace();
    file_.Close();
    return;
  }
  // Flushed while it still carries its mark, so that a run killed in the flush, its longest
  // step, leaves a file the next run knows for its leftover.
  if (!InPlaceRewriteCalls().flush_file(file_.Get())) FailWrite();
  // The mark goes just before each try of the rename and comes back after a refused one: the
  // data file keeps none, and a run killed while it waits for another program's hold still
  // leaves a marked file (a kill within a try leaves an unmarked one, which stays). Renamed
  // while still open, so that until it is in place no other run can take it for a leftover;
  // closed once it is. The name and its record change together, interrupts held for each try
  // only. Zero times leave the times as they are.
  const auto mark = [this](DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    return ::SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic) != FALSE;
  };
  const DWORD refused = RetryWhileHeld(hold_wait_, target_, kUnreplaceable, [&] {
    // Looked at before each try: the file may have been marked since the constructor or
    // during the wait, and some systems replace a read-only file without a word.
    const DWORD now = ::GetFileAttributesW(target_.c_str());
    if (now != INVALID_FILE_ATTRIBUTES &&
        (now & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      return DWORD{ERROR_ACCESS_DENIED};
    }
    const ConsoleEventsHeld held;
    if (!mark(FILE_ATTRIBUTE_NORMAL)) return ::GetLastError();
    if (!InPlaceRewriteCalls().move_file(temporary_.c_str(), target_.c_str(),
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = ::GetLastError();
      mark(kTemporaryMark);
      return error;
    }
    ForgetTemporaryFile();
    return DWORD{0};
  });
  if (refused != 0) FailWrite();
  temporary_.clear();
  if (file_.Close() != 0) FailWrite();
}

InPlaceCalls& InPlaceRewriteCalls() noexcept {
  static InPlaceCalls calls{::FlushFileBuffers, ::MoveFileExW};
  return calls;
}

AtomicFile::AtomicFile(const std::string& path, Form /*form*/)
    : impl_(std::make_unique<Impl>(path)) {}

AtomicFile::~AtomicFile() = default;

void AtomicFile::Write(std::string_view bytes) { impl_->Write(bytes); }

void AtomicFile::Commit() { impl_->Commit(); }

}  // namespace dbrefresh
