#include "sheets/WriteSheetFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Encoding.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"
#include "tests/support/ChildProcess.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;

const std::string kTooLong = "EPathTooLongException: 指定されたパスが長すぎます";
const std::string kInvalidCharacters = "EArgumentException: パスに無効な文字が含まれています";
const std::string kFolderNotFound = "EDirectoryNotFoundException: 指定されたパスが見つかりません";
const std::string kWriteError = "EWriteError: ストリームへの書き込みエラー";

// Bytes are the text's own bytes, after a preamble of the test's choosing.
class FakeEncoding : public TEncoding {
 public:
  explicit FakeEncoding(std::string preamble = {}) : preamble_(std::move(preamble)) {}
  std::string_view GetPreamble() const noexcept override { return preamble_; }
  std::string GetBytes(std::string_view text) const override { return std::string(text); }

 private:
  std::string preamble_;
};

// "ok", or the class name and message of the failure, as the tool's report line shows them.
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& failure) {
    return std::string(failure.ClassName()) + ": " + failure.Message();
  }
  return "ok";
}

std::string CreationRefused(const fs::path& full_path, int error) {
  return "EInOutError: ファイル \"" + full_path.string() + "\" を作成できません。" +
         SystemErrorText(error);
}

// Outcome() of `call` in a child process, after `prepare` has set the child up (limits,
// another user); "prepare failed" if it could not.
std::string OutcomeInChild(const std::function<bool()>& prepare,
                           const std::function<void()>& call) {
  std::array<int, 2> pipe_ends{};
  if (::pipe(pipe_ends.data()) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string outcome = prepare() ? Outcome(call) : "prepare failed";
    const bool sent = ::write(pipe_ends[1], outcome.data(), outcome.size()) ==
                      static_cast<ssize_t>(outcome.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // Ends at end of file, when the child has exited.
  const std::string outcome = test::ReadToEnd(pipe_ends[0]);
  ::close(pipe_ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + outcome;
  }
  return outcome;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

// Every entry below `folder`, with its type, mode and content or link target, keyed by its
// path: equal snapshots mean nothing on disk changed. Links are described, never followed.
void AddSnapshot(const fs::path& folder, std::map<std::string, std::string>& entries) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
    std::string description = std::to_string(status.st_mode) + " ";
    if (S_ISLNK(status.st_mode)) {
      description += "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(status.st_mode)) {
      description += "file " + ReadFile(entry.path());
    } else if (S_ISDIR(status.st_mode)) {
      AddSnapshot(entry.path(), entries);
    }
    entries[entry.path().string()] = description;
  }
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  AddSnapshot(root, entries);
  return entries;
}

// Descriptors this process has open: the same number after a call means it leaked none.
std::size_t OpenDescriptorCount() {
  const fs::directory_iterator descriptors("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(descriptors), end(descriptors)));
}

std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
  ~ScopedCurrentDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }

 private:
  fs::path previous_;
};

// A scratch folder holding BrannocData/db/ (empty), removed afterwards.
class WriteSheetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "dbrefresh-writer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = fs::canonical(name);
    db_ = root_ / "BrannocData" / "db";
    fs::create_directories(db_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path db_;
  const FakeEncoding encoding_;
};

// A path of exactly `length` bytes below `start`, made of components of at most 201 bytes.
std::string PathOfLength(const fs::path& start, std::size_t length) {
  std::string path = start.string();
  while (length - path.size() > 201) path += "/" + std::string(200, 'p');
  const std::size_t rest = length - path.size();
  path += rest == 1 ? std::string("p") : "/" + std::string(rest - 1, 'p');
  return path;
}

