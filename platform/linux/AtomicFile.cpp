// Linux: the temporary file goes in the folder of the file's final target when the path is a
// symbolic link (the link itself stays), and is flushed with fsync.
//
// Where the file system allows, the temporary file is anonymous (O_TMPFILE): it has no name
// until Commit() links it under a hidden random name just before the rename. Otherwise it has
// such a name from the start. While it has a name it is recorded for the signal handlers, and
// a second AtomicFile that would need a name meanwhile fails with EBUSY's text. It bears a mark
// that tells it for the tool's temporary file, and its writer holds a lock on it until it is in
// place, so that what a killed run left (its lock gone with it) can be told from the file of a
// run still at work and from anyone else's file: the constructor removes the former, for the
// same file name in the same folder, and nothing else (see RemoveLeftovers).
//
// A new file gets mode 0666 less the umask (or what the folder's default ACL gives). A
// replaced file keeps its owner, group, mode and POSIX access ACL; other extended attributes
// are not carried over. Where they cannot be carried over (the process may not give the new
// file the old owner or group, or cannot set the mode or ACL), where the folder refuses the
// temporary file but the file itself may be written, or the file has more than one hard link,
// the file is rewritten in place instead, so that it stays the same file for its other names
// and users. Write() then appends to a spool, an anonymous file (O_TMPFILE) in the file's
// folder or, where that cannot be made (a folder the process may not write, a file system
// without O_TMPFILE), in $TMPDIR (else /tmp); there, without O_TMPFILE, it is made with a name
// and unlinked at once (Form::kNamed makes it so from the start). Only Commit() changes the
// file: it copies the spool over it, cuts it to the new size and flushes it, with interrupts
// held back, and after a failure puts the old content back (see RewriteInPlace). So the file
// is the old one or the new one after any failure; only a kill -9 or a power cut inside the
// copy can leave it cut. The choice is made in the constructor, before anything of the file is
// changed.
//
// Refused with EInOutError: an existing file that is not a regular file, has no write bit in
// its mode (which stops root too) or may not be written by this process; a folder that cannot
// take the temporary file, unless it refuses only for want of permission (EACCES, EPERM,
// EROFS) and the file itself may be written; for an in-place rewrite, a file this process may
// not read, or no spool can be made (with the error of the last attempt).
#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "platform/FilePath.h"
#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/FileLink.h"
#include "platform/linux/InPlaceCalls.h"
#include "platform/linux/SignalsHeld.h"

namespace dbrefresh {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMostLinksFollowed = 40;
// Name clashes with a random 12-character suffix only happen on purpose; stop trying soon.
constexpr int kMostNameAttempts = 100;
constexpr std::size_t kRandomSuffixLength = 12;
// A folder is looked through for leftovers up to this many entries, however fast it grows.
constexpr long kMostEntriesLookedAt = 1L << 20;
constexpr char kAccessAcl[] = "system.posix_acl_access";
// An in-place rewrite copies in pieces of these sizes, so that a call returns now and then
// and, where the kernel cannot copy, memory stays bounded whatever the size of the content.
constexpr off_t kMostCopiedAtOnce = off_t{1} << 30;
constexpr std::size_t kCopyBlockSize = std::size_t{1} << 16;
// A call interrupted this many times in a row gives up.
constexpr int kMostInterruptedCalls = 100;
// Written content is handed to the disk in steps of this size while more is being written, so
// that the flush in Commit() finds little left to do.
constexpr off_t kWritebackStep = off_t{8} << 20;

[[noreturn]] void RefuseCreation(const std::string& path, int error) {
  throw EInOutError("ファイル \"" + AbsoluteFilePath(path) + "\" を作成できません。" +
                    SystemErrorText(error));
}

[[noreturn]] void FailWrite() { throw EWriteError("ストリームへの書き込みエラー"); }

// The path by which the kernel reaches the file of an open descriptor, whatever its name now
// (and even when it has none).
std::string DescriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The refusals that an existing, non-link destination (open as `existing`) can meet, each
// with the errno that says why. The mode test matters for root, whom the kernel lets write
// anything.
void CheckReplaceable(const std::string& path, int existing, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) RefuseCreation(path, EISDIR);
  if (!S_ISREG(status.st_mode)) RefuseCreation(path, ENOTSUP);
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) RefuseCreation(path, EACCES);
  if (::faccessat(AT_FDCWD, DescriptorPath(existing).c_str(), W_OK, 0) != 0) {
    RefuseCreation(path, errno);
  }
}

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// What a hidden name keeps of the target's name, so that it is no longer than a name may be.
std::string_view KeptName(std::string_view target_name) {
  return target_name.substr(0, NAME_MAX - 2 - kRandomSuffixLength);
}

