// The Windows executable, run under Wine against the same stand-in as the Linux one: the same
// answers must give the same files, and a failure the same report, in the ANSI code page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/EnvironmentOverride.h"
#include "tests/support/ImmutableFolder.h"
#include "tests/support/QueryValue.h"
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
  void Serve(const std::map<std::string, SheetAnswer>& answers,
             std::chrono::seconds lifetime = 120s) {
    StandInOptions options;
    options.port = DBREFRESH_TEST_PORT;
    options.sheets_file = WriteSheetsFile(scratch_.Root(), answers).string();
    options.lifetime_seconds = static_cast<int>(lifetime.count());
    service_ = std::make_unique<StandIn>(options);
  }
  // New answers for the running stand-in, which reads them at every request.
  void Reanswer(const std::map<std::string, SheetAnswer>& answers) {
    WriteSheetsFile(scratch_.Root(), answers);
  }

  static ChildOptions ToolRun(const std::filesystem::path& tool, bool under_wine) {
    ChildOptions options;
    options.program = under_wine ? kWine : tool.string();
    if (under_wine) options.arguments = {tool.string()};
    return options;
  }
  static ChildOptions ToolRun(const ToolFolder& folder, bool under_wine) {
    return ToolRun(folder.Tool(), under_wine);
  }
  // Leaves standard input open until the tool has reported or ended, then closes it.
  static ChildResult Finish(ChildProcess& tool, std::chrono::seconds limit) {
    tool.WaitForStdout("\r\n", limit);
    tool.CloseStdin();
    ChildResult result;
    const std::optional<int> status = tool.WaitForExit(limit);
    if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    result.out = tool.Stdout();
    result.err = tool.Stderr();
    return result;
  }
  // Runs the tool in `folder`, Windows' under Wine.
  static ChildResult Run(const ToolFolder& folder, bool under_wine,
                         std::chrono::seconds limit = 60s) {
    ChildProcess tool(ToolRun(folder, under_wine));
    return Finish(tool, limit);
  }
  // Runs one executable in its folder and expects it to succeed with `npc_file` as the first
  // sheet's file; returns the requests the stand-in logged during the run.
  std::vector<LoggedRequest> RunLogged(bool under_wine, const std::string& npc_file) {
    const size_t before = service_->Requests().size();
    const ToolFolder& folder = under_wine ? windows_tool_ : linux_tool_;
    const ChildResult run = Run(folder, under_wine);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(folder.ReadDataFile("NpcList.txt"), npc_file);
    std::vector<LoggedRequest> requests = service_->Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    return requests;
  }
  // Runs both tools at once, each in its own folder with the same old files; returns the
  // Linux tool's result, then Windows'.
  std::array<ChildResult, 2> RunBoth(std::chrono::seconds limit = 60s) {
    for (const ToolFolder* folder : {&linux_tool_, &windows_tool_}) {
      for (const char* name : kFiles) folder->WriteDataFile(name, std::string("old ") + name);
    }
    ChildProcess linux_run(ToolRun(linux_tool_, false));
    ChildProcess windows_run(ToolRun(windows_tool_, true));
    return {Finish(linux_run, limit), Finish(windows_run, limit)};
  }
  // Runs one executable over old files and expects it to fail with `line` (the Windows one
  // writes it in code page 932). Returns the requests that the run made.
  std::vector<LoggedRequest> RunToFailure(bool under_wine, const std::string& line) {
    const ToolFolder& folder = under_wine ? windows_tool_ : linux_tool_;
    for (const char* name : kFiles) folder.WriteDataFile(name, std::string("old ") + name);
    const size_t before = service_->Requests().size();
    const ChildResult run = Run(folder, under_wine);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, under_wine ? ShiftJISEncoding()->GetBytes(line) : line);
    std::vector<LoggedRequest> requests = service_->Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    return requests;
  }
  // When the stand-in logged the request after the first `before` ones (polled), or nothing
  // within `limit`.
  std::optional<std::chrono::steady_clock::time_point> NextRequestTime(
      size_t before, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (service_->Requests().size() <= before) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::chrono::steady_clock::now();
  }
  void ExpectOldFiles() const {
    for (const ToolFolder* folder : {&linux_tool_, &windows_tool_}) {
      for (const char* name : kFiles) {
        EXPECT_EQ(folder->ReadDataFile(name), std::string("old ") + name) << folder->Root();
      }
      EXPECT_EQ(folder->DataFolderEntries(), 3) << "no temporary file may stay behind";
    }
  }

  ToolFolder scratch_{ToolFolder::DataFolder::kMissing};
  ToolFolder linux_tool_;
  ToolFolder windows_tool_{ToolFolder::DataFolder::kPresent, DBREFRESH_WINDOWS_E2E_TOOL};
  // Wine writes in the ANSI code page of this locale: 932 for Japanese.
  EnvironmentOverride locale_{{"LC_ALL", "ja_JP.UTF-8"}};
  std::unique_ptr<StandIn> service_;
};

// The last sheet is empty and chunked: its only chunk is the last one, which Wine 8's WinHTTP
// fails to read (122) where Windows reads an empty body.
TEST_F(WindowsTool, WritesTheSameFilesAsTheLinuxTool) {
  SheetAnswer empty_chunked = Csv("");
  empty_chunked.framing = "chunked";
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, empty_chunked}});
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
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 3) << "no temporary file may stay behind";
}

