// The tool as a user runs it, against the stand-in service on the port it was built for: the
// three files it writes, the order of its requests, and what a failing sheet leaves behind.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EnvironmentOverride.h"
#include "tests/support/GzipMember.h"
#include "tests/support/SheetAnswers.h"
#include "tests/support/StandIn.h"
#include "tests/support/ToolFolder.h"
#include "tests/support/ToolSheets.h"
#include "text/Strings.h"

namespace dbrefresh::test {
namespace {

using namespace std::chrono_literals;

class ToolWithService : public ::testing::Test {
 protected:
  // Writes the answers for the given gids and starts the stand-in on the tool's port.
  void Serve(const std::map<std::string, SheetAnswer>& answers, StandInOptions options = {}) {
    const std::filesystem::path sheets_file = WriteSheetsFile(scratch_.Root(), answers);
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

  // Serves `answer` as the first sheet and runs the tool in `folder`, whose data files hold old
  // content; the run must fail with `report` and leave every file as it was, having asked for
  // the first sheet only (or, with `sheet_requested` false, for nothing).
  // Returns the tool's peak memory in KiB, read while it waits after its report.
  long ExpectRefusedWithFilesUntouched(const SheetAnswer& answer, const std::string& report,
                                       const ToolFolder& folder, const StandInOptions& extra = {},
                                       std::vector<std::pair<int, rlim_t>> limits = {},
                                       bool sheet_requested = true) {
    Serve({{kNpcGid, answer}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}}, extra);
    for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
      folder.WriteDataFile(name, std::string("old ") + name);
    }
    const auto [exit_code, out, err, peak_kib, address_space_kib] =
        RunUntilReported(folder, std::move(limits));
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(out, report);
    EXPECT_EQ(err, "");
    for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
      EXPECT_EQ(folder.ReadDataFile(name), std::string("old ") + name);
    }
    EXPECT_EQ(folder.DataFolderEntries(), 3) << "no temporary file may stay behind";
    EXPECT_EQ(RequestedTargets(), sheet_requested ? std::vector<std::string>{ExportTarget(kNpcGid)}
                                                  : std::vector<std::string>{});
    service_.reset();
    return peak_kib;
  }

  struct ReportedRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    long peak_kib = -1;
    long peak_address_space_kib = -1;
  };
  // Runs the tool in `folder` until it reports a failure and waits for Enter; its peak memory
  // is read then, before Enter ends the run.
  static ReportedRun RunUntilReported(const ToolFolder& folder,
                                      std::vector<std::pair<int, rlim_t>> limits = {}) {
    ChildOptions options;
    options.program = folder.Tool().string();
    options.resource_limits = std::move(limits);
    ChildProcess tool(options);
    ReportedRun run;
    if (tool.WaitForStdout("\r\n", 60s)) {
      run.peak_kib = tool.PeakMemoryKib();
      run.peak_address_space_kib = tool.PeakAddressSpaceKib();
    }
    tool.CloseStdin();
    const std::optional<int> status = tool.WaitForExit(60s);
    if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
    run.out = tool.Stdout();
    run.err = tool.Stderr();
    return run;
  }

  void WriteOldFiles() const {
    for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
      tool_.WriteDataFile(name, std::string("old content of ") + name + ", longer than the new");
    }
  }

  ToolFolder scratch_{ToolFolder::DataFolder::kMissing};
  ToolFolder tool_;
  // The tool as it ships, without the sanitizers, for what its memory shows.
  ToolFolder plain_tool_{ToolFolder::DataFolder::kPresent, DBREFRESH_PLAIN_E2E_TOOL};
  std::unique_ptr<StandIn> service_;
};