TEST_F(WriteSheetFileTest, RefusesBadPathsAndMissingFoldersWithoutTouchingTheDisk) {
  WriteFile(db_ / "NpcList.txt", "old\r\n");
  fs::create_directories(root_ / "nodb" / "BrannocData");
  fs::create_directories(root_ / "dbfile" / "BrannocData");
  WriteFile(root_ / "dbfile" / "BrannocData" / "db", "a file, not a folder");
  fs::create_symlink("loop", root_ / "loop");

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::string npc = (db_ / "NpcList.txt").string();
  const std::vector<Case> cases = {
      {"4096 bytes", PathOfLength(db_, 4096), kTooLong},
      // One byte shorter passes the length test and fails at the missing folder.
      {"4095 bytes", PathOfLength(db_, 4095), kFolderNotFound},
      {"a file name of 256 bytes", (db_ / std::string(256, 'n')).string(), kTooLong},
      {"a folder name of 256 bytes", (root_ / std::string(256, 'f') / "x.txt").string(),
       kTooLong},
      {"256 blanks: the length test comes first", std::string(256, ' '), kTooLong},
      {"empty", "", kInvalidCharacters},
      {"blanks and control characters", " \t\r\n\x1f ", kInvalidCharacters},
      {"a NUL", std::string(npc).insert(npc.size() - 4, 1, '\0'), kInvalidCharacters},
      {"BrannocData missing", (root_ / "x" / "BrannocData" / "db" / "NpcList.txt").string(),
       kFolderNotFound},
      {"db missing", (root_ / "nodb" / "BrannocData" / "db" / "NpcList.txt").string(),
       kFolderNotFound},
      {"db a file", (root_ / "dbfile" / "BrannocData" / "db" / "NpcList.txt").string(),
       kFolderNotFound},
      {"below a file", (root_ / "dbfile" / "BrannocData" / "db" / "x" / "NpcList.txt").string(),
       kFolderNotFound},
      {"a link loop in the folder", (root_ / "loop" / "NpcList.txt").string(), kFolderNotFound},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto before = Snapshot(root_);
    EXPECT_EQ(Outcome([&] { WriteSheetFile(test_case.path, "new\r\n", &encoding_); }),
              test_case.expected);
    EXPECT_EQ(Snapshot(root_), before);
  }
}

TEST_F(WriteSheetFileTest, RefusesAMissingEncodingBeforeLookingAtThePath) {
  EXPECT_EQ(Outcome([] { WriteSheetFile("", "new\r\n", nullptr); }),
            "EArgumentException: パラメータ Encoding は Nil 以外でなければなりません");
  EXPECT_EQ(Outcome([&] { WriteSheetFile((db_ / "NpcList.txt").string(), "x", nullptr); }),
            "EArgumentException: パラメータ Encoding は Nil 以外でなければなりません");
  EXPECT_TRUE(NamesIn(db_).empty());
}

TEST_F(WriteSheetFileTest, WritesThePreambleAndTheBytesInPlaceOfAnyEarlierFile) {
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<std::string> earlier;
    std::string text;
    std::string preamble;
  };
  const std::vector<Case> cases = {
      {"a new file", "NpcList.txt", std::nullopt, "a,b\r\n\r\nc\r\n", ""},
      {"a longer earlier file", "MapDB.txt", std::string(100000, 'o'), "new\r\n", ""},
      {"an empty text", "PortalList.txt", "earlier\r\n", "", ""},
      {"a preamble first", "NpcList.txt", "earlier\r\n", "x\r\n", "\xEF\xBB\xBF"},
      {"three megabytes", "MapDB.txt", "earlier\r\n", std::string(3 << 20, 'z') + "\r\n", ""},
      {"a name of 255 bytes", std::string(255, 'n'), "earlier\r\n", "new\r\n", ""},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const fs::path file = db_ / test_case.file_name;
    if (test_case.earlier) WriteFile(file, *test_case.earlier);
    const FakeEncoding encoding(test_case.preamble);
    const std::size_t descriptors = OpenDescriptorCount();

    EXPECT_EQ(Outcome([&] { WriteSheetFile(file.string(), test_case.text, &encoding); }), "ok");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    const std::string written = ReadFile(file);
    EXPECT_EQ(written.size(), test_case.preamble.size() + test_case.text.size());
    EXPECT_TRUE(written == test_case.preamble + test_case.text);
    // Nothing else is left in the folder: no temporary file.
    EXPECT_EQ(NamesIn(db_), std::set<std::string>{test_case.file_name});
    fs::remove(file);
  }
}

