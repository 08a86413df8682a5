// A data file replaced whole through a hidden temporary file beside it, what Windows refuses,
// and that no temporary file is ever left behind.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/windows/ConsoleEventsHeld.h"
#include "platform/windows/InPlaceCalls.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/Win32.h"
#include "tests/platform/windows/TestProcess.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The one entry of `folder` beside the data file `file` (its temporary file); none unless there
// is exactly one.
std::optional<fs::path> TemporaryBeside(const fs::path& file) {
  const std::set<std::string> names = Names(file.parent_path());
  if (names.size() != 2 || !names.contains(file.filename().string())) return std::nullopt;
  for (const std::string& name : names) {
    if (name != file.filename().string()) return file.parent_path() / name;
  }
  return std::nullopt;
}

std::string CreationRefused(const fs::path& path, DWORD error) {
  return "EInOutError: ファイル \"" + path.string() + "\" を作成できません。" +
         SystemErrorText(static_cast<int>(error));
}

void Replace(const fs::path& path, const std::string& bytes) {
  AtomicFile file(path.string());
  file.Write(bytes);
  file.Commit();
}

TEST(AtomicFileTest, WritesANewFileAndReplacesAnOldOneWhole) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  Replace(file, "first\r\n");
  EXPECT_EQ(ReadFile(file), "first\r\n");
  WriteFile(file, std::string(10000, 'o'));
  Replace(file, "a,b\r\n\r\n");
  EXPECT_EQ(ReadFile(file), "a,b\r\n\r\n");
  Replace(file, "");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
  // The temporary file's hidden attribute does not come along: the file stays replaceable.
  const DWORD attributes = ::GetFileAttributesW(file.wstring().c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
            0u);
}

TEST(AtomicFileTest, TheTemporaryFileIsHiddenBesideTheFileUntilCommit) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "MapDB.txt";
  WriteFile(file, "old");
  {
    AtomicFile atomic(file.string());
    atomic.Write("new");
    const std::optional<fs::path> temporary = TemporaryBeside(file);
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->filename().string().starts_with(".MapDB.txt."));
    EXPECT_NE(::GetFileAttributesW(temporary->wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(ReadFile(file), "old");
    atomic.Commit();
  }
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"MapDB.txt"});
}

// Given up while another opener holds its temporary file to delete it, sharing no deletion (the
// only hold that the writer's own open handle admits), the writer waits for it to let go, then
// removes its file.
TEST(AtomicFileTest, GivenUpItRemovesItsTemporaryFileOnceAnotherOpenerLetsGo) {
  using namespace std::chrono_literals;
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  WriteFile(file, "old");
  std::optional<AtomicFile> atomic(std::in_place, file.string());
  atomic->Write("new");
  const std::optional<fs::path> beside = TemporaryBeside(file);
  ASSERT_TRUE(beside);
  const fs::path temporary = *beside;
  UniqueHandle other(::CreateFileW(temporary.wstring().c_str(), DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other.IsOpen());
  std::thread letting_go([&] {
    ::Sleep(300);
    other.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  atomic.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  letting_go.join();
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
  EXPECT_GE(took, 250ms) << "it did not wait";
  EXPECT_LT(took, 2000ms);
}

TEST(AtomicFileTest, GivenUpBeforeCommitLeavesTheFileAndNoTemporaryFile) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "PortalList.txt";
  WriteFile(file, "old");
  {
    AtomicFile atomic(file.string());
    atomic.Write("new content");
  }
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"PortalList.txt"});
}

// The first try of the rename meets another program's hold, and meanwhile the file is made
// read-only: the try after the pause must not replace it.
int renames_tried = 0;
BOOL WINAPI HeldWhileMadeReadOnly(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (renames_tried++ == 0) {
    ::SetFileAttributesW(to, FILE_ATTRIBUTE_READONLY);
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return ::MoveFileExW(from, to, flags);
}

TEST(AtomicFileTest, AFileMadeReadOnlyWhileTheRenameWaitsIsKept) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  WriteFile(file, "old");
  renames_tried = 0;
  InPlaceRewriteCalls().move_file = HeldWhileMadeReadOnly;
  const std::string outcome = test::Outcome([&] { Replace(file, "new"); });
  InPlaceRewriteCalls().move_file = ::MoveFileExW;
  const DWORD attributes = ::GetFileAttributesW(file.wstring().c_str());
  ::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(outcome, "EWriteError: ストリームへの書き込みエラー");
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
}

