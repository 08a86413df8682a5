#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/Exception.h"
#include "platform/FileLink.h"
#include "platform/FilePath.h"
#include "platform/SystemError.h"

namespace dbrefresh {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMostLinksFollowed = 40;
// Name clashes with a random 12-character suffix only happen on purpose; stop trying soon.
constexpr int kMostNameAttempts = 100;
constexpr std::size_t kRandomSuffixLength = 12;

[[noreturn]] void RefuseCreation(const std::string& path, int error) {
  throw EInOutError("ファイル \"" + AbsoluteFilePath(path) + "\" を作成できません。" +
                    SystemErrorText(error));
}

[[noreturn]] void FailWrite() { throw EWriteError("ストリームへの書き込みエラー"); }

// The refusals that an existing, non-link destination can meet, each with the errno that says
// why. The mode test matters for root, whom the kernel lets write anything.
void CheckReplaceable(const std::string& path, int folder, const std::string& name,
                      const struct stat& status) {
  if (S_ISDIR(status.st_mode)) RefuseCreation(path, EISDIR);
  if (!S_ISREG(status.st_mode)) RefuseCreation(path, ENOTSUP);
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) RefuseCreation(path, EACCES);
  if (::faccessat(folder, name.c_str(), W_OK, 0) != 0) RefuseCreation(path, errno);
}

// A hidden name beside the target that nobody can guess, and no longer than a name may be.
std::string TemporaryNameFor(const std::string& path, const std::string& target_name) {
  unsigned char random_bytes[kRandomSuffixLength];
  const ssize_t received = ::getrandom(random_bytes, sizeof random_bytes, 0);
  if (received != static_cast<ssize_t>(sizeof random_bytes)) {
    RefuseCreation(path, received < 0 ? errno : EAGAIN);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string_view kept_name =
      std::string_view(target_name).substr(0, NAME_MAX - 2 - kRandomSuffixLength);
  std::string name;
  name.reserve(kept_name.size() + 2 + kRandomSuffixLength);
  name.append(".").append(kept_name).append(".");
  for (const unsigned char random_byte : random_bytes) {
    name += kAlphabet[random_byte % (sizeof kAlphabet - 1)];
  }
  return name;
}

}  // namespace

AtomicFile::TemporaryEntry::TemporaryEntry(int folder, std::string name) noexcept
    : folder_(folder), name_(std::move(name)) {}

AtomicFile::TemporaryEntry::TemporaryEntry(TemporaryEntry&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), name_(std::move(other.name_)) {}

AtomicFile::TemporaryEntry& AtomicFile::TemporaryEntry::operator=(
    TemporaryEntry&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

AtomicFile::TemporaryEntry::~TemporaryEntry() { Remove(); }

void AtomicFile::TemporaryEntry::Remove() noexcept {
  if (folder_ >= 0) ::unlinkat(std::exchange(folder_, -1), name_.c_str(), 0);
}

AtomicFile::AtomicFile(const std::string& path) {
  FilePathParts parts = SplitFilePath(path);
  folder_ = FileDescriptor(::open(parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.IsOpen()) RefuseCreation(path, errno);

  // Follow symbolic links to the file they end at, so that the link itself stays.
  std::string name = std::move(parts.name);
  std::optional<mode_t> kept_mode;
  for (int links_followed = 0;; ++links_followed) {
    if (name.empty()) RefuseCreation(path, EISDIR);  // the path names a folder
    struct stat status {};
    if (::fstatat(folder_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) RefuseCreation(path, errno);
      break;  // a new file
    }
    if (!S_ISLNK(status.st_mode)) {
      CheckReplaceable(path, folder_.Get(), name, status);
      kept_mode = status.st_mode & 07777;
      break;
    }
    if (links_followed == kMostLinksFollowed) RefuseCreation(path, ELOOP);
    const std::optional<std::string> link_target = ReadFileLink(folder_.Get(), name.c_str());
    if (!link_target) RefuseCreation(path, errno);
    parts = SplitFilePath(*link_target);
    // A relative target counts from the link's folder, an absolute one from the root.
    FileDescriptor target_folder(
        ::openat(folder_.Get(), parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target_folder.IsOpen()) RefuseCreation(path, errno);
    folder_ = std::move(target_folder);
    name = std::move(parts.name);
  }
  target_name_ = std::move(name);

  // A new file is created with 0666 so that the umask (or the folder's default ACL) sets its
  // mode, as for any new file; a replaced file gets its old mode back.
  for (int attempt = 1;; ++attempt) {
    std::string temporary_name = TemporaryNameFor(path, target_name_);
    FileDescriptor file(::openat(folder_.Get(), temporary_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.IsOpen()) {
      temporary_ = TemporaryEntry(folder_.Get(), std::move(temporary_name));
      file_ = std::move(file);
      break;
    }
    const int error = errno;
    if (error != EEXIST || attempt == kMostNameAttempts) RefuseCreation(path, error);
  }
  if (kept_mode && ::fchmod(file_.Get(), *kept_mode) != 0) RefuseCreation(path, errno);
}

void AtomicFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.Get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // No progress at all would otherwise repeat forever.
    if (written <= 0) FailWrite();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void AtomicFile::Commit() {
  if (::fsync(file_.Get()) != 0) FailWrite();
  if (file_.Close() != 0) FailWrite();
  if (::renameat(folder_.Get(), temporary_.Name().c_str(), folder_.Get(),
                 target_name_.c_str()) != 0) {
    FailWrite();
  }
  temporary_.Release();
}

}  // namespace dbrefresh