// Every sheet is bounced through a second host name, which sets a cookie for the first, as the
// service does; each sheet's client keeps its cookies to itself, so no request carries one.
// (scripts/test gives the loopback address the second name: see with_wine.)
TEST_F(WindowsTool, FollowsTheBounceToTheContentHostWithoutCarryingCookies) {
  constexpr char kContentHost[] = "content.dbrefresh.test";
  Serve({{kNpcGid, Csv(kNpcSheet, kContentHost)},
         {kMapGid, Csv(kMapSheet, kContentHost)},
         {kPortalGid, Csv("", kContentHost)}});
  const ChildResult run = Run(windows_tool_, true);
  ASSERT_EQ(run.exit_code, 0) << run.out << " (does " << kContentHost
                              << " resolve to 127.0.0.1 here?)";
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("PortalList.txt"), "\r\n");
  const std::vector<LoggedRequest> requests = service_->Requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string gids[] = {kNpcGid, kMapGid, kPortalGid};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].host, i % 2 == 0 ? "localhost" : kContentHost);
    EXPECT_EQ(requests[i].target, ExportTarget(gids[i / 2]));
    EXPECT_EQ(requests[i].Header("User-Agent"), "dbrefresh/" DBREFRESH_PROJECT_VERSION);
    EXPECT_FALSE(requests[i].HasHeader("Cookie")) << requests[i].Header("Cookie");
  }
}

// The first sheet's host sets a cookie on its way to the sheet and gets it back with the next
// request of that sheet; the later sheets' requests carry none. Each executable in turn.
TEST_F(WindowsTool, ACookieGoesBackWithinItsSheetAndNoFurther) {
  const std::string sheet_path = "/content?text=" + QueryValue("a,b\r\n");
  Serve({{kNpcGid,
          RawAnswer("HTTP/1.1 302 Found\r\nLocation: /set-cookie?c=" + QueryValue("S1=1; Path=/") +
                    "&then=" + QueryValue(sheet_path) + "\r\nContent-Length: 0\r\n\r\n")},
         {kMapGid, Csv(kMapSheet)},
         {kPortalGid, Csv("")}});
  for (const bool under_wine : {false, true}) {
    SCOPED_TRACE(under_wine ? "Windows" : "Linux");
    const std::vector<LoggedRequest> requests = RunLogged(under_wine, "a,b\r\n\r\n");
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].target, sheet_path);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("Cookie"), i == 2 ? "S1=1" : "") << requests[i].target;
    }
  }
}

// Whether `header` is a Cookie value of cookie-octets only: "name=value" pairs and "; ".
bool OnlyCookieOctets(const std::string& header) {
  for (size_t i = 0; i < header.size(); ++i) {
    const auto byte = static_cast<unsigned char>(header[i]);
    if (header.compare(i, 2, "; ") == 0) {
      ++i;
    } else if (byte < 0x21 || byte > 0x7E || byte == '"' || byte == ',' || byte == ';' ||
               byte == '\\') {
      return false;
    }
  }
  return true;
}

// Cookies on the wire, each executable in turn: the first sheet's export sets cookies on its way
// (302) to the sheet, whose request carries what the store kept. A line with a CR or a byte
// beyond ASCII reaches no request (the cookie beside it does; a head with a bare CR is an
// invalid answer, to the Linux tool's reader and to the lines Wine's WinHTTP renders), a Domain equal to the host that set it reaches a name
// below it, a year 9999 expiry is kept and a year 1601 one is past, and the cookies past the
// store's bounds are not stored while the run goes on. (dbrefresh.test and
// content.dbrefresh.test: see with_wine in scripts/lib/setup.sh.)
TEST_F(WindowsTool, SendsOnlyTheCookiesItsStoreKeeps) {
  const std::string port = std::to_string(DBREFRESH_TEST_PORT);
  const std::string sheet_path = "/content?text=" + QueryValue("a,b\r\n");
  std::vector<std::string> fifty_five;
  std::string first_fifty;  // newest first
  for (int i = 10; i < 65; ++i) {
    fifty_five.push_back("c" + std::to_string(i) + "=" + std::string(100, 'v') + "; Path=/");
    if (i < 60) {
      const std::string pair = "c" + std::to_string(i) + "=" + std::string(100, 'v');
      first_fifty = first_fifty.empty() ? pair : pair + "; " + first_fifty;
    }
  }
  // Cookies of 1153 bytes: seven fill a Cookie value of 8083 bytes, the eighth does not fit.
  // (Under Wine 8, WinHTTP drops an answer's header line of 1523 bytes, where one of 1423 bytes
  // passes; Windows takes lines of many KiB. The lines here stay below that.)
  std::vector<std::string> eight_big;
  std::string first_seven;  // newest first
  for (int i = 1; i <= 8; ++i) {
    const std::string pair = "b" + std::to_string(i) + "=" + std::string(1150, 'v');
    eight_big.push_back(pair + "; Path=/");
    if (i <= 7) first_seven = first_seven.empty() ? pair : pair + "; " + first_seven;
  }
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::string setter_host;  // the host whose answer sets them; "" for the export's own
    std::string sheet_host;   // the sheet's host; "" for the export's
    std::string cookie;       // what the sheet's request carries
    bool refused = false;  // the head is an invalid answer
  };
  const std::vector<Case> cases = {
      {"a CR in the value", {"a=1\rX-Injected: yes; Path=/", "G=1; Path=/"}, "", "", "G=1", true},
      {"a value beyond ASCII", {"U=caf\xC3\xA9; Path=/", "G=1; Path=/"}, "", "", "G=1"},
      // Under code page 932 the last byte of あ leads a two-byte character that takes the line's
      // end: the rendered head loses the lines after it, WinHTTP's own reading keeps them.
      {"a value in Japanese", {"U=\xE3\x81\x82; Path=/", "G=1; Path=/"}, "", "", "G=1"},
      {"a Domain equal to the host",
       {"D=1; Domain=dbrefresh.test; Path=/", "H=1; Path=/"},
       "dbrefresh.test",
       "content.dbrefresh.test",
       "D=1"},
      {"an expiry in 9999", {"E=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Path=/"}, "", "", "E=1"},
      {"an expiry in 1601",
       {"P=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT; Path=/", "G=1; Path=/"},
       "",
       "",
       "G=1"},
      {"more cookies than one domain holds", fifty_five, "", "", first_fifty},
      {"more bytes than one Cookie value holds", eight_big, "", "", first_seven},
  };
  Serve({{kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sheet_url =
        c.sheet_host.empty() ? sheet_path : "https://" + c.sheet_host + ":" + port + sheet_path;
    std::string cookie_answer = "HTTP/1.1 302 Found\r\n";
    for (const std::string& set_cookie : c.set_cookies) {
      cookie_answer += "Set-Cookie: " + set_cookie + "\r\n";
    }
    cookie_answer += "Location: " + sheet_url + "\r\nContent-Length: 0\r\n\r\n";
    Reanswer({{kNpcGid, RawAnswer(c.setter_host.empty()
                                      ? cookie_answer
                                      : "HTTP/1.1 302 Found\r\nLocation: https://" +
                                            c.setter_host + ":" + port +
                                            RawAnswerPath(cookie_answer) +
                                            "\r\nContent-Length: 0\r\n\r\n")},
              {kMapGid, Csv(kMapSheet)},
              {kPortalGid, Csv("")}});
    for (const bool under_wine : {false, true}) {
      SCOPED_TRACE(under_wine ? "Windows" : "Linux");
      if (c.refused) {
        const std::vector<LoggedRequest> requests = RunToFailure(
            under_wine,
            "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
            "サーバーから無効な応答が返されました\r\n");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].HasHeader("Cookie"));
        continue;
      }
      const std::vector<LoggedRequest> requests = RunLogged(under_wine, "a,b\r\n\r\n");
      EXPECT_EQ((under_wine ? windows_tool_ : linux_tool_).ReadDataFile("MapDB.txt"), kMapFile);
      const size_t sheet = c.setter_host.empty() ? 1 : 2;
      ASSERT_EQ(requests.size(), sheet + 3);
      EXPECT_EQ(requests[sheet].target, sheet_path);
      EXPECT_EQ(requests[sheet].host, c.sheet_host.empty() ? requests[0].host : c.sheet_host);
      EXPECT_EQ(requests[sheet].Header("Cookie"), c.cookie);
      for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].HasHeader("X-Injected")) << requests[i].target;
        EXPECT_TRUE(OnlyCookieOctets(requests[i].Header("Cookie"))) << requests[i].Header("Cookie");
        if (i != sheet) {
          EXPECT_FALSE(requests[i].HasHeader("Cookie")) << requests[i].target;
        }
      }
    }
  }
}

