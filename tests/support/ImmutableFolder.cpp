/*
 * Holds a folder immutable for the lifetime of an object, through the inode flags ioctl.
 */
#include "tests/support/ImmutableFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dbrefresh::test {
namespace {

// Sets or clears the immutable flag of `folder`; false when the system refuses.
bool SetImmutable(const std::filesystem::path& folder, bool immutable) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  int flags = 0;
  bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The flags are written back as a whole, so the others are read first and kept.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(descriptor);
  return done;
}

}  // namespace

ImmutableFolder::ImmutableFolder(const std::filesystem::path& folder)
    : folder_(folder), held_(SetImmutable(folder, true)) {}

ImmutableFolder::~ImmutableFolder() {
  // Clears the flag only if the constructor managed to set it; after a refusal the folder is left
  // alone.
  if (held_) SetImmutable(folder_, false);
}

}  // namespace dbrefresh::test
