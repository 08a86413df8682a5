#pragma once
// What the Linux parts of a file's replacement (platform/FileReplacement.h) hold and share:
// the destination as found, the temporary file, the in-place rewrite's spool, and the few rules
// that more than one of them keeps.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileReplacement.h"
#include "platform/linux/FileDescriptor.h"

namespace dbrefresh {

// The longest name a temporary name beside a data file may have (platform/TemporaryName.h).
inline constexpr std::size_t kLongestName = NAME_MAX;

// The mark, an extended attribute that the tool alone sets, on the temporary file it makes, to
// the name it is made under (platform/linux/LeftoverFiles.cpp says what it is for).
inline constexpr char kTemporaryMark[] = "user.dbrefresh.temporary";

// The path by which the kernel reaches the file of an open descriptor, whatever its name now
// (and even when it has none).
inline std::string DescriptorPath(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

inline bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file that the new content is written to (the temporary file, or an in-place rewrite's
// spool), handed to the disk in steps as it grows.
class WrittenFile {
 public:
  WrittenFile() noexcept = default;
  explicit WrittenFile(FileDescriptor file) noexcept : file_(std::move(file)) {}

  bool IsOpen() const noexcept { return file_.IsOpen(); }
  int Get() const noexcept { return file_.Get(); }
  int Close() noexcept { return file_.Close(); }

  // Raises FailWrite().
  void Write(std::string_view bytes) {
    if (WriteAll(file_.Get(), bytes) != 0) FailWrite();
    written_ += static_cast<off_t>(bytes.size());
    if (written_ - written_back_ >= kWritebackStep) {
      // Starts the writing without waiting for it; a failure shows again in the flush.
      ::sync_file_range(file_.Get(), written_back_, written_ - written_back_,
                        SYNC_FILE_RANGE_WRITE);
      written_back_ = written_;
    }
  }

 private:
  // Written content is handed to the disk in steps of this size while more is being written,
  // so that the flush in Commit() finds little left to do.
  static constexpr off_t kWritebackStep = off_t{8} << 20;

  FileDescriptor file_;
  off_t written_ = 0;       // bytes written to file_
  off_t written_back_ = 0;  // bytes of it whose writing to disk has been started
};

struct Destination::Found {
  // The folder of the file's final target, and its name there.
  FileDescriptor folder;
  std::string name;
  // Where the data file's own symbolic links are; only the search for leftovers needs it, and
  // it closes it (RemoveLeftovers).
  FileDescriptor data_folder;
  // The file found, when it exists, held open from the checks until the way is chosen
  // (CarryIdentity, InPlaceRewrite), so that every test concerns that same file; `status` is
  // what the checks found of it.
  FileDescriptor existing;
  struct stat status {};
};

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

struct TemporaryFile::Open {
  // Anonymous (O_TMPFILE) until it is named just before the rename.
  bool anonymous = false;
  // Declared in this order so that they go in reverse: the file is closed, then its name
  // removed.
  TemporaryEntry entry;
  WrittenFile file;
};

struct InPlaceRewrite::Spool {
  // Declared in this order so that they go in reverse: the spool is closed, then the file.
  FileDescriptor file;  // the file itself, open for reading and writing
  // An anonymous file that holds the new content until Commit() copies it into the file.
  WrittenFile spool;
};

}  // namespace dbrefresh
