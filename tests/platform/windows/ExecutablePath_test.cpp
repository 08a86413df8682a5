// The program's own folder, whatever the current directory, and its file name.
#include "platform/ExecutablePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/platform/windows/TestProcess.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;

// In the child: prints ExecutableFolder() and ends.
[[maybe_unused]] const bool kChildDone = [] {
  const std::optional<std::string> action = test::ChildAction();
  if (!action) return false;
  // Any other action prints a text that is no folder, so the parent's comparison fails instead of
  // passing unnoticed.
  test::WriteRaw(STD_OUTPUT_HANDLE, *action == "folder" ? ExecutableFolder() : "unknown action");
  ::ExitProcess(0);
}();

TEST(ExecutableFolderTest, IsTheFolderOfThisProgramEndingInABackslash) {
  const std::string folder = ExecutableFolder();
  // The shortest folder that can pass is a drive's root such as "C:\", three characters. Stopping
  // here keeps substr and back from being called on an empty string.
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(folder.substr(1, 2), ":\\");
  EXPECT_EQ(folder.back(), '\\');
  // The name follows the built program's, so renaming the test program means changing it here too.
  EXPECT_EQ(ExecutableName(), "ExecutablePath_test.exe");
  // Folder and name join without a separator because the folder already ends in one.
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder + ExecutableName())));
}

// Started with another current directory, the child reports the program's folder, not that
// one; so does a copy in a folder with a Japanese name, in UTF-8.
TEST(ExecutableFolderTest, IsTheProgramsFolderWhateverTheCurrentDirectory) {
  const test::ScratchFolder scratch;
  const fs::path japanese = scratch.Path() / fs::path(u8"ブランノック");
  fs::create_directories(japanese);
  const fs::path copy = japanese / "copy.exe";
  // The copy runs the same start-up code as this program, so it answers to the same action.
  fs::copy_file(test::ThisProgram(), copy);

  struct Run {
    const char* name;
    std::wstring program;
    std::string expected;
  };
  // The six Japanese characters are spelled as their UTF-8 bytes, three each, and the closing
  // backslash belongs to the expected folder.
  const Run runs[] = {
      {"this program", test::ThisProgram(), ExecutableFolder()},
      {"a copy in a Japanese folder", copy.wstring(),
       scratch.Path().string() + "\\\xE3\x83\x96\xE3\x83\xA9\xE3\x83\xB3\xE3\x83\x8E"
                                 "\xE3\x83\x83\xE3\x82\xAF\\"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const fs::path output_path = scratch.Path() / "out.txt";
    {
      // Each run empties the file first, and the block closes it before it is opened again alone.
      const UniqueHandle output = test::CreateInheritableFile(output_path.wstring());
      // Both runs get the scratch folder as current directory. The copy lies one folder below it,
      // so neither program's own folder is the current one.
      const test::ChildRun child("folder", ::GetStdHandle(STD_INPUT_HANDLE), output.Get(),
                                 ::GetStdHandle(STD_ERROR_HANDLE), run.program,
                                 scratch.Path().wstring());
      ASSERT_TRUE(child.Started()) << ::GetLastError();
      ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
    }
    const UniqueHandle output(::CreateFileW(output_path.wstring().c_str(), GENERIC_READ, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    const std::string printed = test::ReadAll(output.Get());
    EXPECT_EQ(printed, run.expected);
    // This names the mistake the test is after: reporting the current directory.
    EXPECT_NE(printed, scratch.Path().string() + "\\");
  }
}

}  // namespace
}  // namespace dbrefresh
