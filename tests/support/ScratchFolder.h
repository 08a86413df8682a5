#pragma once
// A fresh folder under the system's temporary folder for the length of a test, removed with
// all it holds afterwards.
#include <filesystem>
#include <string_view>

namespace dbrefresh::test {

class ScratchFolder {
 public:
  // Named "<prefix>-<random number>"; its path is canonical (no symbolic link on the way).
  explicit ScratchFolder(std::string_view prefix = "dbrefresh-test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dbrefresh::test