TEST_F(ToolWithService, ReplacesAllThreeFilesSilentlyAndWithoutWaiting) {
  Serve({{kNpcGid, Csv(kNpcSheet, "localhost")},
         {kMapGid, Csv(kMapSheet, "localhost")},
         {kPortalGid, Csv("", "localhost")}});
  WriteOldFiles();
  // What a run killed outright left of its temporary file goes too: a file of the pattern
  // with the tool's mark naming it, as the tool makes its temporary files.
  const std::string left = ".MapDB.txt.AbCdEfGh1234";
  tool_.WriteDataFile(left, "left by a killed run");
  ASSERT_EQ(::setxattr(tool_.DataFile(left).c_str(), "user.dbrefresh.temporary", left.data(),
                       left.size(), 0),
            0);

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
  EXPECT_EQ(tool_.DataFolderEntries(), 3) << "no temporary file may stay behind";

  // Each sheet bounces to the other host name, which is set a cookie for the first; each row
  // is asked for once, in order. The sheets share the connection to each host, never a
  // cookie: the cookie of one sheet's bounce does not go out with the next sheet's request.
  const std::vector<LoggedRequest> requests = service_->Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(RequestedTargets(),
            (std::vector<std::string>{ExportTarget(kNpcGid), ExportTarget(kNpcGid),
                                      ExportTarget(kMapGid), ExportTarget(kMapGid),
                                      ExportTarget(kPortalGid), ExportTarget(kPortalGid)}));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].host, i % 2 == 0 ? "127.0.0.1" : "localhost");
    EXPECT_EQ(requests[i].connection, requests[i % 2].connection) << "one connection per host";
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("User-Agent"), "dbrefresh/" DBREFRESH_PROJECT_VERSION);
    EXPECT_FALSE(requests[i].HasHeader("Cookie")) << requests[i].Header("Cookie");
  }
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// The tool carries what it needs: the authorities of the bundle it was built with, whose file
// may be gone from the machine that runs it, and its code page 932 table, where glibc's
// conversion modules are not installed. The run sees the folder empty (checked first, in the
// same namespace); nothing else does.
TEST_F(ToolWithService, RunsWithoutTheFilesItWasBuiltFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the tool's own needs root";
  struct Case {
    const char* name;
    std::string hidden_folder;
  };
  const Case cases[] = {
      {"the bundle of authorities", DBREFRESH_TEST_CA_DIR},
      {"glibc's conversion modules", "/usr/lib/x86_64-linux-gnu/gconv"},
  };
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WriteOldFiles();
    ChildOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", R"sh([ -d "$1" ] && [ -z "$(ls -A "$1")" ] && exec "$2")sh", "sh",
                         test_case.hidden_folder, tool_.Tool().string()};
    options.hidden_folders = {test_case.hidden_folder};
    const ChildResult run = RunToEnd(options, 60s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile);
    EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), kMapFile);
    EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"), "\r\n");
  }
  EXPECT_TRUE(std::filesystem::exists(StandIn::CaFile())) << "hidden from the tool alone";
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
       "ENetHTTPContentException: サーバーの応答がシートではありません: text/html; "
       "charset=utf-8\r\n"},
      {"body that is not UTF-8", Csv("\x96\xbc\x91\x4f,\x90\xe0\x96\xbe\r\n"),
       "EEncodingError: Unicode 文字のマッピングがターゲットのマルチバイト コード "
       "ページに存在しません\r\n"},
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

// A CSV sheet of about `size` bytes whose cells do not repeat, so that it compresses poorly.
std::string LargeSheet(size_t size) {
  std::string sheet;
  sheet.reserve(size + 64);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  while (sheet.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    sheet += std::to_string(state >> 40) + ",名前" + std::to_string(state & 0xFFFF) + ",,\r\n";
  }
  return sheet;
}

std::string HttpHead(const std::string& status_line, const std::string& headers) {
  return status_line + "\r\n" + headers + "\r\n";
}

