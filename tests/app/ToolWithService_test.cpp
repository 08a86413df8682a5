// The tool as a user runs it, against the stand-in service on the port it was built for: the
// three files it writes, the order of its requests, and what a failing sheet leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/StandIn.h"
#include "tests/support/ToolFolder.h"

namespace dbrefresh::test {
namespace {

using namespace std::chrono_literals;

const std::string kDocumentId = DBREFRESH_TEST_DOCUMENT_ID;
const std::string kNpcGid = "330495422";
const std::string kMapGid = "979599249";
const std::string kPortalGid = "1788870893";

std::string ExportTarget(const std::string& gid) {
  return "/spreadsheets/d/" + kDocumentId + "/export?format=csv&id=" + kDocumentId + "&gid=" + gid;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// How the stand-in answers one sheet.
struct SheetAnswer {
  std::string body;
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/csv; charset=utf-8";
  std::string redirect_via;  // host name the first request is bounced to
};

SheetAnswer Csv(std::string body, std::string redirect_via = "") {
  SheetAnswer answer;
  answer.body = std::move(body);
  answer.redirect_via = std::move(redirect_via);
  return answer;
}

SheetAnswer Answer(std::string body, int status, std::string reason, std::string content_type) {
  SheetAnswer answer;
  answer.body = std::move(body);
  answer.status = status;
  answer.reason = std::move(reason);
  answer.content_type = std::move(content_type);
  return answer;
}

// Japanese rows, a quoted cell holding comma-only lines, a comma-only last record.
const std::string kNpcSheet =
    "名前,説明\r\n,,,\r\nスライム,\"弱い\r\n,,\r\nまもの\"\r\n,\r\n";
const std::string kNpcFile = FromHex(
    "96bc914f2c90e096be0d0a0d0a83588389834383802c228ee382a20d0a0d0a82dc82e082cc220d0a0d0a0d0a");
// VT, FF, CR and LF breaks, and a comma-only line with no break after it.
const std::string kMapSheet = ",,\x0bＡ,Ｂ\x0c,,\rｶﾀｶﾅ\n,,,";
const std::string kMapFile = FromHex("0b82602c82610c0db6c0b6c50a0d0a");

class ToolWithService : public ::testing::Test {
 protected:
  // Writes the answers for the given gids and starts the stand-in on the tool's port.
  void Serve(const std::map<std::string, SheetAnswer>& answers) {
    std::string json = "{";
    int index = 0;
    for (const auto& [gid, answer] : answers) {
      const std::filesystem::path body_file = scratch_.Root() / ("body-" + gid);
      WriteWholeFile(body_file, answer.body);
      if (index++ > 0) json += ",";
      json += "\"" + gid + "\": {\"status\": " + std::to_string(answer.status) +
              ", \"reason\": \"" + answer.reason + "\", \"content_type\": \"" +
              answer.content_type + "\", \"body_file\": \"" + body_file.string() + "\"";
      if (!answer.redirect_via.empty()) json += ", \"redirect_via\": \"" + answer.redirect_via + "\"";
      json += "}";
    }
    json += "}";
    const std::filesystem::path sheets_file = scratch_.Root() / "sheets.json";
    WriteWholeFile(sheets_file, json);
    StandInOptions options;
    options.port = DBREFRESH_TEST_PORT;
    options.sheets_file = sheets_file.string();
    options.lifetime_seconds = 120;
    service_ = std::make_unique<StandIn>(options);
  }

  std::vector<std::string> RequestedTargets() const {
    std::vector<std::string> targets;
    for (const LoggedRequest& request : service_->Requests()) targets.push_back(request.target);
    return targets;
  }

  ChildResult RunTool(const std::string& working_directory = "") const {
    ChildOptions options;
    options.program = tool_.Tool().string();
    options.working_directory = working_directory;
    return RunToEnd(options, 60s);
  }

  void WriteOldFiles() const {
    for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
      tool_.WriteDataFile(name, std::string("old content of ") + name + ", longer than the new");
    }
  }

  ToolFolder scratch_{ToolFolder::DataFolder::kMissing};
  ToolFolder tool_;
  std::unique_ptr<StandIn> service_;
};

TEST_F(ToolWithService, ReplacesAllThreeFilesSilentlyAndWithoutWaiting) {
  Serve({{kNpcGid, Csv(kNpcSheet, "localhost")}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  WriteOldFiles();

  // Standard input stays open and silent: a run that succeeds must not wait for it.
  ChildOptions options;
  options.program = tool_.Tool().string();
  options.working_directory = scratch_.Root().string();  // not the tool's folder
  ChildProcess tool(options);
  const std::optional<int> status = tool.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the tool waited after a successful run";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(tool.Stdout(), "");
  EXPECT_EQ(tool.Stderr(), "");

  EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"), "\r\n");
  EXPECT_FALSE(std::filesystem::exists(scratch_.Root() / "BrannocData"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tool_.Root() / "BrannocData" / "db"),
                          std::filesystem::directory_iterator()),
            3)
      << "no temporary file may stay behind";

  // The first sheet bounces to the other host name; each row is asked for once, in order.
  const std::vector<LoggedRequest> requests = service_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_EQ(RequestedTargets(), (std::vector<std::string>{ExportTarget(kNpcGid), ExportTarget(kNpcGid),
                                                          ExportTarget(kMapGid), ExportTarget(kPortalGid)}));
  for (const LoggedRequest& request : requests) EXPECT_EQ(request.method, "GET");
  EXPECT_FALSE(requests[1].HasHeader("Cookie")) << "a cookie set by one host went to another";
}

TEST_F(ToolWithService, FailingSheetStopsTheRunAndLeavesItsFileAndLaterFilesAlone) {
  struct Case {
    const char* name;
    SheetAnswer map_answer;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"error status", Answer("<html>Not found</html>", 404, "Not Found", "text/html"),
       "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n"},
      {"sign-in page with status 200",
       Answer("<html>Sign in</html>", 200, "OK", "text/html; charset=utf-8"),
       "ENetHTTPContentException: サーバーの応答がシートではありません: text/html; charset=utf-8\r\n"},
      {"body that is not UTF-8", Csv("\x96\xbc\x91\x4f,\x90\xe0\x96\xbe\r\n"),
       "EEncodingError: Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, c.map_answer}, {kPortalGid, Csv(kMapSheet)}});
    WriteOldFiles();
    const ChildResult result = RunTool();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.report);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile) << "the sheet before stays replaced";
    EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), "old content of MapDB.txt, longer than the new");
    EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"),
              "old content of PortalList.txt, longer than the new");
    EXPECT_EQ(RequestedTargets(),
              (std::vector<std::string>{ExportTarget(kNpcGid), ExportTarget(kMapGid)}))
        << "the sheet after the failing one is never fetched";
    service_.reset();
  }
}

TEST_F(ToolWithService, MissingDataFolderFailsTheFirstSheetAndCreatesNothing) {
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  ToolFolder bare(ToolFolder::DataFolder::kMissing);
  ChildOptions options;
  options.program = bare.Tool().string();
  const ChildResult result = RunToEnd(options, 60s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "EDirectoryNotFoundException: 指定されたパスが見つかりません\r\n");
  EXPECT_FALSE(std::filesystem::exists(bare.Root() / "BrannocData"));
  EXPECT_EQ(RequestedTargets(), std::vector<std::string>{ExportTarget(kNpcGid)});
}

}  // namespace
}  // namespace dbrefresh::test
