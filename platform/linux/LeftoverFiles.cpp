// Linux: what killed runs left of their temporary files. A named temporary file is a leftover
// of a run killed before it could remove it only when the tool can tell that it made it: a
// name HiddenName() gives (platform/TemporaryName.h), and the mark (kTemporaryMark), an
// extended attribute that the tool alone sets, on the file it makes, to the name it is made
// under (a copy under another name keeps the attribute but not the name). Where the file system
// takes no such attribute the file has no mark and is never taken for a leftover. The file must
// also be a regular file with one link, owned by the user running, and the target of no
// symbolic link beside the data file or beside itself; anything else in the folder stays.
//
// A leftover is told from the file of a run still at work by its lock: the writer holds an
// exclusive flock on its file from before anyone else could know it (a file made anonymous is
// locked before it is named) until the file is renamed, or closed just before its name is
// removed, and the kernel drops the lock with the process (platform/linux/TemporaryFile.cpp).
// Another run removes only a file whose lock it can share; it takes that lock before it looks
// at the name again and removes it, so that a writer that made its file but had not locked it
// yet finds, once it holds the lock, the name gone or taken, and tries another (see
// TakeWritersLock in platform/linux/TemporaryFile.cpp). Where a file system takes no locks, neither
// side gets one, and nothing is removed. So what a killed run left (its lock gone with it) is told
// from the file of a run still at work and from anyone else's file: the former is removed, for the
// same file name in the same folder, and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileReplacement.h"
#include "platform/TemporaryName.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/ReplacementParts.h"

namespace dbrefresh {

namespace {

// A folder is looked through for leftovers up to this many entries, however fast it grows.
constexpr long kMostEntriesLookedAt = 1L << 20;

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

}  // namespace

// Looks in the folder of the file's final target, which the data file's path leads to from the
// data file's folder. Whatever stands in the way (a folder that cannot be read or written)
// leaves the leftovers.
void RemoveLeftovers(Destination& destination) {
  Destination::Found& found = destination.found();
  const int folder = found.folder.Get();
  const std::string_view target_name = found.name;
  LinkTargets link_targets({found.data_folder.Get(), folder});
  ForEachEntry(folder, [&](const char* name, unsigned char /*type*/) {
    if (IsHiddenNameOf<char>(name, target_name, kLongestName)) {
      RemoveIfLeftOver(folder, name, link_targets);
    }
  });
  found.data_folder.Close();
}

}  // namespace dbrefresh