TEST_F(ToolWithService, AHostileAnswerIsRefusedAndLeavesEveryFileAsItWas) {
  const std::string sheet = "a,b\r\n,,\r\nc,d\r\n";
  const std::string csv_head = "Content-Type: text/csv\r\n";
  struct Case {
    const char* name;
    SheetAnswer answer;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"a body ended by a bare close, no TLS close_notify",
       [&] {
         SheetAnswer answer = Csv(sheet);
         answer.framing = "cut";
         return answer;
       }(),
       "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
       "サーバーとの接続が異常終了しました\r\n"},
      {"half a body with Transfer-Encoding identity and the whole length, a bare close",
       RawAnswer(HttpHead("HTTP/1.1 200 OK", csv_head + "Transfer-Encoding: identity\r\n" +
                                                 "Content-Length: " + std::to_string(sheet.size()) +
                                                 "\r\n") +
                     sheet.substr(0, 5),
                 "cut"),
       // A coding the tool does not undo beside a length: readers may end the body apart.
       "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
       "サーバーから無効な応答が返されました\r\n"},
      {"two Content-Length lines that differ",
       RawAnswer(HttpHead("HTTP/1.1 200 OK", csv_head +
                                                 "Content-Length: " + std::to_string(sheet.size()) +
                                                 "\r\nContent-Length: 4\r\n") +
                 sheet),
       "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
       "サーバーから無効な応答が返されました\r\n"},
      {"one Content-Length line with two values that differ",
       RawAnswer(HttpHead("HTTP/1.1 200 OK", csv_head + "Content-Length: " +
                                                 std::to_string(sheet.size()) + ", 4\r\n") +
                 sheet),
       "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
       "サーバーから無効な応答が返されました\r\n"},
      {"a reason phrase that would take over the terminal",
       RawAnswer(
           HttpHead("HTTP/1.1 404 \x1b[2J\x1b]0;pwned\x07Not\rFound", "Content-Length: 0\r\n")),
       "ENetHTTPStatusException: サーバーがエラーを返しました: (404) "
       "\\x1B[2J\\x1B]0;pwned\\x07Not\\x0DFound\r\n"},
      {"a Content-Type that is not UTF-8",
       RawAnswer(
           HttpHead("HTTP/1.1 200 OK",
                    "Content-Type: text/html; charset=\xff\xfe\xc2\x9b\r\nContent-Length: 0\r\n")),
       "ENetHTTPContentException: サーバーの応答がシートではありません: "
       "text/html; charset=\\xFF\\xFE\\xC2\\x9B\r\n"},
      {"a Location that is no web address",
       RawAnswer(HttpHead("HTTP/1.1 302 Found",
                          "Location: javascript:\x1b]0;pwned\x07\xff\r\nContent-Length: 0\r\n")),
       "ENetURIException: URL が無効です: \"javascript:\\x1B]0;pwned\\x07\\xFF\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusedWithFilesUntouched(c.answer, c.report, tool_);
  }
}

TEST_F(ToolWithService, AnAnswerWhoseEndIsCertainIsTakenWhole) {
  // The same sheet ended with the TLS close_notify, with a length given twice alike, and
  // from a server that asks for a client certificate it does not require.
  SheetAnswer closed = Csv(kNpcSheet);
  closed.framing = "close";
  const std::string twice =
      HttpHead("HTTP/1.1 200 OK",
               "Content-Type: text/csv\r\nContent-Length: " + std::to_string(kMapSheet.size()) +
                   "\r\nContent-Length: " + std::to_string(kMapSheet.size()) + "\r\n") +
      kMapSheet;
  StandInOptions asking;
  asking.ask_client_certificate = true;
  Serve({{kNpcGid, closed}, {kMapGid, RawAnswer(twice)}, {kPortalGid, Csv("")}}, asking);
  const ChildResult result = RunTool();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"), "\r\n");
}

TEST_F(ToolWithService, ARefusalAfterAClientCertificateRequestNamesTheCertificate) {
  StandInOptions asking;
  asking.ask_client_certificate = true;
  ExpectRefusedWithFilesUntouched(
      Answer("<html>No required SSL certificate was sent</html>", 400, "Bad Request", "text/html"),
      "ENetHTTPCertificateException: クライアントからの証明書が指定されていません\r\n", tool_,
      asking);
}