// The second sheet's request goes out on the connection that the first sheet's answer left
// open, and the server answers it with bytes that are not HTTP, or with a status line cut short
// (which libcurl would send again by itself), then a bare close: the connection has answered, so
// the request is not sent again (on a new connection it would get the sheet). Both executables
// report the invalid answer and keep the file; the stand-in sees that request once.
TEST_F(WindowsTool, ARequestThatAKeptConnectionAnsweredIsNotSentAgain) {
  Serve({});
  const std::string line =
      "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
      "サーバーから無効な応答が返されました\r\n";
  for (const char* kept_answer : {"THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 200"}) {
    SCOPED_TRACE(kept_answer);
    SheetAnswer map = Csv(kMapSheet);
    map.raw_on_kept_connection = kept_answer;
    Reanswer({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, map}, {kPortalGid, Csv("")}});
    for (const bool under_wine : {false, true}) {
      SCOPED_TRACE(under_wine ? "Windows" : "Linux");
      const std::vector<LoggedRequest> requests = RunToFailure(under_wine, line);
      const ToolFolder& folder = under_wine ? windows_tool_ : linux_tool_;
      EXPECT_EQ(folder.ReadDataFile("NpcList.txt"), kNpcFile);
      EXPECT_EQ(folder.ReadDataFile("MapDB.txt"), "old MapDB.txt");
      EXPECT_EQ(folder.ReadDataFile("PortalList.txt"), "old PortalList.txt");
      EXPECT_EQ(requests.size(), 2u) << "the request went out again";
      if (requests.size() < 2) continue;
      EXPECT_EQ(requests[0].target, ExportTarget(kNpcGid));
      EXPECT_EQ(requests[1].target, ExportTarget(kMapGid));
      EXPECT_EQ(requests[1].connection, requests[0].connection)
          << "the second sheet's request did not go out on the kept connection";
    }
  }
}

