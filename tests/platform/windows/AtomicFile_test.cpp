// A data file replaced whole through a hidden temporary file beside it, what Windows refuses,
// and that no temporary file is ever left behind.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/Win32.h"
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
    const std::set<std::string> names = Names(folder.Path());
    ASSERT_EQ(names.size(), 2u);
    std::optional<fs::path> temporary;
    for (const std::string& name : names) {
      if (name != "MapDB.txt") temporary = folder.Path() / name;
    }
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->filename().string().starts_with(".MapDB.txt."));
    EXPECT_NE(::GetFileAttributesW(temporary->wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(ReadFile(file), "old");
    atomic.Commit();
  }
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"MapDB.txt"});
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

// Temporary files of runs killed before they could remove theirs go; one that its writer still
// holds open (a second instance at work) stays and can still be renamed by it; names of
// another pattern or for another file stay too.
TEST(AtomicFileTest, RemovesTheTemporaryFilesThatKilledRunsLeftButNotALiveOnes) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  WriteFile(file, "old");
  const std::vector<std::string> left = {".NpcList.txt.AbCdEfGhIjK1", ".NpcList.txt.000000000000"};
  const std::vector<std::string> others = {
      ".NpcList.txt.AbCdEfGhIjK",  ".NpcList.txt.AbCdEfGhIjK12", ".NpcList.txt.AbCdEf-hIjK1",
      "NpcList.txt.AbCdEfGhIjK1x", ".MapDB.txt.AbCdEfGhIjK1",    ".NpcList.txt.AbCdEfGhIjK1.tmp"};
  for (const std::string& name : left) WriteFile(folder.Path() / name, "cut");
  for (const std::string& name : others) WriteFile(folder.Path() / name, "other");
  // As a live writer holds its own.
  const fs::path live = folder.Path() / ".NpcList.txt.LiveWriter12";
  UniqueHandle writer(::CreateFileW(live.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
  ASSERT_TRUE(writer.IsOpen());

  Replace(file, "new");
  EXPECT_EQ(ReadFile(file), "new");
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert({"NpcList.txt", live.filename().string()});
  EXPECT_EQ(Names(folder.Path()), expected);

  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.Get(), "live", 4, &written, nullptr));
  writer.Close();
  ASSERT_TRUE(
      ::MoveFileExW(live.wstring().c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadFile(file), "live");
}

struct RefusalCase {
  const char* name;
  DWORD attributes;  // given to the existing file
};

// Windows refuses to recreate such a file; Wine would let the rename replace a read-only one,
// so the attributes are the tool's own test.
TEST(AtomicFileTest, RefusesAReadOnlyHiddenOrSystemFileAndLeavesItAsItWas) {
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
    EXPECT_EQ(test::Outcome([&] { Replace(file, "new"); }),
              CreationRefused(file, ERROR_ACCESS_DENIED));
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
    const InterruptsHeld held;
    EXPECT_TRUE(RecordTemporaryFile(-1, "C:\\a\\.y.tmp"));
    ForgetTemporaryFile();
  }
  EXPECT_FALSE(RecordTemporaryFile(-1, std::string(40000, 'n').c_str()));
  EXPECT_TRUE(RecordTemporaryFile(-1, "C:\\a\\.z.tmp"));
  ForgetTemporaryFile();
}

}  // namespace
}  // namespace dbrefresh
