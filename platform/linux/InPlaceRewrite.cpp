// Linux: the file rewritten in place, where a new file would not be the same file: one with
// more than one hard link, one whose identity the new file cannot take
// (platform/linux/FileIdentity.cpp), one whose folder refuses the temporary file for want of
// permission while the file itself may be written (platform/linux/TemporaryFile.cpp). So it
// stays the same file for its other names and users. The choice is made in AtomicFile's
// constructor, before anything of the file is changed.
//
// Write() appends to a spool, an anonymous file (O_TMPFILE) in the file's folder or, where that
// cannot be made (a folder the process may not write, a file system without O_TMPFILE), in
// $TMPDIR (else /tmp); there, without O_TMPFILE, it is made with a name and unlinked at once
// (Form::kNamed makes it so from the start). Only Commit() changes the file: it copies the
// spool over it, cuts it to the new size and flushes it, with interrupts held back, and after a
// failure puts the old content back (see RewriteInPlace). So the file is the old one or the new
// one after any failure; only a kill -9 or a power cut inside the copy can leave it cut.
//
// Refused with EInOutError: a file this process may not read, one put in the file's place since
// the checks, or no spool can be made (with the error of the last attempt).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileReplacement.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/InPlaceCalls.h"
#include "platform/linux/ReplacementParts.h"
#include "platform/linux/SignalsHeld.h"

namespace dbrefresh {

namespace {

// The rewrite copies in pieces of these sizes, so that a call returns now and then and, where
// the kernel cannot copy, memory stays bounded whatever the size of the content.
constexpr off_t kMostCopiedAtOnce = off_t{1} << 30;
constexpr std::size_t kCopyBlockSize = std::size_t{1} << 16;
// A call interrupted this many times in a row gives up.
constexpr int kMostInterruptedCalls = 100;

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

// The spool is anonymous from the start, so that nothing of it can outlive this object. It
// goes beside the file where it can: the same file system takes the file's content later and
// copies within itself most cheaply. The folder may well refuse it, since a user may write a
// file with a name in a folder that is not theirs: then the temporary folder takes it.
FileDescriptor CreateSpool(const std::string& path, int folder, AtomicFile::Form form) {
  // O_EXCL: an anonymous file that can never be given a name.
  constexpr int kAnonymous = O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC;
  const std::string temporary_folder = TemporaryFolder();
  if (form == AtomicFile::Form::kAnonymousWherePossible) {
    FileDescriptor spool(::openat(folder, ".", kAnonymous, 0600));
    if (spool.IsOpen()) return spool;
    spool = FileDescriptor(::open(temporary_folder.c_str(), kAnonymous, 0600));
    if (spool.IsOpen()) return spool;
  }
  // Without O_TMPFILE: a name only until it is removed, with the signals that end the process
  // held back meanwhile so that the name cannot outlive it.
  std::string name = temporary_folder + "/dbrefresh-XXXXXX";
  const SignalsHeld held;
  FileDescriptor spool(::mkostemp(name.data(), O_CLOEXEC));
  if (!spool.IsOpen()) RefuseCreation(path, errno);
  if (::unlink(name.c_str()) != 0) RefuseCreation(path, errno);
  return spool;
}

// Only here is the file changed. Its old content is first put aside after the new content in
// the spool, and the new size reserved. The new content then goes over the old, rather than
// into an emptied file, so that the old blocks stay the file's own: when the copy or the flush
// fails, the old content goes back into them and the file back to its old size before the
// failure is reported. Interrupts wait meanwhile, so only a kill -9 or a power cut inside the
// copy can leave the file part new, part old.
void RewriteInPlace(int file, int spool_file) {
  struct stat spool {};
  struct stat old {};
  if (::fstat(spool_file, &spool) != 0 || ::fstat(file, &old) != 0) FailWrite();
  const off_t new_size = spool.st_size;
  const off_t old_size = old.st_size;
  if (CopyBytes(file, 0, spool_file, new_size, old_size) != 0) FailWrite();

  const SignalsHeld held;
  if (Reserve(file, new_size) == 0 && CopyBytes(spool_file, 0, file, 0, new_size) == 0 &&
      ::ftruncate(file, new_size) == 0 && InPlaceRewriteCalls().fsync(file) == 0) {
    return;
  }
  // Nothing more can be done where these fail too.
  CopyBytes(spool_file, new_size, file, 0, old_size);
  ::ftruncate(file, old_size);
  InPlaceRewriteCalls().fsync(file);
  FailWrite();
}

}  // namespace

InPlaceCalls& InPlaceRewriteCalls() noexcept {
  static InPlaceCalls calls{::copy_file_range, ::write, ::fallocate, ::fsync, ::renameat};
  return calls;
}

InPlaceRewrite::InPlaceRewrite(Destination& destination, AtomicFile::Form form)
    : spool_(std::make_unique<Spool>()) {
  Destination::Found& found = destination.found();
  const std::string& path = destination.Path();
  // O_NONBLOCK so that a named pipe put in the file's place cannot stall the open. Read too:
  // the old content is put aside before the file is changed, so a file that may be written but
  // not read is refused.
  FileDescriptor file(::openat(found.folder.Get(), found.name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsOpen()) RefuseCreation(path, errno);
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) RefuseCreation(path, errno);
  // A file put in its place since the checks is not the one that passed them.
  if (!SameFile(opened, found.status)) RefuseCreation(path, EAGAIN);
  spool_->file = std::move(file);
  spool_->spool = WrittenFile(CreateSpool(path, found.folder.Get(), form));
  found.existing.Close();  // the way is chosen
}

InPlaceRewrite::~InPlaceRewrite() = default;

void InPlaceRewrite::Write(std::string_view bytes) { spool_->spool.Write(bytes); }

void InPlaceRewrite::Commit(Destination& /*destination*/) {
  RewriteInPlace(spool_->file.Get(), spool_->spool.Get());
  spool_->spool.Close();
  if (spool_->file.Close() != 0) FailWrite();
}

}  // namespace dbrefresh