TEST_F(WriteSheetFileTest, GivesANewFileTheModeThatTheUmaskLeaves) {
  const fs::path file = db_ / "NpcList.txt";
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    {
      const ScopedUmask umask(mask);
      ASSERT_EQ(Outcome([&] { WriteSheetFile(file.string(), "new\r\n", &encoding_); }), "ok");
    }
    EXPECT_EQ(ModeOf(file), 0666 & ~mask);
    fs::remove(file);
  }
}

TEST_F(WriteSheetFileTest, KeepsTheModeOfAReplacedFile) {
  const ScopedUmask umask(0);  // so that a new file's mode would be 0666
  const fs::path file = db_ / "NpcList.txt";
  for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0604}, mode_t{0200}}) {
    SCOPED_TRACE(mode);
    WriteFile(file, "earlier\r\n");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);

    EXPECT_EQ(Outcome([&] { WriteSheetFile(file.string(), "new\r\n", &encoding_); }), "ok");
    EXPECT_EQ(ModeOf(file), mode);
    EXPECT_EQ(ReadFile(file), "new\r\n");
    fs::remove(file);
  }
}

// Read-only means no write bit at all in the mode; that stops root too.
TEST_F(WriteSheetFileTest, RefusesAReadOnlyFileAndKeepsIt) {
  const fs::path file = db_ / "NpcList.txt";
  for (const mode_t mode : {mode_t{0444}, mode_t{0400}, mode_t{0555}, mode_t{0}}) {
    SCOPED_TRACE(mode);
    WriteFile(file, "earlier\r\n");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const auto before = Snapshot(root_);

    EXPECT_EQ(Outcome([&] { WriteSheetFile(file.string(), "new\r\n", &encoding_); }),
              CreationRefused(file, EACCES));
    EXPECT_EQ(Snapshot(root_), before);
    fs::remove(file);
  }
}

