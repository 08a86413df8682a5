#pragma once
// A scratch folder holding a copy of the tool, optionally with BrannocData/db/ beside it.
#include <filesystem>
#include <string>

#include "tests/support/ScratchFolder.h"

namespace dbrefresh::test {

// How many entries `folder` holds.
long EntriesIn(const std::filesystem::path& folder);

class ToolFolder {
 public:
  enum class DataFolder { kPresent, kMissing };
  explicit ToolFolder(DataFolder data_folder = DataFolder::kPresent,
                      const std::string& tool = DBREFRESH_E2E_TOOL);
  ~ToolFolder();
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The copy, under the name of the original ("dbrefresh", or "dbrefresh.exe").
  std::filesystem::path Tool() const { return tool_; }
  std::filesystem::path DataFile(const std::string& name) const {
    return root_ / "BrannocData" / "db" / name;
  }
  void WriteDataFile(const std::string& name, const std::string& bytes) const;
  // How many entries BrannocData/db/ holds: the data files and anything left beside them.
  long DataFolderEntries() const { return EntriesIn(root_ / "BrannocData" / "db"); }
  // The file's bytes; "<missing>" when there is no such file.
  std::string ReadDataFile(const std::string& name) const;

 private:
  ScratchFolder scratch_;
  std::filesystem::path root_ = scratch_.Path();
  std::filesystem::path tool_;
};

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace dbrefresh::test