// The first sheet's host sets a cookie and sends the client on to a server on the same host
// name (so the cookie would go along) whose certificate no compiled-in authority vouches for.
// The certificate is judged before the request goes out: the refusal is the certificate line,
// and that server never sees a request, nor the cookie. Linux refuses in the handshake; Windows
// judges the chain when WinHTTP is about to send (WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) and
// cancels by closing the request. Wine's WinHTTP writes the request all the same: under Wine
// only the refusal shows, and only Windows can show that nothing reached the server.
TEST_F(WindowsTool, NoRequestReachesAServerThatTheAuthoritiesDoNotVouchFor) {
  Serve({});
  const std::string untrusted =
      service_->Url("localhost", ExportTarget(kNpcGid), Listener::kUntrusted);
  Reanswer({{kNpcGid, RawAnswer("HTTP/1.1 302 Found\r\nSet-Cookie: S1=1; Path=/\r\nLocation: " +
                                untrusted + "\r\nContent-Length: 0\r\n\r\n")},
            {kMapGid, Csv(kMapSheet)}});
  const std::string line =
      "ENetHTTPCertificateException: サーバー証明書が無効であるか存在しません\r\n";
  for (const bool under_wine : {false, true}) {
    SCOPED_TRACE(under_wine ? "Windows" : "Linux");
    const std::vector<LoggedRequest> requests = RunToFailure(under_wine, line);
    const ToolFolder& folder = under_wine ? windows_tool_ : linux_tool_;
    for (const char* name : kFiles) {
      EXPECT_EQ(folder.ReadDataFile(name), std::string("old ") + name);
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].listener, "main");
    size_t reached = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].listener, "untrusted") << requests[i].target;
      ++reached;
    }
    if (under_wine) {
      std::cout << "[ SKIPPED  ] Windows: no request at the refused server (Wine's WinHTTP sent "
                << reached << ")\n";
      continue;
    }
    EXPECT_EQ(reached, 0u) << "the refused server saw the request";
  }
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
      // Over TLS the Windows executable refuses every body that only the connection's end
      // ends, close_notify or not: WinHTTP does not tell the two apart.
      {"a body that a bare close ends",
       [] {
         SheetAnswer answer = Csv("a,b\r\n");
         answer.framing = "cut";
         return answer;
       }()},
      {"half a body with Transfer-Encoding identity and the whole length",
       RawAnswer("HTTP/1.1 200 OK\r\n" + csv_head +
                     "Transfer-Encoding: identity\r\nContent-Length: 10\r\n\r\na,b\r\n",
                 "cut")},
      {"a redirect to another scheme",
       RawAnswer(
           "HTTP/1.1 302 Found\r\nLocation: ftp://files.invalid/x\r\nContent-Length: 0\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({{kNpcGid, c.answer}, {kMapGid, Csv(kMapSheet)}});
    const auto [linux_run, windows_run] = RunBoth();
    EXPECT_EQ(linux_run.exit_code, 1);
    EXPECT_EQ(windows_run.exit_code, 1);
    ASSERT_FALSE(linux_run.out.empty());
    EXPECT_EQ(windows_run.out, ShiftJISEncoding()->GetBytes(linux_run.out));
    ExpectOldFiles();
    service_.reset();
  }
}

