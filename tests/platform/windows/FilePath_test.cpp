// Paths split at either separator, roots kept whole, and full paths as Windows makes them.
#include "platform/FilePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodePages.h"
#include "platform/SystemError.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

// A path and the two parts expected from it.
struct SplitCase {
  std::string path;
  std::string folder;
  std::string name;
};

TEST(SplitFilePathTest, SplitsAtTheLastSeparatorOfEitherKind) {
  // The separator at the split belongs to neither part, so "C:/Tools/x.txt" gives "C:/Tools" and
  // "x.txt". A root keeps it, as "C:\" would otherwise become "C:", which means something else.
  // Without a separator the folder is ".", and after a final one the name is empty. Separators
  // inside the folder stay as written.
  const std::vector<SplitCase> cases = {
      {"C:\\Tools\\BrannocData\\db\\NpcList.txt", "C:\\Tools\\BrannocData\\db", "NpcList.txt"},
      {"C:\\Tools\\BrannocData/db/NpcList.txt", "C:\\Tools\\BrannocData/db", "NpcList.txt"},
      {"C:/Tools/x.txt", "C:/Tools", "x.txt"},
      {"C:\\x.txt", "C:\\", "x.txt"},
      {"\\x.txt", "\\", "x.txt"},
      {"/x.txt", "/", "x.txt"},
      {"\\\\?\\C:\\x.txt", "\\\\?\\C:\\", "x.txt"},
      {"\\\\?\\C:\\db\\x.txt", "\\\\?\\C:\\db", "x.txt"},
      {"x.txt", ".", "x.txt"},
      {"C:\\db\\", "C:\\db", ""},
  };
  for (const SplitCase& split : cases) {
    const FilePathParts parts = SplitFilePath(split.path);
    EXPECT_EQ(parts.folder, split.folder) << split.path;
    EXPECT_EQ(parts.name, split.name) << split.path;
  }
}

TEST(AbsoluteFilePathTest, GivesTheSystemsFullPath) {
  const test::ScratchFolder scratch;
  // The current directory belongs to the whole process, so it is remembered and put back.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.Path());
  const std::string relative = AbsoluteFilePath("db/NpcList.txt");
  // The "." goes and ".." takes "b" with it, which leaves C:\a\c.txt.
  const std::string dotted = AbsoluteFilePath("C:\\a\\.\\b\\..\\c.txt");
  // This comes before the scratch folder's life ends, since Windows does not remove a folder that
  // is a process's current directory.
  std::filesystem::current_path(before);
  EXPECT_EQ(relative, scratch.Path().string() + "\\db\\NpcList.txt");
  EXPECT_EQ(dotted, "C:\\a\\c.txt");
  EXPECT_EQ(AbsoluteFilePath("C:\\Tools\\x.txt"), "C:\\Tools\\x.txt");
}

TEST(SystemHasCodePageTest, KnowsInstalledCodePagesByTheirNumber) {
  EXPECT_TRUE(SystemHasCodePage("CP932"));
  EXPECT_TRUE(SystemHasCodePage("CP1252"));
  // The form is right here, but no such code page exists; the names below fail by their form, as
  // "CP" must be followed by digits and nothing else.
  EXPECT_FALSE(SystemHasCodePage("CP99999"));
  EXPECT_FALSE(SystemHasCodePage("CP"));
  EXPECT_FALSE(SystemHasCodePage("CP932x"));
  EXPECT_FALSE(SystemHasCodePage("Shift_JIS"));
  EXPECT_FALSE(SystemHasCodePage(""));
}

// (An ideographic full stop stays: see the executable's tests, which run in Japanese.)
TEST(SystemErrorTextTest, IsTheSystemsTextWithoutTrailingBlanksOrFullStops) {
  // File not found, path not found, access denied, sharing violation.
  for (const int error : {2, 3, 5, 32}) {
    const std::string text = SystemErrorText(error);
    // Stopping on an empty text keeps back() below valid.
    ASSERT_FALSE(text.empty()) << error;
    // As a signed char, a byte of 80 or above would be negative and fail this check, though it may
    // end a Japanese text.
    EXPECT_GT(static_cast<unsigned char>(text.back()), 0x20) << error;
    EXPECT_NE(text.back(), '.') << error;
  }
  // One general text for every number would pass the loop above but not this.
  EXPECT_NE(SystemErrorText(2), SystemErrorText(5));
  EXPECT_EQ(SystemErrorText(0x3FFFFFF0), "");  // no such message
}

}  // namespace
}  // namespace dbrefresh
