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

// Answers that fail the first sheet, each in its own way; both executables must report the same
// line (the Windows one in code page 932) and leave every file as it was.
TEST_F(WindowsTool, ReportsEachFailureWithTheLinuxToolsLine) {
  SheetAnswer forged_gzip = Csv("a,b\r\n");
  forged_gzip.gzip = true;
  forged_gzip.gzip_size = 12345;
  const std::string csv_head = "Content-Type: text/csv\r\n";
  struct Case {
    const char* name;
    SheetAnswer answer;
  };
  const Case cases[] = {
      {"server error", Answer("oops", 500, "Internal Server Error", "text/plain")},
      {"a sign-in page", Answer("<html>Sign in</html>", 200, "OK", "text/html; charset=utf-8")},
      {"not UTF-8", Csv("a,\xff\r\n")},
      {"a damaged gzip body", forged_gzip},
      {"a body cut short of its length",
       RawAnswer("HTTP/1.1 200 OK\r\n" + csv_head + "Content-Length: 100\r\n\r\na,b\r\n", "cut")},
      {"a redirect to another scheme",
       RawAnswer(
           "HTTP/1.1 302 Found\r\nLocation: ftp://files.invalid/x\r\nContent-Length: 0\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({{kNpcGid, c.answer}, {kMapGid, Csv(kMapSheet)}});
    std::string lines[2];
    for (const bool under_wine : {false, true}) {
      const ToolFolder& folder = under_wine ? windows_tool_ : linux_tool_;
      for (const char* name : kFiles) folder.WriteDataFile(name, std::string("old ") + name);
      const ChildResult run = Run(folder, under_wine);
      EXPECT_EQ(run.exit_code, 1);
      lines[under_wine] = run.out;
      for (const char* name : kFiles) {
        EXPECT_EQ(folder.ReadDataFile(name), std::string("old ") + name);
      }
    }
    ASSERT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[1], ShiftJISEncoding()->GetBytes(lines[0]));
    service_.reset();
  }
}

TEST_F(WindowsTool, ReportsAMissingDataFolderAfterTheSheet) {
  Serve({{kNpcGid, Csv(kNpcSheet)}});
  const ToolFolder no_data{ToolFolder::DataFolder::kMissing, DBREFRESH_WINDOWS_E2E_TOOL};
  const ChildResult run = Run(no_data, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, ShiftJISEncoding()->GetBytes(
                         "EDirectoryNotFoundException: 指定されたパスが見つかりません\r\n"));
  EXPECT_FALSE(std::filesystem::exists(no_data.Root() / "BrannocData"));
}

// A data file without write permission is read-only to Windows: refused before anything is
// written, as the Linux tool refuses it; the system's text after the file's name is Windows'.
TEST_F(WindowsTool, RefusesAReadOnlyDataFileAndKeepsIt) {
  Serve({{kNpcGid, Csv(kNpcSheet)}});
  windows_tool_.WriteDataFile("NpcList.txt", "old");
  std::filesystem::permissions(windows_tool_.DataFile("NpcList.txt"),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  const ChildResult run = Run(windows_tool_, true);
  EXPECT_EQ(run.exit_code, 1);
  const std::string lead = ShiftJISEncoding()->GetBytes("EInOutError: ファイル \"");
  EXPECT_EQ(run.out.substr(0, lead.size()), lead) << run.out;
  EXPECT_NE(run.out.find(ShiftJISEncoding()->GetBytes("NpcList.txt\" を作成できません。")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "old");
  EXPECT_EQ(std::distance(
                std::filesystem::directory_iterator(windows_tool_.Root() / "BrannocData" / "db"),
                std::filesystem::directory_iterator()),
            1)
      << "no temporary file may stay behind";
}

}  // namespace
}  // namespace dbrefresh::test