// Heads that libcurl, WinHTTP and the tool could frame differently are invalid answers on both
// executables, whether the connection then ends with close_notify or a bare close; a chunked
// body cut before its last chunk is never a sheet; raw UTF-8 in an unrelated field under code
// page 932 does not cost an ordinary answer its framing.
TEST_F(WindowsTool, OneReadingOfEveryAnswersFraming) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n";
  const std::string chunk = "1e\r\nnew,row,that,is,thirty,bytes\r\n";
  struct Case {
    const char* name;
    std::string answer;
    // Only Windows' own WinHTTP shows the refusal: Wine takes a chunked body cut by a bare
    // close for whole, and never sees a close_notify mid-body (it waits the 60 s out).
    bool only_windows_shows;
  };
  const Case cases[] = {
      {"folded Transfer-Encoding", head + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunk + "0\r\n\r\n", false},
      {"a blank before the colon", head + "Transfer-Encoding : chunked\r\n\r\n" + chunk + "0\r\n\r\n", false},
      {"a parameter on chunked, no body", head + "Transfer-Encoding: chunked;ext=1\r\n\r\n", false},
      {"one whole chunk, no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk, true},
      {"a chunk 100 bytes short", head + "Transfer-Encoding: chunked\r\n\r\n82\r\n" +
                                      chunk.substr(4, 30), true},
  };
  for (const Case& c : cases) {
    for (const char* end : {"close", "cut"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + end);
      Serve({{kNpcGid, RawAnswer(c.answer, end)}, {kMapGid, Csv(kMapSheet)}});
      if (c.only_windows_shows) {
        std::cout << "Linux only under Wine: " << c.name << ", " << end << "\n";
        for (const char* name : kFiles) linux_tool_.WriteDataFile(name, std::string("old ") + name);
        const ChildResult linux_run = Run(linux_tool_, false);
        EXPECT_EQ(linux_run.exit_code, 1);
        EXPECT_EQ(linux_run.out,
                  "ENetHTTPResponseException: データの読み取り中にエラーが発生しました: (12030) "
                  "サーバーとの接続が異常終了しました\r\n");
        EXPECT_EQ(linux_tool_.ReadDataFile("NpcList.txt"), "old NpcList.txt");
      } else {
        const auto [linux_run, windows_run] = RunBoth();
        EXPECT_EQ(linux_run.exit_code, 1);
        EXPECT_EQ(windows_run.exit_code, 1);
        EXPECT_EQ(linux_run.out,
                  "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
                  "サーバーから無効な応答が返されました\r\n");
        EXPECT_EQ(windows_run.out, ShiftJISEncoding()->GetBytes(linux_run.out));
        ExpectOldFiles();
      }
      service_.reset();
    }
  }
  // Taken whole: raw UTF-8 before the length, as servers send in Content-Disposition.
  Serve({{kNpcGid, RawAnswer(head + "X-Name: \xE3\x81\x82\r\nContent-Length: 5\r\n\r\na,b\r\n")},
         {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv(kMapSheet)}});
  const auto [linux_run, windows_run] = RunBoth();
  EXPECT_EQ(linux_run.exit_code, 0) << linux_run.out;
  EXPECT_EQ(windows_run.exit_code, 0) << windows_run.out;
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), linux_tool_.ReadDataFile("NpcList.txt"));
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt").substr(0, 5), "a,b\r\n");
  service_.reset();

  // A length written with blanks about it, or twice, still bounds the body: the bytes past it
  // (which Wine's WinHTTP hands over) are never part of the sheet.
  for (const char* length : {"Content-Length: 5 \r\n", "Content-Length: 5\t\r\n",
                             "Content-Length:\t5\r\n", "Content-Length: 5\r\nContent-Length: 5\r\n"}) {
    SCOPED_TRACE(length);
    Serve({{kNpcGid, RawAnswer(head + length + "\r\na,b\r\nc,d,e\r\n")},
           {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv(kMapSheet)}});
    const auto [linux_bounded, windows_bounded] = RunBoth();
    EXPECT_EQ(linux_bounded.exit_code, 0) << linux_bounded.out;
    EXPECT_EQ(windows_bounded.exit_code, 0) << windows_bounded.out;
    // The sheet's text, with the line end the tool gives its last line.
    EXPECT_EQ(linux_tool_.ReadDataFile("NpcList.txt"), "a,b\r\n\r\n");
    EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "a,b\r\n\r\n");
    service_.reset();
  }

  // Never a page: under code page 932 Wine's rendering of the head loses the Content-Type line
  // that follows raw UTF-8 (in its own reading of the fields too), so the Windows tool refuses
  // the answer as invalid; where the line survives it is the page's refusal, as on Linux.
  const std::string page = "<html>sign in</html>";
  Serve({{kNpcGid, RawAnswer("HTTP/1.1 200 OK\r\nX-Name: \xE3\x81\x82\r\nContent-Type: text/html\r\n"
                             "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page)}});
  const auto [linux_page, windows_page] = RunBoth();
  EXPECT_EQ(linux_page.exit_code, 1);
  EXPECT_EQ(windows_page.exit_code, 1);
  const std::string page_line = linux_page.out;
  EXPECT_EQ(page_line, "ENetHTTPContentException: サーバーの応答がシートではありません: text/html\r\n");
  const std::string invalid_line =
      "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
      "サーバーから無効な応答が返されました\r\n";
  EXPECT_THAT(windows_page.out, testing::AnyOf(ShiftJISEncoding()->GetBytes(page_line),
                                               ShiftJISEncoding()->GetBytes(invalid_line)));
  ExpectOldFiles();
}

// The first sheet is redirected somewhere it cannot be fetched from: a server that must be
// refused, nobody listening, a name that does not resolve, a chain of redirects too long, a
// server that never answers. Both executables report the same line and keep every file.
TEST_F(WindowsTool, ReportsEachFailureOnTheWayWithTheLinuxToolsLine) {
  Serve({}, 240s);
  const auto redirect_to = [](const std::string& location) {
    return RawAnswer("HTTP/1.1 302 Found\r\nLocation: " + location +
                     "\r\nContent-Length: 0\r\n\r\n");
  };
  const std::string sheet_path = ExportTarget(kNpcGid);
  struct Case {
    const char* name;
    std::string location;
    std::string line_start;  // of the Linux tool's line
    std::chrono::seconds limit = 60s;
    // Where Wine answers otherwise than Windows: the line the program gives under Wine.
    std::string wine_line = "";
  };
  const std::string refused_certificate =
      "ENetHTTPCertificateException: サーバー証明書が無効であるか存在しません\r\n";
  const Case cases[] = {
      {"an untrusted certificate", service_->Url("localhost", sheet_path, Listener::kUntrusted),
       refused_certificate},
      {"an expired certificate", service_->Url("localhost", sheet_path, Listener::kExpired),
       refused_certificate},
      {"a certificate for another host",
       service_->Url("localhost", sheet_path, Listener::kWrongHost), refused_certificate},
      {"nobody listening", "https://localhost:" + std::to_string(ClosedPort()) + "/",
       "ENetHTTPClientException: データの送信中にエラーが発生しました: (12029) "},
      {"a name that does not resolve", "https://sheets.invalid/",
       "ENetHTTPClientException: データの送信中にエラーが発生しました: (12007) "},
      // Wine reports a required client certificate as a refused server certificate (12157,
      // which the program takes for 12175); Windows names the client certificate (12044).
      {"a client certificate required",
       service_->Url("localhost", sheet_path, Listener::kClientCert),
       "ENetHTTPCertificateException: クライアントからの証明書が指定されていません\r\n", 60s,
       refused_certificate},
      {"too many redirects", service_->Url("localhost", "/chain/10"),
       "ENetHTTPRequestException: リダイレクトの最大数 (5) を超えました\r\n"},
      // The tools' own time-out of 60 s runs out.
      {"a server that never answers", service_->Url("localhost", "/", Listener::kSilent),
       "ENetHTTPClientException: データの送信中にエラーが発生しました: (12002) ", 100s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reanswer({{kNpcGid, redirect_to(c.location)}, {kMapGid, Csv(kMapSheet)}});
    const auto [linux_run, windows_run] = RunBoth(c.limit);
    EXPECT_EQ(linux_run.exit_code, 1);
    EXPECT_EQ(windows_run.exit_code, 1);
    EXPECT_EQ(linux_run.out.substr(0, c.line_start.size()), c.line_start) << linux_run.out;
    EXPECT_EQ(windows_run.out,
              ShiftJISEncoding()->GetBytes(c.wine_line.empty() ? linux_run.out : c.wine_line));
    ExpectOldFiles();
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
// written, as the Linux tool refuses it, and at once, since no program's hold makes it
// writable; the system's text after the file's name is Windows'.
TEST_F(WindowsTool, RefusesAReadOnlyDataFileAtOnceAndKeepsIt) {
  Serve({{kNpcGid, Csv(kNpcSheet)}});
  windows_tool_.WriteDataFile("NpcList.txt", "old");
  std::filesystem::permissions(windows_tool_.DataFile("NpcList.txt"),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  ChildProcess tool(ToolRun(windows_tool_, true));
  const auto asked = NextRequestTime(0);
  ASSERT_TRUE(asked.has_value()) << "the tool asked for no sheet";
  ASSERT_TRUE(tool.WaitForStdout("\r\n", 30s));
  const auto refused_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - *asked);
  std::cout << "a read-only file refused " << refused_after.count()
            << " ms after the sheet was asked for\n";
  EXPECT_LT(refused_after, 500ms) << "a read-only file was waited for";
  const ChildResult run = Finish(tool, 30s);
  EXPECT_EQ(run.exit_code, 1);
  const std::string lead = ShiftJISEncoding()->GetBytes("EInOutError: ファイル \"");
  EXPECT_EQ(run.out.substr(0, lead.size()), lead) << run.out;
  EXPECT_NE(run.out.find(ShiftJISEncoding()->GetBytes("NpcList.txt\" を作成できません。")),
            std::string::npos)
      << run.out;
  // The system's text keeps its full stop.
  EXPECT_TRUE(run.out.ends_with(ShiftJISEncoding()->GetBytes("。\r\n"))) << run.out;
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "old");
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 1) << "no temporary file may stay behind";
}

// A Windows program of the tests' own that holds a file shared with nobody, as a virus scanner
// or an indexer may, from its making until Release().
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& file) : holder_(HolderRun(file)) {
    held_ = holder_.WaitForStdout("held\r\n", 20s);
  }
  bool Held() const { return held_; }
  const std::string& Said() const { return holder_.Stdout(); }
  void Release() {
    holder_.CloseStdin();
    holder_.WaitForExit(10s);
  }

 private:
  static ChildOptions HolderRun(const std::filesystem::path& file) {
    ChildOptions options;
    options.program = kWine;
    options.arguments = {
        (std::filesystem::path(DBREFRESH_WINDOWS_E2E_TOOL).parent_path() / "hold_file.exe")
            .string(),
        "Z:" + file.string()};
    return options;
  }

  ChildProcess holder_;
  bool held_ = false;
};

// Milliseconds from `start` until now.
long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// A program that holds a data file shared with nobody (a scanner, an indexer, a sync client) is
// waited for, about 2 s for one file: let go 300 ms into the wait, the sheet is replaced; held
// on, the failure line comes once the wait is over, the line that the refusal gives at once,
// and the old file stays; Ctrl+C in the wait ends the run at once with the old file and no
// temporary file. Held from before the run, the opening of the data file waits; taken while
// the sheet arrives (after that opening), the rename waits, or in a folder that refuses new
// files the in-place rewrite's opening of the file. Wine, like Windows, refuses a file that
// another process holds without sharing; which code each call gives (a sharing violation here)
// Windows may give otherwise (access denied for a file being deleted), which Wine cannot show.
TEST_F(WindowsTool, WaitsAMomentForAProgramThatHoldsTheDataFile) {
  enum class Hold { kFromTheStart, kWhileTheSheetArrives };
  enum class End { kLetGo, kHeldOn, kInterrupted };
  struct Case {
    const char* name;
    Hold hold;
    End end;
    bool folder_refuses_new_files = false;
  };
  const Case cases[] = {
      {"held from the start, let go", Hold::kFromTheStart, End::kLetGo},
      {"held from the start, held on", Hold::kFromTheStart, End::kHeldOn},
      {"held from the start, Ctrl+C", Hold::kFromTheStart, End::kInterrupted},
      {"taken at the rename, let go", Hold::kWhileTheSheetArrives, End::kLetGo},
      {"taken at the rename, held on", Hold::kWhileTheSheetArrives, End::kHeldOn},
      {"taken at the rename, Ctrl+C", Hold::kWhileTheSheetArrives, End::kInterrupted},
      {"taken at the rewrite in place, let go", Hold::kWhileTheSheetArrives, End::kLetGo, true},
      {"taken at the rewrite in place, held on", Hold::kWhileTheSheetArrives, End::kHeldOn, true},
  };
  // The sheet that arrives slowly: its whole answer (174 bytes) a byte every 20 ms, so about
  // 3.5 s from the request to its last byte, the head after about 1.4 s.
  std::string body;
  for (int row = 0; row < 20; ++row) body += "a,b\r\n";
  const std::string slow_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_LE(slow_answer.size(), 200u);
  const auto slow_answer_takes = std::chrono::milliseconds(20 * slow_answer.size());
  Serve({});
  const std::string slow_sheet =
      service_->Url("localhost", RawAnswerPath(slow_answer) + "&trickle=200&ms=20");
  const std::filesystem::path npc = windows_tool_.DataFile("NpcList.txt");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool slow = c.hold == Hold::kWhileTheSheetArrives;
    Reanswer({{kNpcGid, slow ? RawAnswer("HTTP/1.1 302 Found\r\nLocation: " + slow_sheet +
                                         "\r\nContent-Length: 0\r\n\r\n")
                             : Csv(kNpcSheet)},
              {kMapGid, Csv(kMapSheet)},
              {kPortalGid, Csv("")}});
    for (const char* name : kFiles) windows_tool_.WriteDataFile(name, std::string("old ") + name);
    const std::optional<ImmutableFolder> locked =
        c.folder_refuses_new_files
            ? std::optional<ImmutableFolder>(std::in_place, windows_tool_.DataFile("").parent_path())
            : std::nullopt;
    if (locked && !locked->Held()) {
      std::cout << c.name << ": skipped, this file system cannot make a folder immutable\n";
      continue;
    }

    std::optional<HeldFile> held;
    if (!slow) {
      held.emplace(npc);
      ASSERT_TRUE(held->Held()) << held->Said();
    }
    const size_t before = service_->Requests().size();
    ChildProcess tool(ToolRun(windows_tool_, true));
    const auto asked = NextRequestTime(before);
    ASSERT_TRUE(asked.has_value()) << "the tool asked for no sheet";
    // When the wait begins: at once for the opening of a held file; at the sheet's last byte
    // for the rename or the rewrite, the file having been taken in between.
    auto wait_began = *asked;
    if (slow) {
      const auto bounced = NextRequestTime(before + 1);
      ASSERT_TRUE(bounced.has_value()) << "the bounce was not followed";
      wait_began = *bounced + slow_answer_takes;
      std::this_thread::sleep_for(1800ms);
      held.emplace(npc);
      ASSERT_TRUE(held->Held()) << held->Said();
      ASSERT_LT(std::chrono::steady_clock::now(), wait_began - 300ms)
          << "the file was taken too late to be held at the rename";
      EXPECT_EQ(tool.Stdout(), "");
    }

    switch (c.end) {
      case End::kLetGo: {
        std::this_thread::sleep_until(wait_began + 300ms);
        held->Release();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (windows_tool_.ReadDataFile("NpcList.txt") == "old NpcList.txt" &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(2ms);
        }
        const long replaced_after = MillisecondsSince(wait_began);
        std::cout << c.name << ": replaced " << replaced_after << " ms into the wait\n";
        const ChildResult run = Finish(tool, 30s);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), slow ? body + "\r\n" : kNpcFile);
        EXPECT_EQ(windows_tool_.ReadDataFile("MapDB.txt"), kMapFile);
        EXPECT_GE(replaced_after, 300);
        EXPECT_LT(replaced_after, 1500) << "the file was not taken soon after it was let go";
        break;
      }
      case End::kHeldOn: {
        ASSERT_TRUE(tool.WaitForStdout("\r\n", 20s));
        const long failed_after = MillisecondsSince(wait_began);
        std::cout << c.name << ": failed " << failed_after << " ms into the wait: " << tool.Stdout();
        const ChildResult run = Finish(tool, 30s);
        held->Release();
        EXPECT_EQ(run.exit_code, 1);
        if (slow) {
          EXPECT_EQ(run.out,
                    ShiftJISEncoding()->GetBytes("EWriteError: ストリームへの書き込みエラー\r\n"));
        } else {
          const std::string lead = ShiftJISEncoding()->GetBytes("EInOutError: ファイル \"");
          EXPECT_EQ(run.out.substr(0, lead.size()), lead) << run.out;
          EXPECT_NE(
              run.out.find(ShiftJISEncoding()->GetBytes("NpcList.txt\" を作成できません。")),
              std::string::npos)
              << run.out;
        }
        EXPECT_GE(failed_after, 1900) << "the failure came before the wait was over";
        EXPECT_LT(failed_after, 4000) << "the wait went on past its bound";
        break;
      }
      case End::kInterrupted: {
        std::this_thread::sleep_until(wait_began + 500ms);
        ASSERT_EQ(tool.Stdout(), "") << "the wait ended before Ctrl+C";
        const auto interrupted = std::chrono::steady_clock::now();
        tool.Signal(SIGINT);
        EXPECT_TRUE(tool.WaitForExit(5s).has_value()) << "Ctrl+C did not end the run";
        const long ended_after = MillisecondsSince(interrupted);
        std::cout << c.name << ": ended " << ended_after << " ms after Ctrl+C\n";
        EXPECT_LT(ended_after, 1000) << "Ctrl+C waited for the wait";
        EXPECT_EQ(tool.Stdout(), "");
        held->Release();
        break;
      }
    }
    if (c.end != End::kLetGo) {
      for (const char* name : kFiles) {
        EXPECT_EQ(windows_tool_.ReadDataFile(name), std::string("old ") + name);
      }
    }
    EXPECT_EQ(windows_tool_.DataFolderEntries(), 3) << "no temporary file may stay behind";
  }
}

