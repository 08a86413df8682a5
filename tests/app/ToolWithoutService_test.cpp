// The tool as a user runs it, with nothing listening where it looks for the service: every run
// fails on the first sheet, which shows the report line, the wait and the exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/ToolFolder.h"

namespace dbrefresh::test {
namespace {

using namespace std::chrono_literals;

const std::string kRefusedLinePrefix =
    "ENetHTTPClientException: データの送信中にエラーが発生しました: (12029) ";

ChildOptions ToolOptions(const ToolFolder& folder) {
  ChildOptions options;
  options.program = folder.Tool().string();
  return options;
}

void ExpectOneReportLine(const std::string& out) {
  ASSERT_EQ(out.rfind(kRefusedLinePrefix, 0), 0u) << out;
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line: " << out;
}

TEST(ToolWithoutService, ReportsOnceThenWaitsForLineFeed) {
  ToolFolder folder;
  folder.WriteDataFile("NpcList.txt", "old");
  ChildProcess tool(ToolOptions(folder));
  ASSERT_TRUE(tool.WaitForStdout("\r\n", 20s)) << tool.Stdout() << tool.Stderr();
  ExpectOneReportLine(tool.Stdout());

  // Still waiting: input that holds no line feed does not end the wait.
  tool.WriteStdin("abc");
  EXPECT_FALSE(tool.WaitForExit(500ms).has_value());

  tool.WriteStdin("def\nmore");
  const std::optional<int> status = tool.WaitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end after a line feed";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(tool.Stderr(), "");
  EXPECT_EQ(folder.ReadDataFile("NpcList.txt"), "old");
}

TEST(ToolWithoutService, EndOfInputEndsTheWait) {
  ToolFolder folder;
  {
    const ChildResult result = RunToEnd(ToolOptions(folder), 20s);
    EXPECT_EQ(result.exit_code, 1);
    ExpectOneReportLine(result.out);
    EXPECT_EQ(result.err, "");
  }
  {  // The byte 1A also counts as the end of input.
    ChildProcess tool(ToolOptions(folder));
    ASSERT_TRUE(tool.WaitForStdout("\r\n", 20s));
    tool.WriteStdin("x\x1a");
    const std::optional<int> status = tool.WaitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  }
  {  // So does a writer that goes away without a line feed.
    ChildProcess tool(ToolOptions(folder));
    ASSERT_TRUE(tool.WaitForStdout("\r\n", 20s));
    tool.WriteStdin("no line feed");
    tool.CloseStdin();
    const std::optional<int> status = tool.WaitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  }
}

TEST(ToolWithoutService, IgnoresItsArguments) {
  ToolFolder folder;
  ChildOptions options = ToolOptions(folder);
  options.arguments = {"--help", "-v", "https://example.invalid/"};
  const ChildResult result = RunToEnd(options, 20s);
  EXPECT_EQ(result.exit_code, 1);
  ExpectOneReportLine(result.out);
  EXPECT_EQ(result.err, "");
}

TEST(ToolWithoutService, ReportIntoAClosedPipeIsAnInputOutputFailure) {
  ToolFolder folder;
  ChildOptions options = ToolOptions(folder);
  options.stdout_reader_gone = true;
  ChildProcess tool(options);
  const std::optional<int> status = tool.WaitForExit(20s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "the tool died of a signal instead of reporting";
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(tool.Stderr(), "Exception EInOutError in module dbrefresh: Broken pipe\n");
}

}  // namespace
}  // namespace dbrefresh::test