// The second sheet's request goes out on the connection that the first sheet's answer left
// open, and the server answers it with a few bytes and a bare close. The connection has
// answered, so the request does not go out again (on a new connection it would get the sheet):
// the run reports the invalid answer, the stand-in sees that request once, the file stays.
// Before TLS 1.3 a record's header tells its type; OpenSSL's configuration caps the version.
TEST_F(ToolWithService, ARequestThatAKeptConnectionAnsweredIsNotSentAgain) {
  const std::filesystem::path tls12 = scratch_.Root() / "tls12.cnf";
  std::ofstream(tls12) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                          "system_default = defaults\n[defaults]\nMaxProtocol = TLSv1.2\n";
  struct Case {
    const char* name;
    std::string kept_answer;
    const char* tls;
  };
  const Case cases[] = {
      {"a status line cut short", "HTTP/1.1 200", "TLSv1.3"},
      {"a status line only", "HTTP/1.1 200 OK\r\n", "TLSv1.3"},
      {"a status line cut short, TLS 1.2", "HTTP/1.1 200", "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvironmentOverride openssl(
        {{"OPENSSL_CONF", std::string(c.tls) == "TLSv1.2"
                              ? std::optional<std::string>(tls12.string())
                              : std::nullopt}});
    SheetAnswer map = Csv(kMapSheet);
    map.raw_on_kept_connection = c.kept_answer;
    Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, map}, {kPortalGid, Csv("")}});
    WriteOldFiles();
    const ChildResult result = RunTool();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
              "サーバーから無効な応答が返されました\r\n");
    EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile);
    EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), "old content of MapDB.txt, longer than the new");
    EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"),
              "old content of PortalList.txt, longer than the new");
    const std::vector<LoggedRequest> requests = service_->Requests();
    EXPECT_EQ(requests.size(), 2u) << "the request went out again";
    if (requests.size() >= 2) {
      EXPECT_EQ(requests[1].target, ExportTarget(kMapGid));
      EXPECT_EQ(requests[1].connection, requests[0].connection)
          << "the second sheet's request did not go out on the kept connection";
      EXPECT_EQ(requests[1].tls, c.tls);
    }
    service_.reset();
  }
}

// Memory follows the bytes that arrive, not what the server announces. Measured on the tool as
// it ships, while it waits after a report: a run that succeeds gets a missing last sheet.
TEST_F(ToolWithService, MemoryFollowsTheBytesThatArrive) {
  constexpr long kMiB = 1024;
  const std::string kLastMissing =
      "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n";
  // A length of 1 GiB, then 5 bytes and a cut.
  const long lying_peak = ExpectRefusedWithFilesUntouched(
      RawAnswer(
          HttpHead("HTTP/1.1 200 OK", "Content-Type: text/csv\r\nContent-Length: 1073741824\r\n") +
              "a,b\r\n",
          "cut"),
      "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
      "サーバーとの接続が異常終了しました\r\n",
      plain_tool_);
  EXPECT_GT(lying_peak, 0);
  EXPECT_LT(lying_peak, 32 * kMiB) << "a length announced is no reason to take memory";

  // A gzip trailer that claims 4 GiB costs no more than the true one.
  const std::string sheet = LargeSheet(size_t{16} << 20);
  SheetAnswer forged = Csv(sheet);
  forged.gzip = true;
  forged.gzip_size = 0xFFFFFFFFll;
  const long forged_peak = ExpectRefusedWithFilesUntouched(
      forged, "EZDecompressionError: incorrect length check\r\n", plain_tool_);
  SheetAnswer truthful = Csv(sheet);
  truthful.gzip = true;
  Serve({{kNpcGid, truthful}, {kMapGid, Csv("")}});
  const ReportedRun truthful_run = RunUntilReported(plain_tool_);
  EXPECT_EQ(truthful_run.out, kLastMissing);
  EXPECT_GT(forged_peak, 0);
  EXPECT_LE(forged_peak, truthful_run.peak_kib + 4 * kMiB);
  service_.reset();

  // A sheet goes to its file as it arrives: what it costs does not grow with its size, with a
  // length, chunked or gzip.
  const std::string large = LargeSheet(size_t{64} << 20);
  struct Framing {
    const char* name;
    const char* framing;
    bool gzip;
  };
  const Framing framings[] = {{"with a length", "length", false},
                              {"chunked", "chunked", false},
                              {"gzip, chunked", "chunked", true}};
  std::string figures;
  for (const Framing& framing : framings) {
    SheetAnswer answer = Csv(large);
    answer.framing = framing.framing;
    answer.gzip = framing.gzip;
    Serve({{kNpcGid, answer}, {kMapGid, Csv("")}});
    const ReportedRun run = RunUntilReported(plain_tool_);
    EXPECT_EQ(run.out, kLastMissing) << framing.name;
    EXPECT_EQ(plain_tool_.ReadDataFile("NpcList.txt"), ShiftJISEncoding()->GetBytes(large + "\r\n"))
        << framing.name;
    EXPECT_GT(run.peak_kib, 0) << framing.name;
    EXPECT_LT(run.peak_kib, 32 * kMiB) << framing.name;
    figures += std::string("; 64 MiB ") + framing.name + " " + std::to_string(run.peak_kib);
    service_.reset();
  }
  std::printf("peak memory, KiB: lying length %ld; 16 MiB gzip, forged trailer %ld, true %ld%s\n",
              lying_peak, forged_peak, truthful_run.peak_kib, figures.c_str());
}