// Ctrl+C while a sheet arrives (Wine hands SIGINT to the console's control handlers as
// CTRL_C_EVENT) ends the run, and its handler removes the temporary file; a kill leaves it, and
// the next run removes it on its way. The old file stays either way.
TEST_F(WindowsTool, NoTemporaryFileOutlivesAnInterruptOrTheRunAfterAKill) {
  std::string body;
  for (int row = 0; row < 40; ++row) body += "a,b\r\n";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  Serve({});
  // The head and the first part of the body a byte every 50 ms: about 10 s in all.
  const std::string trickle =
      service_->Url("localhost", RawAnswerPath(answer) + "&trickle=200&ms=50");
  for (const int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    Reanswer({{kNpcGid, RawAnswer("HTTP/1.1 302 Found\r\nLocation: " + trickle +
                                  "\r\nContent-Length: 0\r\n\r\n")}});
    windows_tool_.WriteDataFile("NpcList.txt", "old");
    ChildProcess run(ToolRun(windows_tool_, true));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (windows_tool_.DataFolderEntries() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(windows_tool_.DataFolderEntries(), 2) << "the temporary file did not appear";
    run.Signal(signal);
    EXPECT_TRUE(run.WaitForExit(5s).has_value()) << "the signal did not end the run";
    EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "old");
    EXPECT_EQ(windows_tool_.DataFolderEntries(), signal == SIGKILL ? 2 : 1);
  }
  Reanswer({{kNpcGid, Csv(kNpcSheet)}});
  const ChildResult next = Run(windows_tool_, true);
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile) << next.out;
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 1) << "the killed run's temporary file stayed";
}