// A hidden name beside the target that nobody can guess: "." + its name + "." + 12 random
// letters and digits. Nothing, with errno set, when the system has no random bytes to give.
std::optional<std::string> RandomHiddenName(const std::string& target_name) {
  unsigned char random_bytes[kRandomSuffixLength];
  const ssize_t received = ::getrandom(random_bytes, sizeof random_bytes, 0);
  if (received != static_cast<ssize_t>(sizeof random_bytes)) {
    if (received >= 0) errno = EAGAIN;
    return std::nullopt;
  }
  const std::string_view kept_name = KeptName(target_name);
  std::string name;
  name.reserve(kept_name.size() + 2 + kRandomSuffixLength);
  name.append(".").append(kept_name).append(".");
  for (const unsigned char random_byte : random_bytes) {
    name += kNameAlphabet[random_byte % kNameAlphabet.size()];
  }
  return name;
}

// Whether `name` is one that RandomHiddenName() gives for `target_name`.
bool IsHiddenNameOf(std::string_view name, std::string_view target_name) {
  const std::string_view kept_name = KeptName(target_name);
  if (name.size() != kept_name.size() + 2 + kRandomSuffixLength || name.front() != '.' ||
      name.substr(1, kept_name.size()) != kept_name || name[kept_name.size() + 1] != '.') {
    return false;
  }
  return name.substr(kept_name.size() + 2).find_first_not_of(kNameAlphabet) ==
         std::string_view::npos;
}

// A named temporary file is a leftover of a run killed before it could remove it only when the
// tool can tell that it made it: a name RandomHiddenName() gives, and the mark, an extended
// attribute that the tool alone sets, on the file it makes, to the name it is made under (a
// copy under another name keeps the attribute but not the name). Where the file system takes
// no such attribute the file has no mark and is never taken for a leftover. The file must also
// be a regular file with one link, owned by the user running, and the target of no symbolic
// link beside the data file or beside itself; anything else in the folder stays.
//
// A leftover is told from the file of a run still at work by its lock: the writer holds an
// exclusive flock on its file from before anyone else could know it (a file made anonymous is
// locked before it is named) until the file is renamed or removed, and the kernel drops the
// lock with the process. Another run removes only a file whose lock it can share; it takes
// that lock before it looks at the name again and removes it, so that a writer that made its
// file but had not locked it yet finds, once it holds the lock, the name gone or taken, and
// tries another (see TakeWritersLock). Where a file system takes no locks, neither side gets
// one, and nothing is removed.
constexpr char kTemporaryMark[] = "user.dbrefresh.temporary";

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

bool IsMarkedAs(int file, std::string_view name) {
  char value[NAME_MAX + 1];
  const ssize_t size = ::fgetxattr(file, kTemporaryMark, value, sizeof value);
  return size >= 0 && std::string_view(value, static_cast<std::size_t>(size)) == name;
}

// Calls `visit` with the name and type of each entry of `folder`, up to kMostEntriesLookedAt
// of them; none where the folder cannot be read.
template <typename Visit>
void ForEachEntry(int folder, Visit visit) {
  FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.IsOpen()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed.Get()), ::closedir);
  if (!entries) return;
  listed.Release();
  for (long looked_at = 0; looked_at < kMostEntriesLookedAt; ++looked_at) {
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) return;
    visit(entry->d_name, entry->d_type);
  }
}