// Whether the file at `path` is `commas` commas and then `tail`, read a block at a time.
::testing::AssertionResult HoldsCommasThen(const std::filesystem::path& path, std::size_t commas,
                                           const std::string& tail) {
  std::ifstream in(path, std::ios::binary);
  const std::string comma_block(std::size_t{1} << 20, ',');
  std::string block(comma_block.size(), '\0');
  std::size_t at = 0;
  std::string end;
  while (end.size() <= tail.size() &&
         (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)) {
    const auto size = static_cast<std::size_t>(in.gcount());
    const std::size_t in_commas = std::min(size, commas - std::min(at, commas));
    if (std::memcmp(block.data(), comma_block.data(), in_commas) != 0) {
      return ::testing::AssertionFailure() << "not all commas in the block from byte " << at;
    }
    end.append(block, in_commas, size - in_commas);
    at += size;
  }
  if (at < commas) return ::testing::AssertionFailure() << "only " << at << " bytes";
  if (end != tail) {
    return ::testing::AssertionFailure() << "ends with " << ::testing::PrintToString(end);
  }
  return ::testing::AssertionSuccess();
}

// One line of commas as long as a large sheet costs what the sheet costs: its commas are
// counted while the line may still turn out to be comma-only, and go to the file in blocks
// when it does not. Measured on the tool as it ships, as above.
TEST_F(ToolWithService, ALineOfCommasAsLongAsALargeSheetTakesNoMoreMemory) {
  constexpr long kMiB = 1024;
  constexpr std::size_t kCommas = std::size_t{256} << 20;
  // Sent as gzip members of 1 MiB each, which the tool joins: made in a moment, and small.
  const std::string mebibyte = GzipMember(std::string(std::size_t{1} << 20, ','));
  std::string commas;
  for (std::size_t i = 0; i < (kCommas >> 20); ++i) commas += mebibyte;
  struct Case {
    const char* name;
    std::string after;
    std::string file_tail;  // the file after the commas, when they stay
    bool stays;
  };
  const Case cases[] = {{"then a break: emptied", "\r\n", "\r\n\r\n", false},
                        {"then a letter: kept", "x", "x\r\n", true}};
  std::string figures;
  for (const Case& c : cases) {
    SheetAnswer answer = Csv(commas + GzipMember(c.after));
    answer.content_encoding = "gzip";
    Serve({{kNpcGid, answer}, {kMapGid, Csv("")}});
    const ReportedRun run = RunUntilReported(plain_tool_);
    EXPECT_EQ(run.out, "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n")
        << c.name;
    EXPECT_TRUE(
        HoldsCommasThen(plain_tool_.DataFile("NpcList.txt"), c.stays ? kCommas : 0, c.file_tail))
        << c.name;
    EXPECT_GT(run.peak_kib, 0) << c.name;
    EXPECT_LT(run.peak_kib, 32 * kMiB) << c.name;
    figures += std::string("; ") + c.name + " " + std::to_string(run.peak_kib);
    service_.reset();
  }
  std::printf("peak memory, KiB, 256 MiB of commas in one line%s\n", figures.c_str());
}