// A rename refused for good: the temporary file stays until the object goes, and keeps its
// mark meanwhile, so that a run killed there leaves a file the next run knows for its leftover.
BOOL WINAPI RenameRefused(LPCWSTR, LPCWSTR, DWORD) {
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

TEST(AtomicFileTest, ARefusedRenameLeavesTheTemporaryFileMarkedUntilItGoes) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "MapDB.txt";
  WriteFile(file, "old");
  {
    AtomicFile atomic(file.string());
    atomic.Write("new");
    InPlaceRewriteCalls().move_file = RenameRefused;
    const std::string outcome = test::Outcome([&] { atomic.Commit(); });
    InPlaceRewriteCalls().move_file = ::MoveFileExW;
    EXPECT_EQ(outcome, "EWriteError: ストリームへの書き込みエラー");
    const std::optional<fs::path> temporary = TemporaryBeside(file);
    ASSERT_TRUE(temporary);
    EXPECT_EQ(::GetFileAttributesW(temporary->wstring().c_str()) &
                  (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  }
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"MapDB.txt"});
}

// In a child started as a second instance of the writer, for the action "replace <pause>
// <content> <path>": replaces the file at <path> with <content> as a run of the tool does,
// pausing where <pause> says ("written": once the content is written, before the commit;
// "in-flush": as it comes to the flush; "in-rename": as it comes to the rename; "-": nowhere).
// It says where on standard output ("written", "flushing", "moving") and goes on once a line comes on standard input, or the input ends,
// so that a test can run a second replacement meanwhile or kill it there. Ends with 0 once
// the file is in place, 1 after a failure.
void PauseAt(std::string_view where) {
  test::WriteRaw(STD_OUTPUT_HANDLE, where);
  char line[16];
  DWORD got = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
}

BOOL WINAPI FlushWhenTold(HANDLE file) {
  PauseAt("flushing\n");
  return ::FlushFileBuffers(file);
}

BOOL WINAPI MoveWhenTold(LPCWSTR from, LPCWSTR to, DWORD flags) {
  PauseAt("moving\n");
  return ::MoveFileExW(from, to, flags);
}

[[maybe_unused]] const bool kChildDone = [] {
  const std::optional<std::string> action = test::ChildAction();
  if (!action) return false;
  std::istringstream words(*action);
  std::string verb, pause, content, path;
  words >> verb >> pause >> content;
  std::getline(words >> std::ws, path);
  if (verb != "replace") ::ExitProcess(2);
  if (pause == "in-flush") InPlaceRewriteCalls().flush_file = FlushWhenTold;
  if (pause == "in-rename") InPlaceRewriteCalls().move_file = MoveWhenTold;
  const std::string outcome = test::Outcome([&] {
    AtomicFile file(path);
    file.Write(content);
    if (pause == "written") PauseAt("written\n");
    file.Commit();
  });
  test::WriteRaw(STD_OUTPUT_HANDLE, outcome + "\n");
  ::ExitProcess(outcome == "ok" ? 0 : 1);
}();

// A second instance of the writer in a child process, replacing `file` with `content` (no
// blanks) and pausing where `pause` says; killed at the end of the test if it still runs.
class SecondInstance {
 public:
  SecondInstance(const fs::path& file, const std::string& content, const std::string& pause)
      : output_(test::MakePipe()),
        input_(test::MakePipe()),
        run_("replace " + pause + " " + content + " " + file.string(), input_.read.Get(),
             output_.write.Get(), output_.write.Get()) {
    output_.write.Close();
    input_.read.Close();
  }