// The files that the symbolic links in some folders end at, looked for only once asked about.
class LinkTargets {
 public:
  explicit LinkTargets(std::vector<int> folders) : folders_(std::move(folders)) {}

  bool Contains(const struct stat& file) {
    if (!listed_) List();
    return std::any_of(targets_.begin(), targets_.end(),
                       [&](const struct stat& target) { return SameFile(target, file); });
  }

 private:
  void List() {
    listed_ = true;
    for (const int folder : folders_) {
      ForEachEntry(folder, [&](const char* name, unsigned char type) {
        struct stat status {};
        if (type != DT_LNK && type != DT_UNKNOWN) return;
        if (type == DT_UNKNOWN && (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                                   !S_ISLNK(status.st_mode))) {
          return;
        }
        if (::fstatat(folder, name, &status, 0) == 0) targets_.push_back(status);
      });
    }
  }

  std::vector<int> folders_;
  bool listed_ = false;
  std::vector<struct stat> targets_;
};

// Whether `status` is of a file that could be a leftover of this user's.
bool LooksLeftOver(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// Removes `name` in `folder` if it is a leftover that no writer holds.
void RemoveIfLeftOver(int folder, const char* name, LinkTargets& link_targets) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !LooksLeftOver(status)) {
    return;
  }
  const FileDescriptor file(
      ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!file.IsOpen() || ::fstat(file.Get(), &opened) != 0 || !SameFile(opened, status) ||
      !LooksLeftOver(opened) || !IsMarkedAs(file.Get(), name) || link_targets.Contains(opened) ||
      ::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
    return;
  }
  struct stat by_name {};
  if (::fstatat(folder, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(by_name, opened)) {
    ::unlinkat(folder, name, 0);
  }
}