TEST_F(ToolWithService, TheSystemsTextsComeInTheUsersLanguage) {
  locale_t japanese = ::newlocale(LC_MESSAGES_MASK, "ja_JP.UTF-8", static_cast<locale_t>(0));
  if (japanese == static_cast<locale_t>(0))
    GTEST_SKIP() << "the ja_JP.UTF-8 locale is not installed";
  ::freelocale(japanese);
  tool_.WriteDataFile("NpcList.txt", "old");
  const std::string path = std::filesystem::canonical(tool_.DataFile("NpcList.txt")).string();
  struct Case {
    std::optional<std::string> lang;
    std::string text;
  };
  const Case cases[] = {{"ja_JP.UTF-8", "許可がありません"},
                        {"C", "Permission denied"},
                        {"xx_XX.UTF-8", "Permission denied"},  // a locale that is not there
                        {std::nullopt, "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(no LANG)"));
    EnvironmentOverride environment{{"LANG", c.lang},
                                    {"LC_ALL", std::nullopt},
                                    {"LC_MESSAGES", std::nullopt},
                                    {"LANGUAGE", std::nullopt}};
    std::filesystem::permissions(tool_.DataFile("NpcList.txt"), std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    ExpectRefusedWithFilesUntouched(
        Csv(kNpcSheet),
        "EInOutError: ファイル \"" + path + "\" を作成できません。" + c.text + "\r\n", tool_);
  }
}

TEST_F(ToolWithService, AFileSizeLimitIsAWriteFailureThatLeavesNoTemporaryFile) {
  ExpectRefusedWithFilesUntouched(Csv(LargeSheet(size_t{1} << 20)),
                                  "EWriteError: ストリームへの書き込みエラー\r\n", tool_, {},
                                  {{RLIMIT_FSIZE, rlim_t{64} << 10}});
}

TEST_F(ToolWithService, AnInterruptOrHangUpEndsTheRunByThatSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Serve({{kMapGid, Csv("")}});  // the first sheet is missing: the tool reports and waits
    ChildOptions options;
    options.program = tool_.Tool().string();
    ChildProcess tool(options);
    ASSERT_TRUE(tool.WaitForStdout("\r\n", 60s));
    // Caught, so that a temporary file could be removed first.
    const unsigned long long caught = std::stoull(tool.StatusField("SigCgt:"), nullptr, 16);
    EXPECT_NE(caught & (1ull << (signal_number - 1)), 0u);
    tool.Signal(signal_number);
    const std::optional<int> status = tool.WaitForExit(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signal_number);
    service_.reset();
  }
}