  // Whether its output holds `word` within 30 s.
  bool Says(const std::string& word) {
    for (int waited = 0; said_.find(word) == std::string::npos && waited < 3000; ++waited) {
      DWORD available = 0;
      if (!::PeekNamedPipe(output_.read.Get(), nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        ::Sleep(10);
        continue;
      }
      std::string bytes(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(output_.read.Get(), bytes.data(), available, &got, nullptr)) break;
      said_.append(bytes, 0, got);
    }
    return said_.find(word) != std::string::npos;
  }
  const std::string& Said() const { return said_; }
  // Lets a paused instance go on.
  void Go() {
    DWORD written = 0;
    ::WriteFile(input_.write.Get(), "go\n", 3, &written, nullptr);
  }
  std::optional<DWORD> ExitCode() const { return run_.WaitForEnd(30000); }

 private:
  test::Pipe output_;
  test::Pipe input_;
  test::ChildRun run_;
  std::string said_;
};

// The temporary file that a run killed with its new content written (or as it flushes it)
// leaves beside `file`: its name, or nothing if none was left.
std::optional<std::string> LeftoverOfAKilledRun(const fs::path& file, bool in_flush = false) {
  const std::set<std::string> before = Names(file.parent_path());
  {
    SecondInstance run(file, "killed", in_flush ? "in-flush" : "written");
    if (!run.Says(in_flush ? "flushing" : "written")) return std::nullopt;
  }  // killed here
  std::optional<std::string> left;
  for (const std::string& name : Names(file.parent_path())) {
    if (before.contains(name)) continue;
    if (left) return std::nullopt;
    left = name;
  }
  return left;
}

// A run removes a temporary file that a killed run of the tool left, and nothing else: what
// only looks like one (a name of another pattern or for another file, with the mark or
// without), a file of the pattern without the mark (plain or only hidden), a leftover with a
// second name, a leftover that a data file's symbolic link leads to, and the file of a live
// writer, which can still rename it. Wine has one user only, so the owner's rule is not shown
// here.
TEST(AtomicFileTest, RemovesOnlyTheTemporaryFilesThatKilledRunsOfTheToolLeft) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  const fs::path map = folder.Path() / "MapDB.txt";
  WriteFile(file, "old");
  WriteFile(map, "old map");
  std::map<std::string, std::string> kept;  // name: why
  const auto keep = [&](const std::optional<std::string>& name, const std::string& why) {
    ASSERT_TRUE(name.has_value()) << why << ": none was made";
    kept[*name] = why;
  };
  keep("NpcList.txt", "a data file");
  keep("MapDB.txt", "a data file");
  const std::optional<std::string> left[] = {LeftoverOfAKilledRun(file),
                                             LeftoverOfAKilledRun(file, true)};
  for (const std::optional<std::string>& name : left) ASSERT_TRUE(name.has_value());
  const std::vector<std::string> other_names = {
      ".NpcList.txt.AbCdEfGhIjK", ".NpcList.txt.AbCdEfGhIjK12", ".NpcList.txt.AbCdEf-hIjK1",
      "NpcList.txt.AbCdEfGhIjK1x", ".NpcList.txt.AbCdEfGhIjK1.tmp"};
  for (const std::string& name : other_names) {
    WriteFile(folder.Path() / name, "other");
    ASSERT_TRUE(::SetFileAttributesW((folder.Path() / name).wstring().c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    keep(name, "a name of another pattern, marked");
  }
  for (const std::string name : {".NpcList.txt.MyNotes2026a", ".MapDB.txt.AbCdEfGhIjK1"}) {
    WriteFile(folder.Path() / name, "the user's own");
    keep(name, "a user's file of the pattern");
  }
  WriteFile(folder.Path() / ".NpcList.txt.HiddenOnly12", "the user's own");
  ASSERT_TRUE(::SetFileAttributesW((folder.Path() / ".NpcList.txt.HiddenOnly12").wstring().c_str(),
                                   FILE_ATTRIBUTE_HIDDEN));
  keep(".NpcList.txt.HiddenOnly12", "a user's hidden file of the pattern");
  const std::optional<std::string> linked = LeftoverOfAKilledRun(file);
  keep(linked, "a leftover with a second name");
  ASSERT_TRUE(::CreateHardLinkW((folder.Path() / ".NpcList.txt.SecondName12").wstring().c_str(),
                                (folder.Path() / *linked).wstring().c_str(), nullptr));
  keep(".NpcList.txt.SecondName12", "the second name of a leftover");
  const std::optional<std::string> link_target = LeftoverOfAKilledRun(map);
  keep(link_target, "a leftover that a data file's link leads to");
  // Wine's CreateSymbolicLinkW makes nothing, though it reports success.
  const fs::path data_link = folder.Path() / "PortalList.txt";
  const bool linked_data_file =
      ::CreateSymbolicLinkW(data_link.wstring().c_str(), fs::path(*link_target).wstring().c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != FALSE &&
      ::GetFileAttributesW(data_link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
  if (linked_data_file) {
    keep("PortalList.txt", "that data file's link");
  } else {
    kept.erase(*link_target);  // a leftover like any other then
  }
  // As a live writer holds its own.
  const fs::path live = folder.Path() / ".NpcList.txt.LiveWriter12";
  UniqueHandle writer(::CreateFileW(live.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr));
  ASSERT_TRUE(writer.IsOpen());
  keep(live.filename().string(), "a live writer's file");

  Replace(file, "new");
  Replace(map, "new map");
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(ReadFile(map), "new map");
  std::set<std::string> expected;
  for (const auto& [name, why] : kept) expected.insert(name);
  const std::set<std::string> names = Names(folder.Path());
  EXPECT_EQ(names, expected) << "only " << *left[0] << " and " << *left[1]
                             << " (killed as it flushed) go";
  for (const auto& [name, why] : kept) EXPECT_TRUE(names.contains(name)) << why;

  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.Get(), "live", 4, &written, nullptr));
  writer.Close();
  ASSERT_TRUE(
      ::MoveFileExW(live.wstring().c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadFile(file), "live");
  if (!linked_data_file) {
    GTEST_SKIP() << "no symbolic link could be made (Wine): the case of a data file's link only";
  }
}

// A second instance that starts while the first is inside its rename leaves the first's
// temporary file, which the first still holds open, and puts its own content in place; the
// first's rename then puts its content in place too. Before, the first closed its file just
// before the rename, and the second took it for a leftover.
TEST(AtomicFileTest, ARunStartedWhileAnotherIsInsideItsRenameLeavesItsFile) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  WriteFile(file, "old");
  SecondInstance first(file, "first", "in-rename");
  ASSERT_TRUE(first.Says("moving")) << first.Said();
  const std::set<std::string> with_the_first = Names(folder.Path());
  ASSERT_EQ(with_the_first.size(), 2u);
  // Its mark is off by now, before the rename; marked again, only the open file keeps it.
  for (const std::string& name : with_the_first) {
    if (name == "NpcList.txt") continue;
    ASSERT_TRUE(::SetFileAttributesW((folder.Path() / name).wstring().c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  }

  EXPECT_EQ(test::Outcome([&] { Replace(file, "second"); }), "ok");
  EXPECT_EQ(ReadFile(file), "second");
  EXPECT_EQ(Names(folder.Path()), with_the_first);
  first.Go();
  EXPECT_EQ(first.ExitCode(), std::optional<DWORD>(0)) << first.Said();
  EXPECT_EQ(ReadFile(file), "first");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
}

struct RefusalCase {
  const char* name;
  DWORD attributes;  // given to the existing file
};

// Windows refuses to recreate such a file; Wine would let the rename replace a read-only one,
// so the attributes are the tool's own test. No program's hold ends that refusal: it comes at
// once, even while another program holds the file.
TEST(AtomicFileTest, RefusesAReadOnlyHiddenOrSystemFileAtOnceAndLeavesItAsItWas) {
  const std::vector<RefusalCase> cases = {
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system", FILE_ATTRIBUTE_SYSTEM},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const test::ScratchFolder folder;
    const fs::path file = folder.Path() / "NpcList.txt";
    WriteFile(file, "old");
    ASSERT_TRUE(::SetFileAttributesW(file.wstring().c_str(), refusal.attributes));
    {
      const UniqueHandle other(::CreateFileW(file.wstring().c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(other.IsOpen());
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(test::Outcome([&] { Replace(file, "new"); }),
                CreationRefused(file, ERROR_ACCESS_DENIED));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    ::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFile(file), "old");
    EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
  }
}

TEST(AtomicFileTest, RefusesAFolderAFileHeldOpenAndAMissingFolder) {
  const test::ScratchFolder folder;
  fs::create_directory(folder.Path() / "MapDB.txt");
  EXPECT_EQ(test::Outcome([&] { Replace(folder.Path() / "MapDB.txt", "new"); }),
            CreationRefused(folder.Path() / "MapDB.txt", ERROR_ACCESS_DENIED));

  const fs::path held = folder.Path() / "NpcList.txt";
  WriteFile(held, "old");
  {
    // Another opener that lets everyone else read, write and delete.
    const UniqueHandle other(::CreateFileW(held.wstring().c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(other.IsOpen());
    EXPECT_EQ(test::Outcome([&] { Replace(held, "new"); }),
              CreationRefused(held, ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(ReadFile(held), "old");

  const fs::path missing = folder.Path() / "gone" / "PortalList.txt";
  EXPECT_EQ(test::Outcome([&] { Replace(missing, "new"); }),
            CreationRefused(missing, ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(Names(folder.Path()), (std::set<std::string>{"MapDB.txt", "NpcList.txt"}));
}

TEST(AtomicFileTest, ASecondTemporaryFileAtATimeIsRefused) {
  const test::ScratchFolder folder;
  AtomicFile first((folder.Path() / "NpcList.txt").string());
  EXPECT_EQ(test::Outcome([&] { AtomicFile second((folder.Path() / "MapDB.txt").string()); }),
            CreationRefused(folder.Path() / "MapDB.txt", ERROR_BUSY));
  first.Commit();
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"NpcList.txt"});
  // Once the first is done, the next may begin.
  Replace(folder.Path() / "MapDB.txt", "x");
  EXPECT_EQ(ReadFile(folder.Path() / "MapDB.txt"), "x");
}

// The temporary name is longer than the file's: a path just short enough for the file must
// still work, though the temporary file's is past MAX_PATH.
TEST(AtomicFileTest, ReplacesAFileWhosePathIsJustUnderMaxPath) {
  const test::ScratchFolder folder;
  const std::string start = folder.Path().string() + "\\";
  ASSERT_LT(start.size() + 20, std::size_t{MAX_PATH});
  const fs::path file = start + std::string(MAX_PATH - 1 - start.size(), 'n');
  Replace(file, "long");
  Replace(file, "longer");
  EXPECT_EQ(ReadFile(file), "longer");
  EXPECT_EQ(Names(folder.Path()).size(), 1u);
}

TEST(AtomicFileTest, AFailedRenameLeavesTheFileAndNoTemporaryFile) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  WriteFile(file, "old");
  AtomicFile atomic(file.string());
  atomic.Write("new");
  // Marked read-only after the checks: the commit must not replace it.
  ASSERT_TRUE(::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(test::Outcome([&] { atomic.Commit(); }), "EWriteError: ストリームへの書き込みエラー");
  ::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Names(folder.Path()).size(), 2u);  // until the object goes
}

TEST(InterruptCleanupTest, RecordsOneTemporaryFileAtATime) {
  EXPECT_TRUE(RecordTemporaryFile(-1, "C:\\a\\.x.tmp"));
  EXPECT_FALSE(RecordTemporaryFile(-1, "C:\\a\\.y.tmp"));
  ForgetTemporaryFile();
  {
    // The hold and a record in it go together on one thread.
    const ConsoleEventsHeld held;
    EXPECT_TRUE(RecordTemporaryFile(-1, "C:\\a\\.y.tmp"));
    ForgetTemporaryFile();
  }
  EXPECT_FALSE(RecordTemporaryFile(-1, std::string(40000, 'n').c_str()));
  EXPECT_TRUE(RecordTemporaryFile(-1, "C:\\a\\.z.tmp"));
  ForgetTemporaryFile();
}

}  // namespace
}  // namespace dbrefresh