// Where the executable sits decides the data files' paths, and Windows' rules refuse some: a
// path of 260 characters or more (the executable's own path stays under, so that it starts)
// and a colon in a folder's name (which Wine lets through from the Linux file system).
TEST_F(WindowsTool, RefusesAFolderWhosePathWindowsCannotTake) {
  Serve({{kNpcGid, Csv(kNpcSheet)}});
  // Wine names the Linux path /x Z:\x, two characters more.
  const std::string root = scratch_.Root().string();
  const size_t deep_length = 234 - root.size() - 2;  // a folder of 236 characters for Windows
  ASSERT_LT(root.size(), 100u);
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::string line;
  };
  const Case cases[] = {
      {"a path too long",
       scratch_.Root() / std::string(deep_length / 2, 'd') /
           std::string(deep_length - deep_length / 2, 'e'),
       "EPathTooLongException: 指定されたパスが長すぎます\r\n"},
      {"a colon in a folder's name", scratch_.Root() / "sheets:old",
       "ENotSupportedException: パスの形式がサポートされていません\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path data = c.folder / "BrannocData" / "db";
    std::filesystem::create_directories(data);
    const std::filesystem::path tool = c.folder / windows_tool_.Tool().filename();
    std::filesystem::copy_file(windows_tool_.Tool(), tool);
    WriteWholeFile(data / "NpcList.txt", "old");
    ChildProcess run(ToolRun(tool, true));
    const ChildResult result = Finish(run, 60s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, ShiftJISEncoding()->GetBytes(c.line));
    EXPECT_EQ(ReadWholeFile(data / "NpcList.txt"), "old");
    EXPECT_EQ(EntriesIn(data), 1);
  }
}

