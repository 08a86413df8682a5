/*
 * Gives a test its own copy of the tool in a scratch folder, with the data folder beside it on
 * request, and supplies the file helpers that other test code shares. The copy and the data go
 * when the scratch folder member is destroyed.
 */
#include "tests/support/ToolFolder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dbrefresh::test {

// Depends on the member order in the class: scratch_ and root_ must be set up before tool_.
ToolFolder::ToolFolder(DataFolder data_folder, const std::string& tool)
    : tool_(root_ / std::filesystem::path(tool).filename()) {
  std::filesystem::copy_file(tool, tool_);
  if (data_folder == DataFolder::kPresent) {
    std::filesystem::create_directories(root_ / "BrannocData" / "db");
  }
}

ToolFolder::~ToolFolder() = default;

void ToolFolder::WriteDataFile(const std::string& name, const std::string& bytes) const {
  WriteWholeFile(DataFile(name), bytes);
}

std::string ToolFolder::ReadDataFile(const std::string& name) const {
  if (!std::filesystem::exists(DataFile(name))) return "<missing>";
  return ReadWholeFile(DataFile(name));
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps line breaks exactly as given on every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Counts direct entries only; a subfolder is one, whatever it holds.
long EntriesIn(const std::filesystem::path& folder) {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator(folder),
                                         std::filesystem::directory_iterator()));
}

}  // namespace dbrefresh::test
