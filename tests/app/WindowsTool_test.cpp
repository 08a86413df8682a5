// The Windows executable, run under Wine against the same stand-in as the Linux one: the same
// answers must give the same files, and a failure the same report, in the ANSI code page.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EnvironmentOverride.h"
#include "tests/support/SheetAnswers.h"
#include "tests/support/StandIn.h"
#include "tests/support/ToolFolder.h"
#include "tests/support/ToolSheets.h"
#include "text/Strings.h"

namespace dbrefresh::test {
namespace {

using namespace std::chrono_literals;

constexpr char kWine[] = "/usr/lib/wine/wine64";
const char* const kFiles[] = {"NpcList.txt", "MapDB.txt", "PortalList.txt"};

class WindowsTool : public ::testing::Test {
 protected:
  void Serve(const std::map<std::string, SheetAnswer>& answers) {
    StandInOptions options;
    options.port = DBREFRESH_TEST_PORT;
    options.sheets_file = WriteSheetsFile(scratch_.Root(), answers).string();
    options.lifetime_seconds = 120;
    service_ = std::make_unique<StandIn>(options);
  }

  // Runs the tool in `folder`, Windows' under Wine, with standard input left open until the
  // tool has reported or ended, then closed.
  static ChildResult Run(const ToolFolder& folder, bool under_wine) {
    ChildOptions options;
    options.program = under_wine ? kWine : folder.Tool().string();
    if (under_wine) options.arguments = {folder.Tool().string()};
    ChildProcess tool(options);
    tool.WaitForStdout("\r\n", 60s);
    tool.CloseStdin();
    ChildResult result;
    const std::optional<int> status = tool.WaitForExit(60s);
    if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    result.out = tool.Stdout();
    result.err = tool.Stderr();
    return result;
  }

  ToolFolder scratch_{ToolFolder::DataFolder::kMissing};
  ToolFolder linux_tool_;
  ToolFolder windows_tool_{ToolFolder::DataFolder::kPresent, DBREFRESH_WINDOWS_E2E_TOOL};
  // Wine writes in the ANSI code page of this locale: 932 for Japanese.
  EnvironmentOverride locale_{{"LC_ALL", "ja_JP.UTF-8"}};
  std::unique_ptr<StandIn> service_;
};

TEST_F(WindowsTool, WritesTheSameFilesAsTheLinuxTool) {
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  for (const ToolFolder* folder : {&linux_tool_, &windows_tool_}) {
    for (const char* name : kFiles) folder->WriteDataFile(name, "old");
  }
  const ChildResult linux_run = Run(linux_tool_, false);
  const ChildResult windows_run = Run(windows_tool_, true);
  EXPECT_EQ(linux_run.exit_code, 0) << linux_run.out;
  EXPECT_EQ(windows_run.exit_code, 0) << windows_run.out << windows_run.err;
  EXPECT_EQ(windows_run.out, "");
  for (const char* name : kFiles) {
    EXPECT_EQ(windows_tool_.ReadDataFile(name), linux_tool_.ReadDataFile(name)) << name;
  }
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("PortalList.txt"), "\r\n");
  EXPECT_EQ(std::distance(
                std::filesystem::directory_iterator(windows_tool_.Root() / "BrannocData" / "db"),
                std::filesystem::directory_iterator()),
            3)
      << "no temporary file may stay behind";
}

TEST_F(WindowsTool, ReportsAFailureInTheAnsiCodePageWaitsAndLeavesTheFiles) {
  Serve({{kNpcGid, Answer("<html>missing</html>", 404, "Not Found", "text/html")},
         {kMapGid, Csv(kMapSheet)}});
  for (const char* name : kFiles) windows_tool_.WriteDataFile(name, std::string("old ") + name);
  const ChildResult run = Run(windows_tool_, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out,
            ShiftJISEncoding()->GetBytes(
                "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n"));
  for (const char* name : kFiles) {
    EXPECT_EQ(windows_tool_.ReadDataFile(name), std::string("old ") + name);
  }
  ASSERT_EQ(service_->Requests().size(), 1u) << "the sheets after a failure are not asked for";
  EXPECT_EQ(service_->Requests()[0].target, ExportTarget(kNpcGid));
}

}  // namespace
}  // namespace dbrefresh::test