// The message names the file by its full path, also when it was given relative to the
// current directory.
TEST_F(WriteSheetFileTest, NamesTheFullPathWhenARelativePathIsRefused) {
  const fs::path file = db_ / "MapDB.txt";
  WriteFile(file, "earlier\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const ScopedCurrentDirectory current_directory(root_);

  EXPECT_EQ(Outcome([&] { WriteSheetFile("BrannocData/db/MapDB.txt", "new\r\n", &encoding_); }),
            CreationRefused(file, EACCES));
  EXPECT_EQ(ReadFile(file), "earlier\r\n");
}

TEST_F(WriteSheetFileTest, RefusesADestinationThatIsNoRegularFile) {
  ASSERT_EQ(::mkdir((db_ / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((db_ / "fifo").c_str(), 0666), 0);
  fs::create_symlink("self", db_ / "self");

  struct Case {
    const char* name;
    fs::path path;
    fs::path named_in_message;
    int error;
  };
  const std::vector<Case> cases = {
      {"a folder", db_ / "folder", db_ / "folder", EISDIR},
      {"a path ending in a slash", db_.string() + "/", db_.string() + "/", EISDIR},
      {"a named pipe", db_ / "fifo", db_ / "fifo", ENOTSUP},
      {"a link to itself", db_ / "self", db_ / "self", ELOOP},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto before = Snapshot(root_);
    const std::size_t descriptors = OpenDescriptorCount();
    EXPECT_EQ(Outcome([&] { WriteSheetFile(test_case.path.string(), "new\r\n", &encoding_); }),
              CreationRefused(test_case.named_in_message, test_case.error));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(Snapshot(root_), before);
  }
}

TEST_F(WriteSheetFileTest, ReplacesTheTargetOfASymbolicLinkAndKeepsTheLink) {
  const fs::path target_folder = root_ / "shared";
  fs::create_directories(target_folder);
  const fs::path target = target_folder / "real.txt";

  struct Case {
    const char* name;
    fs::path link_target;
    bool target_exists;
    std::optional<fs::path> second_link;  // a link in the chain that points at the target
  };
  const std::vector<Case> cases = {
      {"relative", "../../shared/real.txt", true, std::nullopt},
      {"absolute", target, true, std::nullopt},
      {"dangling", "../../shared/real.txt", false, std::nullopt},
      {"a chain of two links", "../../shared/hop", true, target_folder / "hop"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const fs::path link = db_ / "NpcList.txt";
    fs::create_symlink(test_case.link_target, link);
    if (test_case.second_link) fs::create_symlink("real.txt", *test_case.second_link);
    if (test_case.target_exists) {
      WriteFile(target, std::string(5000, 'o'));
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }

    EXPECT_EQ(Outcome([&] { WriteSheetFile(link.string(), "new\r\n", &encoding_); }), "ok");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), test_case.link_target);
    EXPECT_EQ(ReadFile(target), "new\r\n");
    if (test_case.target_exists) {
      EXPECT_EQ(ModeOf(target), mode_t{0640});
    }
    EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
    std::set<std::string> expected_in_target_folder{"real.txt"};
    if (test_case.second_link) expected_in_target_folder.insert("hop");
    EXPECT_EQ(NamesIn(target_folder), expected_in_target_folder);

    fs::remove(link);
    fs::remove(target);
    if (test_case.second_link) fs::remove(*test_case.second_link);
  }
}

// Refusals that the system makes for an ordinary user: a child process becomes "nobody".
TEST_F(WriteSheetFileTest, RefusesWhatTheUserMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  const auto become_nobody = [] { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; };
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db_.parent_path().c_str(), 0755), 0);

  // Root's file in a folder that anybody may write: only the file's own permission stops
  // the replacement, as renaming over it would otherwise succeed.
  ASSERT_EQ(::chmod(db_.c_str(), 0777), 0);
  const fs::path roots_file = db_ / "NpcList.txt";
  WriteFile(roots_file, "earlier\r\n");
  ASSERT_EQ(::chmod(roots_file.c_str(), 0644), 0);
  auto before = Snapshot(root_);
  EXPECT_EQ(OutcomeInChild(become_nobody,
                           [&] { WriteSheetFile(roots_file.string(), "new\r\n", &encoding_); }),
            CreationRefused(roots_file, EACCES));
  EXPECT_EQ(Snapshot(root_), before);

  // A folder that the user may not write: the temporary file cannot be created.
  ASSERT_EQ(::chmod(db_.c_str(), 0755), 0);
  const fs::path new_file = db_ / "MapDB.txt";
  before = Snapshot(root_);
  EXPECT_EQ(OutcomeInChild(become_nobody,
                           [&] { WriteSheetFile(new_file.string(), "new\r\n", &encoding_); }),
            CreationRefused(new_file, EACCES));
  EXPECT_EQ(Snapshot(root_), before);
}

// The write fails once the file reaches the size limit (with SIGXFSZ ignored, write reports
// EFBIG instead of killing the process).
TEST_F(WriteSheetFileTest, AFailedWriteLeavesTheEarlierFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    rlim_t size_limit;
    bool earlier_exists;
  };
  const std::vector<Case> cases = {
      {"fails at the first byte", 0, true},
      {"fails part way", 1000, true},
      {"fails part way, no earlier file", 1000, false},
  };
  const fs::path file = db_ / "PortalList.txt";
  const std::string text(65536, 'n');
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    if (test_case.earlier_exists) WriteFile(file, "earlier\r\n");
    const auto before = Snapshot(root_);
    const auto limit_file_size = [&] {
      const rlimit limit{test_case.size_limit, test_case.size_limit};
      return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };

    EXPECT_EQ(OutcomeInChild(limit_file_size,
                             [&] { WriteSheetFile(file.string(), text, &encoding_); }),
              kWriteError);
    EXPECT_EQ(Snapshot(root_), before);
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace
}  // namespace dbrefresh