// Removes what killed runs left of their temporary files for `target_name` in `folder`, which
// the data file's path leads to from `data_folder`. Whatever stands in the way (a folder that
// cannot be read or written) leaves them.
void RemoveLeftovers(int folder, std::string_view target_name, int data_folder) {
  LinkTargets link_targets({data_folder, folder});
  ForEachEntry(folder, [&](const char* name, unsigned char /*type*/) {
    if (IsHiddenNameOf(name, target_name)) RemoveIfLeftOver(folder, name, link_targets);
  });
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

// The folder for files that are not to stay: $TMPDIR, else /tmp.
std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Whether copy_file_range failed with `error` because it cannot copy between these two files
// (no such call, two file systems it cannot span, files it does not handle) rather than
// because the copy itself failed.
bool CopyUnavailable(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

// Copies `length` bytes at `from_offset` in `from` to `to_offset` in `to`: with
// copy_file_range where it can copy between the two, else by reading and writing. Returns 0,
// or the errno of the failure.
int CopyBytes(int from, off_t from_offset, int to, off_t to_offset, off_t length) {
  const InPlaceCalls& calls = InPlaceRewriteCalls();
  if (::lseek(from, from_offset, SEEK_SET) != from_offset ||
      ::lseek(to, to_offset, SEEK_SET) != to_offset) {
    return errno;
  }
  // Both offsets move with the copy, so that reading and writing can take over at any point.
  for (int interrupted = 0; length > 0;) {
    const ssize_t copied =
        calls.copy_file_range(from, nullptr, to, nullptr,
                              static_cast<std::size_t>(std::min(length, kMostCopiedAtOnce)), 0);
    if (copied > 0) {
      length -= copied;
      interrupted = 0;
    } else if (copied == 0 || CopyUnavailable(errno)) {
      break;  // a call that copies nothing, as some file systems answer, or none at all
    } else if (errno != EINTR || ++interrupted == kMostInterruptedCalls) {
      return errno;
    }
  }
  std::vector<char> block(length > 0 ? kCopyBlockSize : 0);
  for (int interrupted = 0; length > 0;) {
    const ssize_t got = ::read(from, block.data(),
                               static_cast<std::size_t>(std::min(length, off_t{kCopyBlockSize})));
    if (got < 0 && errno == EINTR && ++interrupted < kMostInterruptedCalls) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // shorter than it was
    const int error =
        WriteAll(to, std::string_view(block.data(), static_cast<std::size_t>(got)), calls.write);
    if (error != 0) return error;
    length -= got;
    interrupted = 0;
  }
  return 0;
}

// Reserves room on the disk for the first `size` bytes of `file`, so that a copy of that size
// into it cannot run out of room part way. Returns 0, or the errno of the failure. A file
// system that cannot reserve (EOPNOTSUPP) is done without: the copy overwrites the old blocks,
// which stay the file's own, so the old content always has room to go back (see
// RewriteInPlace); only the part beyond them can find the disk full.
int Reserve(int file, off_t size) {
  if (size == 0) return 0;  // fallocate takes no empty range
  for (int interrupted = 0;;) {
    if (InPlaceRewriteCalls().fallocate(file, 0, 0, size) == 0) return 0;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    if (errno != EINTR || ++interrupted == kMostInterruptedCalls) return errno;
  }
}

// Whether a folder's refusal of a new file, with `error`, leaves the file in it to be written
// in place: a user may write a file in a folder that is not theirs, and a file mounted on its
// own may be writable where its folder's file system is read-only. Other failures (a full
// disk, no names left) would meet the rewrite too.
bool RefusedByTheFolder(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Gives the anonymous file `file` the name `name` in `folder`. False, with errno set, if it
// cannot.
bool LinkDescriptor(int file, int folder, const char* name) {
  if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without CAP_DAC_READ_SEARCH the kernel may refuse the empty path; the descriptor's entry
  // in /proc names the same file and needs no privilege.
  return ::linkat(AT_FDCWD, DescriptorPath(file).c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives `file` the owner, group, mode and access ACL of `existing` (as `status` found it);
// false when any of them cannot be given.
bool CarryIdentity(int existing, const struct stat& status, int file) {
  struct stat current {};
  if (::fstat(file, &current) != 0) return false;
  // Before the mode, since a change of owner clears the set-user-ID and set-group-ID bits.
  if ((current.st_uid != status.st_uid || current.st_gid != status.st_gid) &&
      ::fchown(file, status.st_uid, status.st_gid) != 0) {
    return false;
  }
  if (::fchmod(file, status.st_mode & 07777) != 0) return false;

  // After the mode, which would otherwise rewrite the ACL's mask. A file without one must not
  // keep what the folder's default ACL gave the new file.
  const std::string existing_path = DescriptorPath(existing);
  const ssize_t size = ::getxattr(existing_path.c_str(), kAccessAcl, nullptr, 0);
  if (size >= 0) {
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t copied = ::getxattr(existing_path.c_str(), kAccessAcl, acl.data(), acl.size());
    if (copied != size || ::fsetxattr(file, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      return false;
    }
  } else if (errno == ENODATA || errno == ENOTSUP) {
    if (::fremovexattr(file, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return false;
    }
  } else {
    return false;
  }

  // The kernel drops a set-group-ID bit quietly for a group the process is not in.
  if (::fstat(file, &current) != 0) return false;
  return current.st_uid == status.st_uid && current.st_gid == status.st_gid &&
         (current.st_mode & 07777) == (status.st_mode & 07777);
}

}  // namespace

InPlaceCalls& InPlaceRewriteCalls() noexcept {
  static InPlaceCalls calls{::copy_file_range, ::write, ::fallocate, ::fsync, ::renameat};
  return calls;
}

class AtomicFile::Impl {
 public:
  using Form = AtomicFile::Form;
  Impl(const std::string& path, Form form);
  void Write(std::string_view bytes);
  void Commit();

 private:
  enum class Method { kAnonymous, kNamed, kInPlace };

  // The temporary file's name in its folder, recorded for the interrupt handlers; removes the
  // file and the record unless renamed.
  class TemporaryEntry {
   public:
    TemporaryEntry() noexcept = default;
    // Takes over `name`, which RecordTemporaryFile() holds already.
    TemporaryEntry(int folder, std::string name) noexcept;
    TemporaryEntry(TemporaryEntry&& other) noexcept;
    TemporaryEntry& operator=(TemporaryEntry&& other) noexcept;
    ~TemporaryEntry();
    // Renames the file to `target` in the same folder; false, with errno set, on failure.
    bool RenameOver(const std::string& target) noexcept;
    void Remove() noexcept;

   private:
    int folder_ = -1;
    std::string name_;
  };

  // Return 0, or the errno of the failure.
  int CreateTemporaryFile(Form form);
  int CreateNamedFile();
  void NameAnonymousFile();
  void DiscardTemporaryFile() noexcept;
  void OpenInPlace(const std::string& path, const struct stat& checked, Form form);
  void CreateSpool(const std::string& path, Form form);
  void RewriteInPlace();

  // Declared in this order so that they go in reverse: the file is closed, then its name
  // removed, then the folder closed.
  FileDescriptor folder_;
  std::string target_name_;
  Method method_ = Method::kNamed;
  // The file itself, open for writing, when it is to be rewritten in place.
  FileDescriptor in_place_;
  TemporaryEntry temporary_;
  // What Write() appends to: the temporary file, or for an in-place rewrite the spool, an
  // anonymous file that holds the new content until Commit() copies it into the file.
  FileDescriptor file_;
  off_t written_ = 0;       // bytes written to file_
  off_t written_back_ = 0;  // bytes of it whose writing to disk has been started
};

AtomicFile::Impl::TemporaryEntry::TemporaryEntry(int folder, std::string name) noexcept
    : folder_(folder), name_(std::move(name)) {}

AtomicFile::Impl::TemporaryEntry::TemporaryEntry(TemporaryEntry&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), name_(std::move(other.name_)) {}

AtomicFile::Impl::TemporaryEntry& AtomicFile::Impl::TemporaryEntry::operator=(
    TemporaryEntry&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

AtomicFile::Impl::TemporaryEntry::~TemporaryEntry() { Remove(); }

bool AtomicFile::Impl::TemporaryEntry::RenameOver(const std::string& target) noexcept {
  const SignalsHeld held;
  if (InPlaceRewriteCalls().renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
    return false;
  }
  ForgetTemporaryFile();
  folder_ = -1;
  return true;
}

void AtomicFile::Impl::TemporaryEntry::Remove() noexcept {
  if (folder_ < 0) return;
  const SignalsHeld held;
  ::unlinkat(std::exchange(folder_, -1), name_.c_str(), 0);
  ForgetTemporaryFile();
}

AtomicFile::Impl::Impl(const std::string& path, Form form) {
  FilePathParts parts = SplitFilePath(path);
  folder_ = FileDescriptor(::open(parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.IsOpen()) RefuseCreation(path, errno);
  // Where the data file's own symbolic links are.
  const FileDescriptor data_folder(::fcntl(folder_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!data_folder.IsOpen()) RefuseCreation(path, errno);

  // Follow symbolic links to the file they end at, so that the link itself stays. The file
  // found is held open from here on, so that every test concerns that same file.
  std::string name = std::move(parts.name);
  FileDescriptor existing;
  struct stat status {};
  for (int links_followed = 0;; ++links_followed) {
    if (name.empty()) RefuseCreation(path, EISDIR);  // the path names a folder
    FileDescriptor entry(::openat(folder_.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.IsOpen()) {
      if (errno != ENOENT) RefuseCreation(path, errno);
      break;  // a new file
    }
    if (::fstat(entry.Get(), &status) != 0) RefuseCreation(path, errno);
    if (!S_ISLNK(status.st_mode)) {
      CheckReplaceable(path, entry.Get(), status);
      existing = std::move(entry);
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
  RemoveLeftovers(folder_.Get(), target_name_, data_folder.Get());

  // A new name for a file with other names would part it from them.
  if (existing.IsOpen() && status.st_nlink > 1) {
    OpenInPlace(path, status, form);
    return;
  }
  if (const int error = CreateTemporaryFile(form); error != 0) {
    if (!existing.IsOpen() || !RefusedByTheFolder(error)) RefuseCreation(path, error);
    OpenInPlace(path, status, form);
    return;
  }
  if (existing.IsOpen() && !CarryIdentity(existing.Get(), status, file_.Get())) {
    DiscardTemporaryFile();
    OpenInPlace(path, status, form);
  }
}

// A new file is created with 0666 so that the umask (or the folder's default ACL) sets its
// mode, as for any new file.
int AtomicFile::Impl::CreateTemporaryFile(Form form) {
  if (form == Form::kAnonymousWherePossible) {
    file_ = OpenAnonymousFile(folder_.Get());
    if (file_.IsOpen()) {
      method_ = Method::kAnonymous;
      return 0;
    }
  }
  method_ = Method::kNamed;
  return CreateNamedFile();
}

int AtomicFile::Impl::CreateNamedFile() {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> temporary_name = RandomHiddenName(target_name_);
    if (!temporary_name) return errno;
    const SignalsHeld held;
    if (!RecordTemporaryFile(folder_.Get(), temporary_name->c_str())) return EBUSY;
    FileDescriptor file(::openat(folder_.Get(), temporary_name->c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int error = file.IsOpen() ? EEXIST : errno;
    if (file.IsOpen() && TakeWritersLock(folder_.Get(), temporary_name->c_str(), file.Get())) {
      MarkTemporaryFile(file.Get(), *temporary_name);
      temporary_ = TemporaryEntry(folder_.Get(), std::move(*temporary_name));
      file_ = std::move(file);
      return 0;
    }
    ForgetTemporaryFile();
    if (error != EEXIST || attempt == kMostNameAttempts) return error;
  }
}

void AtomicFile::Impl::NameAnonymousFile() {
  // Nobody else can reach the file yet: the lock is its writer's before it has a name.
  static_cast<void>(::flock(file_.Get(), LOCK_EX | LOCK_NB));
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> temporary_name = RandomHiddenName(target_name_);
    if (!temporary_name) FailWrite();
    const SignalsHeld held;
    if (!RecordTemporaryFile(folder_.Get(), temporary_name->c_str())) FailWrite();
    MarkTemporaryFile(file_.Get(), *temporary_name);
    if (LinkDescriptor(file_.Get(), folder_.Get(), temporary_name->c_str())) {
      temporary_ = TemporaryEntry(folder_.Get(), std::move(*temporary_name));
      return;
    }
    const int error = errno;
    ForgetTemporaryFile();
    if (error != EEXIST || attempt == kMostNameAttempts) FailWrite();
  }
}

void AtomicFile::Impl::DiscardTemporaryFile() noexcept {
  file_.Close();
  temporary_.Remove();
}

void AtomicFile::Impl::OpenInPlace(const std::string& path, const struct stat& checked, Form form) {
  // O_NONBLOCK so that a named pipe put in the file's place cannot stall the open. Read too:
  // the old content is put aside before the file is changed, so a file that may be written but
  // not read is refused.
  FileDescriptor file(
      ::openat(folder_.Get(), target_name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsOpen()) RefuseCreation(path, errno);
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) RefuseCreation(path, errno);
  // A file put in its place since the checks is not the one that passed them.
  if (!SameFile(opened, checked)) RefuseCreation(path, EAGAIN);
  in_place_ = std::move(file);
  CreateSpool(path, form);
  method_ = Method::kInPlace;
}

// The spool is anonymous from the start, so that nothing of it can outlive this object. It
// goes beside the file where it can: the same file system takes the file's content later and
// copies within itself most cheaply. The folder may well refuse it, since a user may write a
// file with a name in a folder that is not theirs: then the temporary folder takes it.
void AtomicFile::Impl::CreateSpool(const std::string& path, Form form) {
  // O_EXCL: an anonymous file that can never be given a name.
  constexpr int kAnonymous = O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC;
  const std::string temporary_folder = TemporaryFolder();
  if (form == Form::kAnonymousWherePossible) {
    file_ = FileDescriptor(::openat(folder_.Get(), ".", kAnonymous, 0600));
    if (file_.IsOpen()) return;
    file_ = FileDescriptor(::open(temporary_folder.c_str(), kAnonymous, 0600));
    if (file_.IsOpen()) return;
  }
  // Without O_TMPFILE: a name only until it is removed, with the signals that end the process
  // held back meanwhile so that the name cannot outlive it.
  std::string name = temporary_folder + "/dbrefresh-XXXXXX";
  const SignalsHeld held;
  FileDescriptor spool(::mkostemp(name.data(), O_CLOEXEC));
  if (!spool.IsOpen()) RefuseCreation(path, errno);
  if (::unlink(name.c_str()) != 0) RefuseCreation(path, errno);
  file_ = std::move(spool);
}

// Only here is the file changed. Its old content is first put aside after the new content in
// the spool, and the new size reserved. The new content then goes over the old, rather than
// into an emptied file, so that the old blocks stay the file's own: when the copy or the flush
// fails, the old content goes back into them and the file back to its old size before the
// failure is reported. Interrupts wait meanwhile, so only a kill -9 or a power cut inside the
// copy can leave the file part new, part old.
void AtomicFile::Impl::RewriteInPlace() {
  struct stat spool {};
  struct stat old {};
  if (::fstat(file_.Get(), &spool) != 0 || ::fstat(in_place_.Get(), &old) != 0) FailWrite();
  const off_t new_size = spool.st_size;
  const off_t old_size = old.st_size;
  if (CopyBytes(in_place_.Get(), 0, file_.Get(), new_size, old_size) != 0) FailWrite();

  const SignalsHeld held;
  const int file = in_place_.Get();
  if (Reserve(file, new_size) == 0 && CopyBytes(file_.Get(), 0, file, 0, new_size) == 0 &&
      ::ftruncate(file, new_size) == 0 && InPlaceRewriteCalls().fsync(file) == 0) {
    return;
  }
  // Nothing more can be done where these fail too.
  CopyBytes(file_.Get(), new_size, file, 0, old_size);
  ::ftruncate(file, old_size);
  InPlaceRewriteCalls().fsync(file);
  FailWrite();
}

void AtomicFile::Impl::Write(std::string_view bytes) {
  if (WriteAll(file_.Get(), bytes) != 0) FailWrite();
  written_ += static_cast<off_t>(bytes.size());
  if (written_ - written_back_ >= kWritebackStep) {
    // Starts the writing without waiting for it; a failure shows again in the flush.
    ::sync_file_range(file_.Get(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
}

void AtomicFile::Impl::Commit() {
  if (method_ == Method::kInPlace) {
    RewriteInPlace();
    file_.Close();  // the spool
    if (in_place_.Close() != 0) FailWrite();
    return;
  }
  if (::fsync(file_.Get()) != 0) FailWrite();
  {
    // One hold from the name to the rename: a signal that comes between them takes effect
    // with the file in place, not with it named beside the data file.
    const SignalsHeld held;
    if (method_ == Method::kAnonymous) NameAnonymousFile();
    // Still open, and so still locked: until the file is in place another run must not take
    // it for a leftover. A failed close after that is reported all the same.
    if (!temporary_.RenameOver(target_name_)) FailWrite();
  }
  // The data file keeps no mark; one that stays (a run killed just now) names another name.
  static_cast<void>(::fremovexattr(file_.Get(), kTemporaryMark));
  if (file_.Close() != 0) FailWrite();
}

AtomicFile::AtomicFile(const std::string& path, Form form)
    : impl_(std::make_unique<Impl>(path, form)) {}

AtomicFile::~AtomicFile() = default;

void AtomicFile::Write(std::string_view bytes) { impl_->Write(bytes); }

void AtomicFile::Commit() { impl_->Commit(); }

}  // namespace dbrefresh