// A file-size limit makes the write fail (Wine's process cannot ignore the signal that the
// limit sends, so the test does that for it): the old file stays, no temporary file is left.
TEST_F(WindowsTool, AFailedWriteIsReportedAndLeavesTheOldFile) {
  Serve({{kNpcGid, Csv(kNpcSheet)}});
  windows_tool_.WriteDataFile("NpcList.txt", "old");
  ChildOptions options = ToolRun(windows_tool_, true);
  options.resource_limits = {{RLIMIT_FSIZE, 2}};
  options.ignored_signals = {SIGXFSZ};
  ChildProcess run(options);
  const ChildResult result = Finish(run, 60s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            ShiftJISEncoding()->GetBytes("EWriteError: ストリームへの書き込みエラー\r\n"));
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "old");
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 1) << "no temporary file may stay behind";
}

// The file's inode number; 0 when it cannot be read.
ino_t InodeOf(const std::filesystem::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A data file with a second name gets the new sheet under both; one that is a symbolic link
// stays a link and the file it leads to gets the new sheet. A sheet that fails leaves both
// names of its file as they were.
TEST_F(WindowsTool, KeepsLinksOfTheDataFiles) {
  Serve({{kNpcGid, Csv(kNpcSheet)},
         {kMapGid, Csv(kMapSheet)},
         {kPortalGid, Answer("<html>gone</html>", 404, "Not Found", "text/html")}});
  for (const char* name : kFiles) windows_tool_.WriteDataFile(name, "old");
  const std::filesystem::path root = windows_tool_.Root();
  std::filesystem::create_hard_link(windows_tool_.DataFile("NpcList.txt"), root / "NpcList.bak");
  std::filesystem::create_hard_link(windows_tool_.DataFile("PortalList.txt"),
                                    root / "PortalList.bak");
  std::filesystem::create_directory(root / "shared");
  std::filesystem::rename(windows_tool_.DataFile("MapDB.txt"), root / "shared" / "MapDB.txt");
  std::filesystem::create_symlink("../../shared/MapDB.txt", windows_tool_.DataFile("MapDB.txt"));
  const ino_t npc = InodeOf(windows_tool_.DataFile("NpcList.txt"));

  const ChildResult run = Run(windows_tool_, true);
  EXPECT_EQ(run.out,
            ShiftJISEncoding()->GetBytes(
                "ENetHTTPStatusException: サーバーがエラーを返しました: (404) Not Found\r\n"));
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(ReadWholeFile(root / "NpcList.bak"), kNpcFile);
  EXPECT_EQ(InodeOf(windows_tool_.DataFile("NpcList.txt")), npc);
  EXPECT_TRUE(std::filesystem::is_symlink(windows_tool_.DataFile("MapDB.txt")));
  EXPECT_EQ(ReadWholeFile(root / "shared" / "MapDB.txt"), kMapFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("PortalList.txt"), "old");
  EXPECT_EQ(ReadWholeFile(root / "PortalList.bak"), "old");
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 3);
  EXPECT_EQ(EntriesIn(root / "shared"), 1);
}

// A folder that refuses new files, holding files that may be written: the files are rewritten
// in place (the same files, new content) and nothing is left anywhere; a read-only file is
// refused as before, and a failed write leaves the old content.
TEST_F(WindowsTool, RewritesInPlaceWhereTheFolderRefusesANewFile) {
  Serve({{kNpcGid, Csv(kNpcSheet)}, {kMapGid, Csv(kMapSheet)}, {kPortalGid, Csv("")}});
  for (const char* name : kFiles) windows_tool_.WriteDataFile(name, "old");
  const std::filesystem::path folder = windows_tool_.DataFile("").parent_path();
  ino_t inodes[3];
  for (int i = 0; i < 3; ++i) inodes[i] = InodeOf(windows_tool_.DataFile(kFiles[i]));

  {
    const ImmutableFolder locked(folder);
    if (!locked.Held()) GTEST_SKIP() << "this file system cannot make a folder immutable";
    ChildOptions limited = ToolRun(windows_tool_, true);
    limited.resource_limits = {{RLIMIT_FSIZE, 2}};
    limited.ignored_signals = {SIGXFSZ};
    ChildProcess failing(limited);
    const ChildResult failed = Finish(failing, 60s);
    EXPECT_EQ(failed.out,
              ShiftJISEncoding()->GetBytes("EWriteError: ストリームへの書き込みエラー\r\n"));
    EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), "old");

    std::filesystem::permissions(windows_tool_.DataFile("MapDB.txt"),
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    const ChildResult refused = Run(windows_tool_, true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out.substr(0, 13), "EInOutError: ") << refused.out;
    EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile);
    EXPECT_EQ(windows_tool_.ReadDataFile("MapDB.txt"), "old");

    std::filesystem::permissions(windows_tool_.DataFile("MapDB.txt"),
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    const ChildResult run = Run(windows_tool_, true);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(windows_tool_.ReadDataFile("NpcList.txt"), kNpcFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("MapDB.txt"), kMapFile);
  EXPECT_EQ(windows_tool_.ReadDataFile("PortalList.txt"), "\r\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(InodeOf(windows_tool_.DataFile(kFiles[i])), inodes[i]) << kFiles[i];
  }
  EXPECT_EQ(windows_tool_.DataFolderEntries(), 3);
}

}  // namespace
}  // namespace dbrefresh::test
