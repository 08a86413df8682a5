#pragma once
// A folder made immutable for the life of the object: no entry can be added, removed or
// renamed in it, even by root, while the files in it stay as writable as they were. The way
// to show a folder that refuses a new file beside a file that may be written, whoever runs the
// test. Needs root (CAP_LINUX_IMMUTABLE) and a file system that keeps the flag (ext4, xfs,
// btrfs; not tmpfs).
#include <filesystem>

namespace dbrefresh::test {

class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& folder);
  ~ImmutableFolder();
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  // Whether the folder could be made immutable; tests skip when it could not.
  bool Held() const noexcept { return held_; }

 private:
  std::filesystem::path folder_;
  bool held_ = false;
};

}  // namespace dbrefresh::test