TEST_F(ToolWithService, AUsersFilesRefreshedByRootStayTheUsersAndTheUsersNextRunSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  namespace fs = std::filesystem;
  // The user's own copy of the tool, with data files of the user's, one of them with a second
  // name.
  fs::permissions(tool_.Root(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  WriteOldFiles();
  const fs::path second_name = tool_.Root() / "BrannocData" / "db" / "MapDB.previous";
  fs::create_hard_link(tool_.DataFile("MapDB.txt"), second_name);
  for (const fs::path& path : {tool_.Root(), tool_.Tool(), tool_.Root() / "BrannocData",
                               tool_.Root() / "BrannocData" / "db", tool_.DataFile("NpcList.txt"),
                               tool_.DataFile("MapDB.txt"), tool_.DataFile("PortalList.txt")}) {
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0) << path;
  }
  for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
    fs::permissions(tool_.DataFile(name),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});

  const ChildResult by_root = RunTool();
  ASSERT_EQ(by_root.exit_code, 0) << by_root.out;
  for (const char* name : {"NpcList.txt", "MapDB.txt", "PortalList.txt"}) {
    struct stat status {};
    ASSERT_EQ(::stat(tool_.DataFile(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kUser) << name;
    EXPECT_EQ(status.st_gid, kGroup) << name;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
  }
  EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(ReadWholeFile(second_name), kMapFile) << "a second name of a file sees the new sheet";

  ChildOptions as_user;
  as_user.program = tool_.Tool().string();
  as_user.run_as = std::make_pair(kUser, kGroup);
  const ChildResult by_user = RunToEnd(as_user, 60s);
  EXPECT_EQ(by_user.exit_code, 0);
  EXPECT_EQ(by_user.out, "");
  EXPECT_EQ(by_user.err, "");
}

// Data files that a user may write in a folder of root's that the user may not: the run
// rewrites them in place, as the same files; read-only ones are refused at the first, and
// every file is left as it was.
TEST_F(ToolWithService, AUserRefreshesTheWritableFilesOfAFolderThatIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  namespace fs = std::filesystem;
  constexpr fs::perms kFolderMode = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
  for (const fs::path& folder :
       {tool_.Root(), tool_.Root() / "BrannocData", tool_.Root() / "BrannocData" / "db"}) {
    fs::permissions(folder, kFolderMode);
  }
  const EnvironmentOverride english{
      {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
  const std::string npc_path =
      (fs::canonical(tool_.DataFile("NpcList.txt").parent_path()) / "NpcList.txt").string();
  const char* const names[] = {"NpcList.txt", "MapDB.txt", "PortalList.txt"};
  struct Case {
    const char* name;
    fs::perms mode;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"anybody may write them (0666)",
       fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec,
       0, ""},
      {"read-only (0444)", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       1, "EInOutError: ファイル \"" + npc_path + "\" を作成できません。Permission denied\r\n"},
  };
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WriteOldFiles();
    std::map<std::string, ino_t> inodes;
    std::map<std::string, std::string> old_content;
    for (const char* name : names) {
      fs::permissions(tool_.DataFile(name), test_case.mode);
      struct stat status {};
      ASSERT_EQ(::stat(tool_.DataFile(name).c_str(), &status), 0);
      inodes[name] = status.st_ino;
      old_content[name] = tool_.ReadDataFile(name);
    }

    ChildOptions as_user;
    as_user.program = tool_.Tool().string();
    as_user.run_as = std::make_pair(uid_t{65534}, gid_t{65534});
    const ChildResult run = RunToEnd(as_user, 60s);
    EXPECT_EQ(run.exit_code, test_case.exit_code);
    EXPECT_EQ(run.out, test_case.out);
    EXPECT_EQ(run.err, "");
    const bool refreshed = test_case.exit_code == 0;
    EXPECT_EQ(tool_.ReadDataFile("NpcList.txt"), refreshed ? kNpcFile : old_content["NpcList.txt"]);
    EXPECT_EQ(tool_.ReadDataFile("MapDB.txt"), refreshed ? kMapFile : old_content["MapDB.txt"]);
    EXPECT_EQ(tool_.ReadDataFile("PortalList.txt"),
              refreshed ? "\r\n" : old_content["PortalList.txt"]);
    for (const char* name : names) {
      struct stat status {};
      ASSERT_EQ(::stat(tool_.DataFile(name).c_str(), &status), 0);
      EXPECT_EQ(status.st_ino, inodes[name]) << name;
      EXPECT_EQ(status.st_uid, 0u) << name;
    }
    EXPECT_EQ(tool_.DataFolderEntries(), 3);
  }
}

TEST_F(ToolWithService, RunningOutOfMemoryIsReportedAndTheUserToldSo) {
  // The address space that a run with small sheets takes.
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv("")}});
  const ReportedRun small = RunUntilReported(plain_tool_);
  ASSERT_GT(small.peak_address_space_kib, 0);
  service_.reset();
  const rlim_t limit = (static_cast<rlim_t>(small.peak_address_space_kib) + (24 << 10)) << 10;

  // A sheet far larger than the room left goes through it all the same.
  const std::string kLastMissing =
      "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n";
  const std::string large = LargeSheet(size_t{64} << 20);
  Serve({{kNpcGid, Csv(large)}, {kMapGid, Csv("")}});
  const ReportedRun run = RunUntilReported(plain_tool_, {{RLIMIT_AS, limit}});
  EXPECT_EQ(run.out, kLastMissing);
  EXPECT_EQ(plain_tool_.ReadDataFile("NpcList.txt"), ShiftJISEncoding()->GetBytes(large + "\r\n"));
  service_.reset();

  // Thread stacks as large as the stack limit: the thread that receives the sheet beside the
  // work on it no longer fits, and the run ends before it asks for anything.
  const long peak = ExpectRefusedWithFilesUntouched(
      Csv(kNpcSheet), "EOutOfMemory: メモリが不足しています\r\n", plain_tool_, {},
      {{RLIMIT_AS, limit}, {RLIMIT_STACK, rlim_t{1} << 30}}, false);
  EXPECT_GT(peak, 0) << "the tool waits after the report, as after any failure";
}

