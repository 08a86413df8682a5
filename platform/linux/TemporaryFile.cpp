// Linux: the temporary file, in the folder of the file's final target, flushed with fsync and
// renamed over the file. Where the file system allows, it is anonymous (O_TMPFILE): it has no
// name until Commit() links it under a hidden random name (platform/TemporaryName.h) just
// before the rename. Otherwise it has such a name from the start. A new file is created with
// 0666, so that the umask (or the folder's default ACL) sets its mode, as for any new file.
//
// While it has a name it is recorded for the signal handlers, and a second AtomicFile that
// would need a name meanwhile fails with EBUSY's text. It bears the tool's mark (kTemporaryMark)
// under that name, and its writer holds an exclusive flock on it from before anyone else could
// know it until it is in place, so that another run does not take it for a leftover
// (platform/linux/LeftoverFiles.cpp). A file given up is closed, and so unlocked, just before
// its name is removed: a run that removes it meanwhile does what the writer was about to.
//
// A folder that cannot take the temporary file is refused with EInOutError, unless it refuses
// only for want of permission (EACCES, EPERM, EROFS) and the file itself may be written: then
// the file is rewritten in place (platform/linux/InPlaceRewrite.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileReplacement.h"
#include "platform/InterruptCleanup.h"
#include "platform/TemporaryName.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/InPlaceCalls.h"
#include "platform/linux/ReplacementParts.h"
#include "platform/linux/SignalsHeld.h"

