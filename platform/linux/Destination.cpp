// Linux: the file to replace. A path that is a symbolic link leads, link by link, to the file
// it ends at: that file is replaced and the temporary file goes in its folder (the link itself
// stays). The file found is held open, so that every test concerns that same file.
//
// Refused with EInOutError: an existing file that is not a regular file, has no write bit in
// its mode (which stops root too) or may not be written by this process; a folder that cannot
// be opened, a link that cannot be read, more links than the kernel follows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/FilePath.h"
#include "platform/FileReplacement.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/FileLink.h"
#include "platform/linux/ReplacementParts.h"

namespace dbrefresh {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMostLinksFollowed = 40;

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

}  // namespace

Destination::Destination(const std::string& path) : path_(path), found_(std::make_unique<Found>()) {
  Found& found = *found_;
  FilePathParts parts = SplitFilePath(path);
  found.folder = FileDescriptor(::open(parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!found.folder.IsOpen()) RefuseCreation(path, errno);
  found.data_folder = FileDescriptor(::fcntl(found.folder.Get(), F_DUPFD_CLOEXEC, 0));
  if (!found.data_folder.IsOpen()) RefuseCreation(path, errno);

  std::string name = std::move(parts.name);
  for (int links_followed = 0;; ++links_followed) {
    if (name.empty()) RefuseCreation(path, EISDIR);  // the path names a folder
    FileDescriptor entry(
        ::openat(found.folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.IsOpen()) {
      if (errno != ENOENT) RefuseCreation(path, errno);
      break;  // a new file
    }
    if (::fstat(entry.Get(), &found.status) != 0) RefuseCreation(path, errno);
    if (!S_ISLNK(found.status.st_mode)) {
      CheckReplaceable(path, entry.Get(), found.status);
      found.existing = std::move(entry);
      break;
    }
    if (links_followed == kMostLinksFollowed) RefuseCreation(path, ELOOP);
    const std::optional<std::string> link_target = ReadFileLink(found.folder.Get(), name.c_str());
    if (!link_target) RefuseCreation(path, errno);
    parts = SplitFilePath(*link_target);
    // A relative target counts from the link's folder, an absolute one from the root.
    FileDescriptor target_folder(
        ::openat(found.folder.Get(), parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target_folder.IsOpen()) RefuseCreation(path, errno);
    found.folder = std::move(target_folder);
    name = std::move(parts.name);
  }
  found.name = std::move(name);
  exists_ = found.existing.IsOpen();
  // A new name for a file with other names would part it from them.
  has_other_names_ = exists_ && found.status.st_nlink > 1;
}

Destination::~Destination() = default;

}  // namespace dbrefresh
