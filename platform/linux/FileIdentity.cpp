// Linux: what the new file takes over from the file it replaces. A new file gets mode 0666 less
// the umask (or what the folder's default ACL gives). A replaced file keeps its owner, group,
// mode and POSIX access ACL; other extended attributes are not carried over. Where they cannot
// be carried over (the process may not give the new file the old owner or group, or cannot set
// the mode or ACL), the file is rewritten in place instead (platform/linux/InPlaceRewrite.cpp),
// so that it stays the same file for its users.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/FileReplacement.h"
#include "platform/linux/ReplacementParts.h"

namespace dbrefresh {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Gives `file` the owner, group, mode and access ACL of `existing` (as `status` found it);
// false when any of them cannot be given.
bool GiveIdentity(int existing, const struct stat& status, int file) {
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

bool CarryIdentity(Destination& destination, TemporaryFile& file) {
  Destination::Found& found = destination.found();
  const bool carried = GiveIdentity(found.existing.Get(), found.status, file.open().file.Get());
  found.existing.Close();  // the way is chosen
  return carried;
}

}  // namespace dbrefresh
