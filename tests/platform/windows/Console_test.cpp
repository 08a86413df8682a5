// The report line's bytes on a file or a pipe, and the wait, as a child process of this test
// sees its standard handles.
#include "platform/Console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/platform/windows/TestProcess.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

// ASCII, a lone LF, Japanese and CR LF: every part must come out exactly.
const std::string kLine = "EDirectoryNotFoundException: 指定されたパスが見つかりません\n-\r\n";

// In the child: does the action, reports its outcome on standard error and ends.
[[maybe_unused]] const bool kChildDone = [] {
  // The child runs this while the program's variables are being initialised, before main, so no
  // test starts in it. kLine has to stay defined above, since variables of one file are
  // initialised in the order they are written and the child already uses it here. In the test run
  // itself the variable is not set, and the early return lets the tests go on.
  const std::optional<std::string> action = test::ChildAction();
  if (!action) return false;
  std::string outcome = "unknown action";
  // The outcome is "ok" when the call returns, or the exception's class and message, such as
  // "EInOutError: ...", when it throws.
  if (*action == "write") outcome = test::Outcome([] { WriteStandardOutput(kLine); });
  if (*action == "wait") outcome = test::Outcome([] { WaitForLineFeed(); });
  // The exit code is 0 even when the action failed, so a test must also read this text to know how
  // the action went.
  test::WriteRaw(STD_ERROR_HANDLE, outcome);
  ::ExitProcess(0);
}();

// What the ANSI code page makes of kLine: Shift_JIS under 932, the default character "?" for
// each Japanese character under 1252.
std::optional<std::string> ExpectedBytes(UINT code_page) {
  // The 15 Japanese characters of kLine take two bytes each here, 30 in all, and one "?" each
  // under 1252.
  if (code_page == 932) {
    return "EDirectoryNotFoundException: "
           "\x8E\x77\x92\xE8\x82\xB3\x82\xEA\x82\xBD\x83\x70\x83\x58\x82\xAA\x8C\xA9\x82\xC2"
           "\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\n-\r\n";
  }
  if (code_page == 1252) return "EDirectoryNotFoundException: ???????????????\n-\r\n";
  // Under another code page the test that asks is skipped.
  return std::nullopt;
}