// Memory running out at any point of a run, the name lookup, the TLS handshake and its set-up
// included, is reported as EOutOfMemory (libcurl reports a handshake short of memory as a TLS or
// certificate failure, and a lookup of 127.0.0.1 short of memory as a name not resolved). Every address space from the smallest that the tool starts in to the smallest that
// it succeeds in is tried, a step at a time: each run replaces the files or reports the
// shortage, and leaves each file either new or as it was.
TEST_F(ToolWithService, RunningOutOfMemoryAnywhereIsReportedAsSuch) {
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  const std::map<std::string, std::string> new_content = {
      {"NpcList.txt", kNpcFile}, {"MapDB.txt", kMapFile}, {"PortalList.txt", "\r\n"}};
  constexpr rlim_t kStep = rlim_t{64} << 10;
  constexpr rlim_t kLargest = rlim_t{512} << 20;
  bool started = false;  // a run has got as far as a report or a success
  int failed_before_request = 0;
  int failed_after_request = 0;
  rlim_t limit = rlim_t{8} << 20;
  for (; limit <= kLargest; limit += kStep) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KiB of address space");
    for (const auto& [name, content] : new_content) plain_tool_.WriteDataFile(name, "old " + name);
    const std::size_t requests_before = service_->Requests().size();
    ChildOptions options;
    options.program = plain_tool_.Tool().string();
    options.resource_limits = {{RLIMIT_AS, limit}, {RLIMIT_STACK, rlim_t{8} << 20}};
    const ChildResult run = RunToEnd(options, 60s);
    if (!started) {
      // Too small for the dynamic loader, or for the C++ run-time's own reserve for raising
      // exceptions: the tool itself has not begun.
      const bool loader_failed =
          run.exit_code == 127 &&
          run.err.find("error while loading shared libraries") != std::string::npos;
      const bool runtime_failed =
          run.exit_code == -1 &&
          run.err.find("terminate called without an active exception") != std::string::npos;
      if (loader_failed || runtime_failed) continue;
      started = true;
    }
    for (const auto& [name, content] : new_content) {
      const std::string file = plain_tool_.ReadDataFile(name);
      EXPECT_TRUE(file == content || file == "old " + name) << name << ": " << file;
    }
    EXPECT_EQ(plain_tool_.DataFolderEntries(), 3) << "no temporary file may stay behind";
    if (run.exit_code == 0) {
      EXPECT_EQ(run.out, "");
      for (const auto& [name, content] : new_content) {
        EXPECT_EQ(plain_tool_.ReadDataFile(name), content);
      }
      break;
    }
    ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
    ASSERT_EQ(run.out, "EOutOfMemory: メモリが不足しています\r\n") << run.err;
    ASSERT_EQ(run.err, "");
    ++(service_->Requests().size() == requests_before ? failed_before_request
                                                      : failed_after_request);
  }
  EXPECT_TRUE(started);
  EXPECT_LE(limit, kLargest) << "no run succeeded";
  // Some runs failed before the request went out: in setting up the connection, the name
  // lookup, its TLS library and the handshake.
  EXPECT_GT(failed_before_request, 0);
  std::printf(
      "[          ] out of memory before the request %d times, after it %d times; "
      "the first run that succeeded had %llu KiB\n",
      failed_before_request, failed_after_request, static_cast<unsigned long long>(limit >> 10));
}

}  // namespace
}  // namespace dbrefresh::test