namespace dbrefresh {

namespace {

// Name clashes with a random 12-character suffix only happen on purpose; stop trying soon.
constexpr int kMostNameAttempts = 100;

// A hidden name beside the target that nobody can guess. Nothing, with errno set, when the
// system has no random bytes to give.
std::optional<std::string> RandomHiddenName(const std::string& target_name) {
  unsigned char random_bytes[kRandomSuffixLength];
  const ssize_t received = ::getrandom(random_bytes, sizeof random_bytes, 0);
  if (received != static_cast<ssize_t>(sizeof random_bytes)) {
    if (received >= 0) errno = EAGAIN;
    return std::nullopt;
  }
  return HiddenName<char>(target_name, kLongestName, random_bytes);
}

// Takes the writer's lock on `file`, just made as `name` in `folder`. False when another run
// has taken the file for a leftover meanwhile (it holds the lock or has removed the name).
bool TakeWritersLock(int folder, const char* name, int file) {
  if (::flock(file, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat by_name {};
  struct stat by_descriptor {};
  return ::fstatat(folder, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file, &by_descriptor) == 0 && SameFile(by_name, by_descriptor);
}

// Marks `file` as the tool's temporary file under `name`; where the file system refuses, the
// file simply has no mark.
void MarkTemporaryFile(int file, const std::string& name) {
  static_cast<void>(::fsetxattr(file, kTemporaryMark, name.data(), name.size(), 0));
}

// An anonymous file in `folder`; none where the kernel or the file system cannot make one, or
// where it could not be given a name later.
FileDescriptor OpenAnonymousFile(int folder) {
  FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.IsOpen()) return file;
  // Naming it may have to go through /proc (see LinkDescriptor): make sure that works.
  struct stat by_descriptor {};
  struct stat through_proc {};
  if (::fstat(file.Get(), &by_descriptor) != 0 ||
      ::stat(DescriptorPath(file.Get()).c_str(), &through_proc) != 0 ||
      !SameFile(by_descriptor, through_proc)) {
    return FileDescriptor();
  }
  return file;
}

// Gives the anonymous file `file` the name `name` in `folder`. False, with errno set, if it
// cannot.
bool LinkDescriptor(int file, int folder, const char* name) {
  if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without CAP_DAC_READ_SEARCH the kernel may refuse the empty path; the descriptor's entry
  // in /proc names the same file and needs no privilege.
  return ::linkat(AT_FDCWD, DescriptorPath(file).c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Makes a named temporary file beside `target_name` in `folder`, marked and locked, into
// `open`. Returns 0, or the errno of the failure.
int CreateNamedFile(int folder, const std::string& target_name, TemporaryFile::Open& open) {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> temporary_name = RandomHiddenName(target_name);
    if (!temporary_name) return errno;
    const SignalsHeld held;
    if (!RecordTemporaryFile(folder, temporary_name->c_str())) return EBUSY;
    FileDescriptor file(
        ::openat(folder, temporary_name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int error = file.IsOpen() ? EEXIST : errno;
    if (file.IsOpen() && TakeWritersLock(folder, temporary_name->c_str(), file.Get())) {
      MarkTemporaryFile(file.Get(), *temporary_name);
      open.entry = TemporaryEntry(folder, std::move(*temporary_name));
      open.file = WrittenFile(std::move(file));
      return 0;
    }
    ForgetTemporaryFile();
    if (error != EEXIST || attempt == kMostNameAttempts) return error;
  }
}

// Gives the anonymous file of `open` a hidden name beside `target_name` in `folder`; raises
// FailWrite().
void NameAnonymousFile(int folder, const std::string& target_name, TemporaryFile::Open& open) {
  const int file = open.file.Get();
  // Nobody else can reach the file yet: the lock is its writer's before it has a name.
  static_cast<void>(::flock(file, LOCK_EX | LOCK_NB));
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> temporary_name = RandomHiddenName(target_name);
    if (!temporary_name) FailWrite();
    const SignalsHeld held;
    if (!RecordTemporaryFile(folder, temporary_name->c_str())) FailWrite();
    MarkTemporaryFile(file, *temporary_name);
    if (LinkDescriptor(file, folder, temporary_name->c_str())) {
      open.entry = TemporaryEntry(folder, std::move(*temporary_name));
      return;
    }
    const int error = errno;
    ForgetTemporaryFile();
    if (error != EEXIST || attempt == kMostNameAttempts) FailWrite();
  }
}

}  // namespace

TemporaryEntry::TemporaryEntry(int folder, std::string name) noexcept
    : folder_(folder), name_(std::move(name)) {}

TemporaryEntry::TemporaryEntry(TemporaryEntry&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), name_(std::move(other.name_)) {}

TemporaryEntry& TemporaryEntry::operator=(TemporaryEntry&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

TemporaryEntry::~TemporaryEntry() { Remove(); }

bool TemporaryEntry::RenameOver(const std::string& target) noexcept {
  const SignalsHeld held;
  if (InPlaceRewriteCalls().renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
    return false;
  }
  ForgetTemporaryFile();
  folder_ = -1;
  return true;
}

void TemporaryEntry::Remove() noexcept {
  if (folder_ < 0) return;
  const SignalsHeld held;
  ::unlinkat(std::exchange(folder_, -1), name_.c_str(), 0);
  ForgetTemporaryFile();
}

// Whether a folder's refusal of a new file, with `refused`, leaves the file in it to be written
// in place: a user may write a file in a folder that is not theirs, and a file mounted on its
// own may be writable where its folder's file system is read-only. Other failures (a full
// disk, no names left) would meet the rewrite too.
bool RefusedByTheFolder(int refused) noexcept {
  return refused == EACCES || refused == EPERM || refused == EROFS;
}

std::unique_ptr<TemporaryFile> TemporaryFile::Make(Destination& destination, AtomicFile::Form form,
                                                   int& refused) {
  Destination::Found& found = destination.found();
  auto open = std::make_unique<Open>();
  if (form == AtomicFile::Form::kAnonymousWherePossible) {
    open->file = WrittenFile(OpenAnonymousFile(found.folder.Get()));
    open->anonymous = open->file.IsOpen();
  }
  if (!open->anonymous) {
    refused = CreateNamedFile(found.folder.Get(), found.name, *open);
    if (refused != 0) return nullptr;
  }
  return std::make_unique<TemporaryFile>(std::move(open));
}

TemporaryFile::TemporaryFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}

TemporaryFile::~TemporaryFile() = default;

void TemporaryFile::Write(std::string_view bytes) { open_->file.Write(bytes); }

void TemporaryFile::Flush() {
  if (::fsync(open_->file.Get()) != 0) FailWrite();
}

void TemporaryFile::RenameOver(Destination& destination) {
  Destination::Found& found = destination.found();
  {
    // One hold from the name to the rename: a signal that comes between them takes effect
    // with the file in place, not with it named beside the data file.
    const SignalsHeld held;
    if (open_->anonymous) NameAnonymousFile(found.folder.Get(), found.name, *open_);
    // Still open, and so still locked: until the file is in place another run must not take
    // it for a leftover. A failed close after that is reported all the same (Close()).
    if (!open_->entry.RenameOver(found.name)) FailWrite();
  }
  // The data file keeps no mark; one that stays (a run killed just now) names another name.
  static_cast<void>(::fremovexattr(open_->file.Get(), kTemporaryMark));
}

void TemporaryFile::Close() {
  if (open_->file.Close() != 0) FailWrite();
}

}  // namespace dbrefresh
