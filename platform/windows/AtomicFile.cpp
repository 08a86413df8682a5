// Windows: the temporary file is made beside the file under a hidden random name (CreateFileW,
// CREATE_NEW, the hidden attribute), filled with WriteFile, flushed with FlushFileBuffers and
// renamed over the file in one step with MoveFileExW (MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH); never ReplaceFileW, which is two renames and leaves a file of its
// own behind when it fails. The hidden attribute is taken off before the rename, since the
// file keeps its attributes. A replaced file simply has the new file's content, attributes and
// security from then on. Every temporary file has a name, so both forms are the same here.
//
// Refused before anything is made, with the system's error as its text: an existing file that
// is read-only, hidden or system (checked here, since some systems let MoveFileExW replace a
// read-only file), a folder, a file this process may not write or one held open by another
// process; a folder that cannot take the temporary file.
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/FilePath.h"
#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

// After <windows.h>, which it needs.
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
  std::wstring name = L".";
  name.append(target_name.substr(0, kLongestName - 2 - kRandomSuffixLength)).append(L".");
  for (const unsigned char random_byte : random_bytes) {
    name += kAlphabet[random_byte % (std::size(kAlphabet) - 1)];
  }
  return name;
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
  void CreateTemporaryFile(const std::string& path, const std::wstring& folder,
                           std::wstring_view name);
  // Closes the temporary file and removes it with its record, unless renamed.
  void Discard() noexcept;

  std::wstring target_;     // the file's full path, extended-length form
  std::wstring temporary_;  // the temporary file's, the same form; empty once renamed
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

  const DWORD attributes = ::GetFileAttributesW(target_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) RefuseCreation(path, error);
  } else {
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      RefuseCreation(path, ERROR_ACCESS_DENIED);
    }
    // Opened as the file itself would be for writing, with no sharing: refused when this
    // process may not write it or another process holds it open, however it shares it.
    const UniqueHandle probe(::CreateFileW(target_.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.IsOpen()) RefuseCreation(path, ::GetLastError());
  }

  const FilePathParts parts = SplitFilePath(Utf8FromWide(target_));
  std::wstring folder = WideFromUtf8(parts.folder);
  if (!folder.ends_with(L'\\')) folder += L'\\';
  CreateTemporaryFile(path, folder, WideFromUtf8(parts.name));
}

void AtomicFile::Impl::CreateTemporaryFile(const std::string& path, const std::wstring& folder,
                                           std::wstring_view name) {
  for (int attempt = 1;; ++attempt) {
    const std::wstring hidden_name = RandomHiddenName(name);
    if (hidden_name.empty()) RefuseCreation(path, ERROR_GEN_FAILURE);
    std::wstring temporary = folder + hidden_name;
    const InterruptsHeld held;
    if (!RecordTemporaryFile(-1, Utf8FromWide(temporary).c_str())) {
      RefuseCreation(path, ERROR_BUSY);
    }
    // Shared for deletion only: the console's interrupt handler, on a thread of its own, must
    // be able to delete it while it is open (it goes when the process ends and closes it).
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (file.IsOpen()) {
      temporary_ = std::move(temporary);
      file_ = std::move(file);
      return;
    }
    const DWORD error = ::GetLastError();
    ForgetTemporaryFile();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        attempt == kMostNameAttempts) {
      RefuseCreation(path, error);
    }
  }
}

AtomicFile::Impl::~Impl() { Discard(); }

void AtomicFile::Impl::Discard() noexcept {
  file_.Close();
  if (temporary_.empty()) return;
  const InterruptsHeld held;
  ::DeleteFileW(temporary_.c_str());
  ForgetTemporaryFile();
  temporary_.clear();
}

void AtomicFile::Impl::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD count = static_cast<DWORD>(std::min(bytes.size(), kMostWrittenAtOnce));
    DWORD written = 0;
    if (!::WriteFile(file_.Get(), bytes.data(), count, &written, nullptr) || written == 0) {
      FailWrite();
    }
    bytes.remove_prefix(written);
  }
}

void AtomicFile::Impl::Commit() {
  // Zero times leave the times as they are; only the attributes change.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic) ||
      !::FlushFileBuffers(file_.Get()) || file_.Close() != 0) {
    FailWrite();
  }
  // Looked at again: the file may have been marked since the constructor, and some systems
  // replace a read-only file without a word.
  const DWORD attributes = ::GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
    FailWrite();
  }
  const InterruptsHeld held;
  if (!::MoveFileExW(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    FailWrite();
  }
  ForgetTemporaryFile();
  temporary_.clear();
}

AtomicFile::AtomicFile(const std::string& path, Form /*form*/)
    : impl_(std::make_unique<Impl>(path)) {}

AtomicFile::~AtomicFile() = default;

void AtomicFile::Write(std::string_view bytes) { impl_->Write(bytes); }

void AtomicFile::Commit() { impl_->Commit(); }

}  // namespace dbrefresh