TEST(WriteStandardOutputTest, WritesTheLineInTheAnsiCodePageToAFileByteForByte) {
  const std::optional<std::string> expected = ExpectedBytes(::GetACP());
  if (!expected) GTEST_SKIP() << "no expected bytes for code page " << ::GetACP();
  const test::ScratchFolder folder;
  const std::wstring output_path = (folder.Path() / "out.txt").wstring();
  const std::wstring error_path = (folder.Path() / "err.txt").wstring();
  {
    // The inner block closes this process's handles and ends the child before the files are opened
    // again.
    const UniqueHandle output = test::CreateInheritableFile(output_path);
    const UniqueHandle error = test::CreateInheritableFile(error_path);
    ASSERT_TRUE(output.IsOpen() && error.IsOpen());
    const test::ChildRun child("write", ::GetStdHandle(STD_INPUT_HANDLE), output.Get(),
                               error.Get());
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
  }
  // Share mode 0 asks for the file alone, so this open fails while another handle to it is still
  // open.
  const UniqueHandle output(
      ::CreateFileW(output_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  const UniqueHandle error(
      ::CreateFileW(error_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(test::ReadAll(error.Get()), "ok");
  // The lone LF must not have become CR LF, nor the CR LF have gained a second CR.
  EXPECT_EQ(test::ReadAll(output.Get()), *expected);
}

TEST(WriteStandardOutputTest, FailsWithEInOutErrorIntoAPipeNobodyReads) {
  const test::ScratchFolder folder;
  const std::wstring error_path = (folder.Path() / "err.txt").wstring();
  test::Pipe pipe = test::MakePipe();
  ASSERT_TRUE(pipe.read.IsOpen());
  // The only reading end is closed before the child starts, so its write finds a pipe without a
  // reader and must fail.
  pipe.read.Close();
  {
    const UniqueHandle error = test::CreateInheritableFile(error_path);
    const test::ChildRun child("write", ::GetStdHandle(STD_INPUT_HANDLE), pipe.write.Get(),
                               error.Get());
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
  }
  const UniqueHandle error(
      ::CreateFileW(error_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  // Only the class is compared; the message after it is left open.
  EXPECT_TRUE(test::ReadAll(error.Get()).starts_with("EInOutError: "));
}

// Standard input as a pipe fed with `input`, whose writing end is closed afterwards or kept.
struct WaitCase {
  const char* name;
  std::string input;
  // A case whose wait does not end by itself must keep the input open, because the test then
  // writes the ending line feed into the same pipe.
  bool close_input;
  bool ends;  // the wait ends without more input
};

TEST(WaitForLineFeedTest, EndsAtALineFeedAnEndOfInputMarkOrTheEndOfThePipe) {
  // The lines kept open show what ends the wait by itself: LF or the byte 1A, but not "abc" alone.
  // The closed ones show that the end of the pipe is enough, with or without text before it.
  const std::vector<WaitCase> cases = {
      {"nothing, closed", "", true, true},
      {"a line, kept open", "abc\r\nmore", false, true},
      {"a bare line feed, kept open", "\n", false, true},
      {"the end-of-input mark, kept open", "abc\x1a", false, true},
      {"a line without its end, closed", "abc", true, true},
      {"a line without its end, kept open", "abc", false, false},
      {"nothing, kept open", "", false, false},
  };
  const test::ScratchFolder folder;
  for (const WaitCase& wait_case : cases) {
    SCOPED_TRACE(wait_case.name);
    const std::wstring error_path = (folder.Path() / "err.txt").wstring();
    test::Pipe pipe = test::MakePipe();
    ASSERT_TRUE(pipe.read.IsOpen());
    DWORD written = 0;
    // The few bytes are in the pipe before the child starts, so it finds them on its first read.
    if (!wait_case.input.empty()) {
      ASSERT_TRUE(::WriteFile(pipe.write.Get(), wait_case.input.data(),
                              static_cast<DWORD>(wait_case.input.size()), &written, nullptr));
    }
    {
      // Creating the file anew empties it, so an "ok" from the case before cannot pass for this
      // one's.
      const UniqueHandle error = test::CreateInheritableFile(error_path);
      const test::ChildRun child("wait", pipe.read.Get(), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                 error.Get());
      ASSERT_TRUE(child.Started());
      // The child holds its own copy of the reading end by now, so this one can go; closing it
      // before the child is started would leave nothing to copy.
      pipe.read.Close();
      // The writing end was made without inheritance, so the child has no copy of it and closing
      // this one really ends its input.
      if (wait_case.close_input) pipe.write.Close();
      if (wait_case.ends) {
        ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
      } else {
        // Still waiting after a while; a line feed then ends it.
        ASSERT_EQ(child.WaitForEnd(1500), std::nullopt);
        // For "abc" this completes the line "abc\n"; for the empty case it is the first byte the
        // child sees.
        ASSERT_TRUE(::WriteFile(pipe.write.Get(), "\n", 1, &written, nullptr));
        ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
      }
    }
    const UniqueHandle error(
        ::CreateFileW(error_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(test::ReadAll(error.Get()), "ok");
  }
}

TEST(WaitForLineFeedTest, EndsAtOnceOnAnEmptyFile) {
  const test::ScratchFolder folder;
  const std::wstring input_path = (folder.Path() / "empty.txt").wstring();
  const std::wstring error_path = (folder.Path() / "err.txt").wstring();
  {
    // The new file has no bytes, so the child's first read is already at the end.
    const UniqueHandle input = test::CreateInheritableFile(input_path);
    const UniqueHandle error = test::CreateInheritableFile(error_path);
    const test::ChildRun child("wait", input.Get(), ::GetStdHandle(STD_OUTPUT_HANDLE), error.Get());
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.WaitForEnd(60000), std::optional<DWORD>(0));
  }
  const UniqueHandle error(
      ::CreateFileW(error_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(test::ReadAll(error.Get()), "ok");
}

}  // namespace
}  // namespace dbrefresh
