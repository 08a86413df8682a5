#include "sheets/WriteSheetFile.h"

#include "tests/support/WholeText.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/AtomicFile.h"
#include "platform/InterruptCleanup.h"
#include "platform/SystemError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/InPlaceCalls.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EnvironmentOverride.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/ScratchFolder.h"
#include "text/Encoding.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;
using test::Outcome;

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

std::string CreationRefused(const fs::path& full_path, int error) {
  return "EInOutError: ファイル \"" + full_path.string() + "\" を作成できません。" +
         SystemErrorText(error);
}

// A child process that runs `body` and exits with what it returns; killed and reaped at the
// end of the test if it is still running then.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t Id() const { return pid_; }
  void Signal(int signal_number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
  }
  // The wait status once the child has ended within `limit`; nothing if it has not, or never
  // started.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = status;
      } else if (ended < 0 || std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Runs `body` in a child process, which exits with what `body` returns, and gives the child's
// wait status; nothing if it could not be started or did not end within two minutes.
std::optional<int> WaitStatusOfChild(const std::function<int()>& body) {
  ForkedChild child(body);
  return child.Wait(std::chrono::minutes(2));
}

// What `report` returns in a child process, after `prepare` has set the child up (limits,
// another user); "prepare failed" if it could not.
std::string ReportOfChild(const std::function<bool()>& prepare,
                          const std::function<std::string()>& report) {
  std::array<int, 2> pipe_ends{};
  if (::pipe(pipe_ends.data()) != 0) return "pipe failed";
  const FileDescriptor read_end(pipe_ends[0]);
  FileDescriptor write_end(pipe_ends[1]);
  const std::optional<int> status = WaitStatusOfChild([&] {
    const std::string outcome = prepare() ? report() : "prepare failed";
    const bool sent = WriteAll(write_end.Get(), outcome) == 0;
    return sent ? 0 : 1;
  });
  write_end.Close();
  // A report is a line or two, far less than a pipe holds, so it waits there for the reader.
  const std::string outcome = test::ReadToEnd(read_end.Get());
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "child failed: " + outcome;
  }
  return outcome;
}

// Outcome() of `call` in a child process set up by `prepare`, as ReportOfChild().
std::string OutcomeInChild(const std::function<bool()>& prepare,
                           const std::function<void()>& call) {
  return ReportOfChild(prepare, [&] { return Outcome(call); });
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Makes this (child) process an ordinary user, with no group of root's left.
bool BecomeNobody() {
  return ::setgroups(1, &kNogroup) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0;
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

// The names in `folder` that `before` does not hold.
std::set<std::string> NamesAddedTo(const fs::path& folder, const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const std::string& name : NamesIn(folder)) {
    if (!before.contains(name)) added.insert(name);
  }
  return added;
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

struct stat StatusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The POSIX ACL extended attributes as the kernel takes them: a version, then entries of
// tag, permissions and id (little-endian), sorted by tag and id.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;  // none, for all but named users and groups
};
constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kMask = 0x10,
                        kOther = 0x20;

std::string AclValue(const std::vector<AclEntry>& entries) {
  std::string value;
  const auto append = [&value](std::uint32_t number, int bytes) {
    for (int byte = 0; byte < bytes; ++byte) value += static_cast<char>(number >> (8 * byte));
  };
  append(2, 4);
  for (const AclEntry& entry : entries) {
    append(entry.tag, 2);
    append(entry.permissions, 2);
    append(entry.id, 4);
  }
  return value;
}

// The extended attribute `name` of `path`; nothing when it has none.
std::optional<std::string> AttributeOf(const fs::path& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// False when the file system takes no ACLs.
bool SetAttribute(const fs::path& path, const char* name, const std::string& value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  EXPECT_EQ(errno, ENOTSUP) << path << " " << name;
  return false;
}

// Owner, group, mode and access ACL: what a replaced file must keep.
struct Identity {
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::optional<std::string> acl;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const fs::path& path) {
  const struct stat status = StatusOf(path);
  return {status.st_uid, status.st_gid, status.st_mode & 07777, AttributeOf(path, kAccessAcl)};
}

void PrintTo(const Identity& identity, std::ostream* out) {
  *out << "owner " << identity.owner << ", group " << identity.group << ", mode " << std::oct
       << identity.mode << std::dec << ", " << (identity.acl ? "an" : "no") << " access ACL";
}

struct FormCase {
  const char* name;
  AtomicFile::Form form;
};
constexpr FormCase kBothForms[] = {
    {"anonymous where possible", AtomicFile::Form::kAnonymousWherePossible},
    {"named", AtomicFile::Form::kNamed},
};

// What WriteSheetFile does once the bytes are made, with the temporary file in `form`.
void Replace(const fs::path& path, AtomicFile::Form form, std::string_view bytes) {
  AtomicFile file(path.string(), form);
  file.Write(bytes);
  file.Commit();
}

// Whether the file system of `folder` makes anonymous files.
bool TakesAnonymousFiles(const fs::path& folder) {
  return FileDescriptor(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).IsOpen();
}

// A scratch folder holding BrannocData/db/ (empty), removed afterwards.
class WriteSheetFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(db_); }

  // Lets another user reach the data folder, whose own mode the test sets.
  testing::AssertionResult OpenTheWayToTheDataFolder() const {
    if (::chmod(root_.c_str(), 0755) != 0 || ::chmod(db_.parent_path().c_str(), 0755) != 0) {
      return testing::AssertionFailure() << "chmod: " << std::strerror(errno);
    }
    return testing::AssertionSuccess();
  }

  test::ScratchFolder scratch_{"dbrefresh-writer"};
  fs::path root_ = scratch_.Path();
  fs::path db_ = root_ / "BrannocData" / "db";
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
      {"a folder name of 256 bytes", (root_ / std::string(256, 'f') / "x.txt").string(), kTooLong},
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
  ASSERT_TRUE(OpenTheWayToTheDataFolder());

  // Root's file in a folder that anybody may write: only the file's own permission stops
  // the replacement, as renaming over it would otherwise succeed.
  ASSERT_EQ(::chmod(db_.c_str(), 0777), 0);
  const fs::path roots_file = db_ / "NpcList.txt";
  WriteFile(roots_file, "earlier\r\n");
  ASSERT_EQ(::chmod(roots_file.c_str(), 0644), 0);
  auto before = Snapshot(root_);
  EXPECT_EQ(OutcomeInChild(BecomeNobody,
                           [&] { WriteSheetFile(roots_file.string(), "new\r\n", &encoding_); }),
            CreationRefused(roots_file, EACCES));
  EXPECT_EQ(Snapshot(root_), before);

  // A folder that the user may not write: the temporary file cannot be created.
  ASSERT_EQ(::chmod(db_.c_str(), 0755), 0);
  const fs::path new_file = db_ / "MapDB.txt";
  before = Snapshot(root_);
  EXPECT_EQ(OutcomeInChild(BecomeNobody,
                           [&] { WriteSheetFile(new_file.string(), "new\r\n", &encoding_); }),
            CreationRefused(new_file, EACCES));
  EXPECT_EQ(Snapshot(root_), before);
}

// A folder the user may not write still holds files the user may: such a file is rewritten
// in place, as the same file with its owner and mode; one the user may not write is refused
// as a folder's refusal would be, and one the user may write but not read too, since its old
// content could not be put back after a failed copy.
TEST_F(WriteSheetFileTest, AWritableFileInAFolderTheUserMayNotWriteIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_TRUE(OpenTheWayToTheDataFolder());
  ASSERT_EQ(::chmod(db_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::optional<int> refusal;
  };
  const std::vector<Case> cases = {
      {"root's file that anybody may write", 0, 0666, std::nullopt},
      {"the user's own file", kNobody, 0644, std::nullopt},
      {"root's file that others may only read", 0, 0644, EACCES},
      {"root's read-only file", 0, 0444, EACCES},
      {"root's file that others may write but not read", 0, 0662, EACCES},
  };
  const fs::path file = db_ / "NpcList.txt";
  const std::string earlier = "earlier content\r\n";  // longer than the new
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      WriteFile(file, earlier);
      ASSERT_EQ(::chown(file.c_str(), test_case.owner, 0), 0);
      ASSERT_EQ(::chmod(file.c_str(), test_case.mode), 0);
      const Identity before = IdentityOf(file);
      const ino_t inode = StatusOf(file).st_ino;

      EXPECT_EQ(OutcomeInChild(BecomeNobody,
                               [&] {
                                 AtomicFile atomic(file.string(), form.form);
                                 atomic.Write("new\r\n");
                                 atomic.Commit();
                               }),
                test_case.refusal ? CreationRefused(file, *test_case.refusal) : "ok");
      EXPECT_EQ(ReadFile(file), test_case.refusal ? earlier : "new\r\n");
      EXPECT_EQ(IdentityOf(file), before);
      EXPECT_EQ(StatusOf(file).st_ino, inode);
      EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
      fs::remove(file);
    }
  }
}

// The write fails once the file reaches the size limit (with SIGXFSZ ignored, as the tool
// does, write reports EFBIG instead of killing the process). The default form goes through
// WriteSheetFile, as in the tool; the named form through AtomicFile itself. A file with two
// names, which is rewritten in place, is no exception.
TEST_F(WriteSheetFileTest, AFailedWriteLeavesTheEarlierFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    rlim_t size_limit;
    bool earlier_exists;
    bool two_names = false;
  };
  const std::vector<Case> cases = {
      {"fails at the first byte", 0, true},
      {"fails part way", 1000, true},
      {"fails part way, no earlier file", 1000, false},
      {"fails at the first byte, a file with two names", 0, true, true},
      {"fails part way, a file with two names", 1000, true, true},
  };
  const fs::path file = db_ / "PortalList.txt";
  const fs::path second_name = db_ / "copy.txt";
  const std::string text(65536, 'n');
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      if (test_case.earlier_exists) WriteFile(file, "earlier\r\n");
      if (test_case.two_names) fs::create_hard_link(file, second_name);
      const auto before = Snapshot(root_);
      const auto limit_file_size = [&] {
        const rlimit limit{test_case.size_limit, test_case.size_limit};
        return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      };
      const auto write = [&] {
        if (form.form == AtomicFile::Form::kNamed) {
          Replace(file, form.form, text);
        } else {
          WriteSheetFile(file.string(), text, &encoding_);
        }
      };

      EXPECT_EQ(OutcomeInChild(limit_file_size, write), kWriteError);
      EXPECT_EQ(Snapshot(root_), before);
      std::error_code ignored;
      fs::remove(file, ignored);
      fs::remove(second_name, ignored);
    }
  }
}

using AtomicFileTest = WriteSheetFileTest;

// Until Commit() an anonymous temporary file adds nothing to the folder and a named one one
// hidden entry; afterwards the folder holds the file alone; an AtomicFile given up before
// Commit() leaves the folder as it was.
TEST_F(AtomicFileTest, TheTemporaryFileShowsOnlyInTheNamedFormAndNeverOutlivesTheObject) {
  const bool anonymous_here = TakesAnonymousFiles(db_);
  const fs::path file = db_ / "NpcList.txt";
  const std::string text(1 << 20, 'n');
  struct Case {
    const char* name;
    std::optional<std::string> earlier;
    bool commit;
  };
  const std::vector<Case> cases = {
      {"a new file, committed", std::nullopt, true},
      {"a replaced file, committed", "earlier\r\n", true},
      {"a new file, given up", std::nullopt, false},
      {"a replaced file, given up", "earlier\r\n", false},
  };
  for (const FormCase& form : kBothForms) {
    const bool named = form.form == AtomicFile::Form::kNamed || !anonymous_here;
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      if (test_case.earlier) WriteFile(file, *test_case.earlier);
      const auto before = Snapshot(root_);
      const std::set<std::string> names_before = NamesIn(db_);
      const std::size_t descriptors = OpenDescriptorCount();
      {
        AtomicFile atomic(file.string(), form.form);
        atomic.Write(text);
        const std::set<std::string> added = NamesAddedTo(db_, names_before);
        if (named) {
          ASSERT_EQ(added.size(), 1u);
          const std::string& name = *added.begin();
          const std::string prefix = ".NpcList.txt.";
          EXPECT_EQ(name.substr(0, prefix.size()), prefix);
          EXPECT_EQ(name.size(), prefix.size() + 12);
          EXPECT_TRUE(ReadFile(db_ / name) == text);
        } else {
          EXPECT_EQ(added, std::set<std::string>{});
        }
        if (test_case.earlier) {
          EXPECT_EQ(ReadFile(file), *test_case.earlier);
        }
        if (test_case.commit) atomic.Commit();
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      if (test_case.commit) {
        EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
        EXPECT_TRUE(ReadFile(file) == text);
      } else {
        EXPECT_EQ(Snapshot(root_), before);
      }
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  }
}

// The name is taken by a folder after the file was opened: the rename fails, and the
// temporary file, named by then in both forms, goes.
TEST_F(AtomicFileTest, AFailedRenameLeavesNoTemporaryFile) {
  const fs::path file = db_ / "NpcList.txt";
  for (const FormCase& form : kBothForms) {
    SCOPED_TRACE(form.name);
    const std::size_t descriptors = OpenDescriptorCount();
    EXPECT_EQ(Outcome([&] {
                AtomicFile atomic(file.string(), form.form);
                atomic.Write("new\r\n");
                fs::create_directories(file / "inside");
                atomic.Commit();
              }),
              kWriteError);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
    EXPECT_EQ(NamesIn(file), std::set<std::string>{"inside"});
    fs::remove_all(file);
  }
}

// A new file's mode is what the umask leaves, or what the folder's default ACL gives (which
// then also gives the file an access ACL), the same in both forms.
TEST_F(AtomicFileTest, BothFormsGiveANewFileWhatTheUmaskOrTheDefaultAclGives) {
  const std::string default_acl =
      AclValue({{kUserObject, 7}, {kUser, 7, 4321}, {kGroupObject, 5}, {kMask, 7}, {kOther, 0}});
  // 0666 masked by the default ACL: the owner and the mask lose x, the others keep nothing.
  const std::string inherited_acl =
      AclValue({{kUserObject, 6}, {kUser, 7, 4321}, {kGroupObject, 5}, {kMask, 6}, {kOther, 0}});
  struct Case {
    const char* name;
    mode_t umask;
    bool default_acl;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"umask 022", 022, false, 0644},
      {"umask 027", 027, false, 0640},
      {"umask 0", 0, false, 0666},
      {"a default ACL, umask 077 (not used)", 077, true, 0660},
      {"a default ACL, umask 0", 0, true, 0660},
  };
  bool acl_cases_skipped = false;
  int index = 0;
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      const fs::path folder = db_ / std::to_string(index++);
      fs::create_directories(folder);
      if (test_case.default_acl && !SetAttribute(folder, kDefaultAcl, default_acl)) {
        acl_cases_skipped = true;
        continue;
      }
      const fs::path file = folder / "NpcList.txt";
      {
        const ScopedUmask umask(test_case.umask);
        ASSERT_EQ(Outcome([&] { Replace(file, form.form, "new\r\n"); }), "ok");
      }
      const Identity expected{::geteuid(), ::getegid(), test_case.mode,
                              test_case.default_acl ? std::optional(inherited_acl) : std::nullopt};
      EXPECT_EQ(IdentityOf(file), expected);
      EXPECT_EQ(NamesIn(folder), std::set<std::string>{"NpcList.txt"});
    }
  }
  if (acl_cases_skipped) GTEST_SKIP() << "this file system takes no ACLs: umask cases only";
}

// Root replaces a user's file: the new file is the user's again, with the old mode (set-ID
// bits too) and the old access ACL, or none where the old file had none, even in a folder
// whose default ACL gives new files one.
TEST_F(AtomicFileTest, AReplacedFileKeepsItsOwnerGroupModeAndAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string file_acl =
      AclValue({{kUserObject, 6}, {kUser, 4, 1234}, {kGroupObject, 4}, {kMask, 4}, {kOther, 0}});
  const std::string default_acl =
      AclValue({{kUserObject, 7}, {kUser, 7, 4321}, {kGroupObject, 5}, {kMask, 7}, {kOther, 5}});
  struct Case {
    const char* name;
    mode_t mode;
    bool file_acl;
    bool default_acl;
  };
  const std::vector<Case> cases = {
      {"0640", 0640, false, false},
      {"set-ID bits, 06750", 06750, false, false},
      {"0640 and an access ACL", 0640, true, false},
      {"no access ACL in a folder with a default ACL", 0640, false, true},
      {"an access ACL in a folder with a default ACL", 0640, true, true},
  };
  bool acl_cases_skipped = false;
  int index = 0;
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      const fs::path folder = db_ / std::to_string(index++);
      fs::create_directories(folder);
      if (test_case.default_acl && !SetAttribute(folder, kDefaultAcl, default_acl)) {
        acl_cases_skipped = true;
        continue;
      }
      const fs::path file = folder / "NpcList.txt";
      WriteFile(file, "earlier\r\n");
      ::removexattr(file.c_str(), kAccessAcl);  // what the default ACL gave it
      // The owner first: a change of owner clears set-ID bits.
      ASSERT_EQ(::chown(file.c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chmod(file.c_str(), test_case.mode), 0);
      if (test_case.file_acl && !SetAttribute(file, kAccessAcl, file_acl)) {
        acl_cases_skipped = true;
        continue;
      }
      const Identity before = IdentityOf(file);
      ASSERT_EQ(before.acl.has_value(), test_case.file_acl);
      const ino_t inode_before = StatusOf(file).st_ino;

      EXPECT_EQ(Outcome([&] { Replace(file, form.form, "new\r\n"); }), "ok");
      EXPECT_EQ(IdentityOf(file), before);
      EXPECT_EQ(ReadFile(file), "new\r\n");
      // A new file took the name: the identity was carried over, not kept by writing in place.
      EXPECT_NE(StatusOf(file).st_ino, inode_before);
      EXPECT_EQ(NamesIn(folder), std::set<std::string>{"NpcList.txt"});
    }
  }
  if (acl_cases_skipped) GTEST_SKIP() << "this file system takes no ACLs: cases without only";
}

// Before, root's refresh gave the user's file to root, and the user's next run was refused.
TEST_F(AtomicFileTest, TheOwnerCanStillReplaceTheFileAfterRootHas) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_TRUE(OpenTheWayToTheDataFolder());
  ASSERT_EQ(::chown(db_.c_str(), kNobody, kNogroup), 0);
  const fs::path file = db_ / "NpcList.txt";
  for (const FormCase& form : kBothForms) {
    SCOPED_TRACE(form.name);
    WriteFile(file, "earlier\r\n");
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    EXPECT_EQ(Outcome([&] { Replace(file, form.form, "root's\r\n"); }), "ok");
    EXPECT_EQ(OutcomeInChild(BecomeNobody,
                             [&] { WriteSheetFile(file.string(), "owner's\r\n", &encoding_); }),
              "ok");
    EXPECT_EQ(ReadFile(file), "owner's\r\n");
    EXPECT_EQ(IdentityOf(file), (Identity{kNobody, kNogroup, 0640, std::nullopt}));
    EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
    fs::remove(file);
  }
}

// A new file would part the names: the one file is rewritten, and only by Commit(). Until
// then, and for good when the object is given up, both names show the earlier content and the
// folder gains no entry.
TEST_F(AtomicFileTest, AFileWithTwoNamesIsRewrittenInPlaceUnderBoth) {
  const fs::path file = db_ / "NpcList.txt";
  const std::string earlier(10000, 'o');  // longer than "new\r\n"
  // More than the earlier content and than any one block of a copy, in uneven pieces.
  const std::vector<std::string> pieces = {"new", "\r\n", std::string(300001, 'p'), "q\r\n"};
  struct Case {
    const char* name;
    fs::path second_name;
    std::vector<std::string> writes;
    bool commit;
  };
  const std::vector<Case> cases = {
      {"the second name beside it", db_ / "copy.txt", {"new\r\n"}, true},
      {"the second name in another folder", root_ / "elsewhere.txt", {"new\r\n"}, true},
      {"given up before writing", db_ / "copy.txt", {}, false},
      {"nothing written, committed", db_ / "copy.txt", {}, true},
      {"written in pieces and committed", db_ / "copy.txt", pieces, true},
      {"written in pieces and given up", db_ / "copy.txt", pieces, false},
      {"written in pieces and given up, the second name in another folder", root_ / "elsewhere.txt",
       pieces, false},
  };
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      WriteFile(file, earlier);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      fs::create_hard_link(file, test_case.second_name);
      const ino_t inode = StatusOf(file).st_ino;
      const std::size_t descriptors = OpenDescriptorCount();
      const std::set<std::string> names_before = NamesIn(db_);

      EXPECT_EQ(Outcome([&] {
                  AtomicFile atomic(file.string(), form.form);
                  for (const std::string& piece : test_case.writes) atomic.Write(piece);
                  EXPECT_TRUE(ReadFile(file) == earlier);
                  EXPECT_TRUE(ReadFile(test_case.second_name) == earlier);
                  EXPECT_EQ(NamesIn(db_), names_before);
                  if (test_case.commit) atomic.Commit();
                }),
                "ok");
      std::string expected = earlier;
      if (test_case.commit) {
        expected.clear();
        for (const std::string& piece : test_case.writes) expected += piece;
      }
      EXPECT_TRUE(ReadFile(file) == expected);
      EXPECT_TRUE(ReadFile(test_case.second_name) == expected);
      const struct stat status = StatusOf(file);
      EXPECT_EQ(status.st_ino, inode);
      EXPECT_EQ(status.st_nlink, 2u);
      EXPECT_EQ(status.st_mode & 07777, mode_t{0640});
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      std::set<std::string> expected_names{"NpcList.txt"};
      if (test_case.second_name.parent_path() == db_) expected_names.insert("copy.txt");
      EXPECT_EQ(NamesIn(db_), expected_names);
      fs::remove(file);
      fs::remove(test_case.second_name);
    }
  }
}

// A user may write a file that a new file of theirs could not stand in for: its owner or
// group is not theirs to give. The file is rewritten in place and keeps its owner, group and
// mode; given up after writing, it keeps its content too.
TEST_F(AtomicFileTest, AFileWhoseOwnerOrGroupTheUserCannotGiveIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_TRUE(OpenTheWayToTheDataFolder());
  ASSERT_EQ(::chmod(db_.c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool commit = true;
  };
  const std::vector<Case> cases = {
      {"the user's file in root's group", kNobody, 0, 0660},
      {"root's file that anybody may write", 0, 0, 0666},
      {"the user's file in root's group, given up after writing", kNobody, 0, 0660, false},
  };
  const fs::path file = db_ / "NpcList.txt";
  const std::string earlier(10000, 'o');
  for (const FormCase& form : kBothForms) {
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test_case.name);
      WriteFile(file, earlier);
      ASSERT_EQ(::chown(file.c_str(), test_case.owner, test_case.group), 0);
      ASSERT_EQ(::chmod(file.c_str(), test_case.mode), 0);
      const Identity before = IdentityOf(file);
      const ino_t inode = StatusOf(file).st_ino;

      EXPECT_EQ(OutcomeInChild(BecomeNobody,
                               [&] {
                                 AtomicFile atomic(file.string(), form.form);
                                 atomic.Write("new");
                                 atomic.Write("\r\n");
                                 if (test_case.commit) atomic.Commit();
                               }),
                "ok");
      EXPECT_EQ(ReadFile(file), test_case.commit ? "new\r\n" : earlier);
      EXPECT_EQ(IdentityOf(file), before);
      EXPECT_EQ(StatusOf(file).st_ino, inode);
      EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
      fs::remove(file);
    }
  }
}

// The descriptors this process has open, each with the path its /proc entry shows.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> descriptors;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) descriptors[std::stoi(entry.path().filename().string())] = target.string();
  }
  return descriptors;
}

// The folders of the files without a name that were opened since `before`, such as "{/tmp}".
std::string FoldersOfUnnamedFilesOpenedSince(const std::map<int, std::string>& before) {
  constexpr std::string_view kUnnamed = " (deleted)";
  std::set<std::string> folders;
  for (const auto& [descriptor, target] : OpenDescriptors()) {
    if (before.contains(descriptor) || !target.ends_with(kUnnamed)) continue;
    folders.insert(fs::path(target.substr(0, target.size() - kUnnamed.size())).parent_path());
  }
  std::string described = "{";
  for (const std::string& folder : folders) {
    described += (described.size() > 1 ? ", " : "") + folder;
  }
  return described + "}";
}

// Until Commit() the content of an in-place rewrite waits in a file without a name: beside
// the file where its folder takes anonymous files, else in $TMPDIR. The folder may well be one
// the user may not write (a name of a file they may write, in a folder not theirs): $TMPDIR
// takes the content then. Nothing of it remains afterwards; when $TMPDIR cannot take it
// either, the object is refused at once, before anything is written. As root the cases run as
// an ordinary user, since root writes any folder.
TEST_F(AtomicFileTest, TheContentOfAnInPlaceRewriteWaitsInAFileWithoutANameUntilCommit) {
  const bool as_root = ::geteuid() == 0;
  ASSERT_TRUE(OpenTheWayToTheDataFolder());
  const fs::path temporary_folder = root_ / "tmp";
  fs::create_directory(temporary_folder);
  const test::EnvironmentOverride temporary_folder_variable(
      {{"TMPDIR", temporary_folder.string()}});
  const fs::path file = db_ / "NpcList.txt";
  const fs::path second_name = root_ / "elsewhere.txt";
  const std::string earlier(10000, 'o');
  const std::vector<std::string> pieces = {"new", "\r\n", std::string(200000, 'p')};
  std::string written;
  for (const std::string& piece : pieces) written += piece;
  enum class Where { kBesideTheFile, kInTmpdir, kNowhere };
  const fs::path anonymous_folder = TakesAnonymousFiles(db_) ? db_ : temporary_folder;
  struct Case {
    const char* name;
    AtomicFile::Form form;
    bool folder_writable;
    bool tmpdir_writable;
    bool commit;
    Where where;
  };
  const std::vector<Case> cases = {
      {"a folder the user may write", AtomicFile::Form::kAnonymousWherePossible, true, true, true,
       Where::kBesideTheFile},
      {"a folder the user may write, named form", AtomicFile::Form::kNamed, true, true, true,
       Where::kInTmpdir},
      {"a folder the user may not write", AtomicFile::Form::kAnonymousWherePossible, false, true,
       true, Where::kInTmpdir},
      {"a folder the user may not write, named form", AtomicFile::Form::kNamed, false, true, true,
       Where::kInTmpdir},
      {"a folder the user may not write, given up", AtomicFile::Form::kAnonymousWherePossible,
       false, true, false, Where::kInTmpdir},
      {"neither folder may be written", AtomicFile::Form::kAnonymousWherePossible, false, false,
       true, Where::kNowhere},
      {"neither folder may be written, named form", AtomicFile::Form::kNamed, false, false, true,
       Where::kNowhere},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WriteFile(file, earlier);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    fs::create_hard_link(file, second_name);
    const ino_t inode = StatusOf(file).st_ino;
    ASSERT_EQ(::chmod(db_.c_str(), test_case.folder_writable ? 0777 : 0555), 0);
    ASSERT_EQ(::chmod(temporary_folder.c_str(), test_case.tmpdir_writable ? 0777 : 0555), 0);
    const std::set<std::string> names_before = NamesIn(db_);

    const std::string report = ReportOfChild(
        [&] { return !as_root || BecomeNobody(); },
        [&] {
          const std::map<int, std::string> descriptors = OpenDescriptors();
          std::optional<AtomicFile> atomic;
          std::string report = Outcome([&] {
            atomic.emplace(file.string(), test_case.form);
            for (const std::string& piece : pieces) atomic->Write(piece);
          });
          if (report != "ok") return report;
          report += "; unnamed files in " + FoldersOfUnnamedFilesOpenedSince(descriptors);
          const bool no_new_names =
              NamesIn(db_) == names_before && NamesIn(temporary_folder).empty();
          report += no_new_names ? "; no new names" : "; new names";
          report += ReadFile(file) == earlier ? "; earlier content" : "; other content";
          if (test_case.commit) report += "; Commit(): " + Outcome([&] { atomic->Commit(); });
          atomic.reset();
          report += OpenDescriptors() == descriptors ? "; all closed" : "; descriptors left";
          return report;
        });

    std::string expected = CreationRefused(file, EACCES);
    if (test_case.where != Where::kNowhere) {
      const fs::path& folder =
          test_case.where == Where::kBesideTheFile ? anonymous_folder : temporary_folder;
      expected = "ok; unnamed files in {" + folder.string() + "}; no new names; earlier content" +
                 (test_case.commit ? "; Commit(): ok" : "") + "; all closed";
    }
    EXPECT_EQ(report, expected);
    const bool rewritten = test_case.commit && test_case.where != Where::kNowhere;
    EXPECT_TRUE(ReadFile(file) == (rewritten ? written : earlier));
    EXPECT_TRUE(ReadFile(second_name) == (rewritten ? written : earlier));
    const struct stat status = StatusOf(file);
    EXPECT_EQ(status.st_ino, inode);
    EXPECT_EQ(status.st_nlink, 2u);
    EXPECT_EQ(NamesIn(db_), names_before);
    EXPECT_EQ(NamesIn(temporary_folder), std::set<std::string>{});
    ASSERT_EQ(::chmod(db_.c_str(), 0755), 0);
    fs::remove(file);
    fs::remove(second_name);
  }
}

// Makes every copy_file_range of this (child) process return `result` without running: an
// errno, or 0 for a call that copies nothing. False where that cannot be arranged.
bool StandInForCopyFileRange(int result) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif
  std::array<sock_filter, 7> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(result) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  (void)result;
  return false;
#endif
}

// Commit() copies the waiting content into the file with copy_file_range, and by reading and
// writing where that call is not to be had, cannot span the two file systems or copies
// nothing. A failure of the copy, either way, is reported; it leaves the old content, the
// same file under both names, and no new entry.
TEST_F(AtomicFileTest, CommitCopiesAllTheContentIntoTheFileOrReportsWhyNot) {
  const fs::path file = db_ / "NpcList.txt";
  const fs::path second_name = db_ / "copy.txt";
  const std::string earlier(10000, 'o');
  // Over a megabyte, in pieces of uneven sizes: more than one block of any copy.
  const std::vector<std::string> pieces = {std::string(700001, 'a'), "\r\n",
                                           std::string(400003, 'b')};
  std::string written;
  for (const std::string& piece : pieces) written += piece;
  constexpr rlim_t kSizeLimit = 100000;  // less than the content, more than the earlier file
  struct Case {
    const char* name;
    std::optional<int> copy_result;  // what copy_file_range returns instead of running
    std::optional<rlim_t> size_limit_at_commit;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"copy_file_range", std::nullopt, std::nullopt, true},
      {"no copy_file_range (ENOSYS)", ENOSYS, std::nullopt, true},
      {"two file systems it cannot span (EXDEV)", EXDEV, std::nullopt, true},
      {"files it does not take (EINVAL)", EINVAL, std::nullopt, true},
      {"copy_file_range copies nothing", 0, std::nullopt, true},
      {"copy_file_range fails (EIO)", EIO, std::nullopt, false},
      {"copy_file_range reaches a file-size limit", std::nullopt, kSizeLimit, false},
      {"no copy_file_range, the writes reach a file-size limit", ENOSYS, kSizeLimit, false},
  };
  bool stand_in_refused = false;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WriteFile(file, earlier);
    fs::create_hard_link(file, second_name);
    const ino_t inode = StatusOf(file).st_ino;

    const std::string outcome = OutcomeInChild(
        [&] {
          return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR &&
                 (!test_case.copy_result || StandInForCopyFileRange(*test_case.copy_result));
        },
        [&] {
          AtomicFile atomic(file.string());
          for (const std::string& piece : pieces) atomic.Write(piece);
          if (test_case.size_limit_at_commit) {
            const rlimit limit{*test_case.size_limit_at_commit, *test_case.size_limit_at_commit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw Exception("setrlimit failed");
          }
          atomic.Commit();
        });
    if (outcome == "prepare failed" && test_case.copy_result) {
      stand_in_refused = true;
    } else if (test_case.copied) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_TRUE(ReadFile(file) == written);
      EXPECT_TRUE(ReadFile(second_name) == written);
    } else {
      EXPECT_EQ(outcome, kWriteError);
      EXPECT_TRUE(ReadFile(file) == earlier);
      EXPECT_TRUE(ReadFile(second_name) == earlier);
    }
    const struct stat status = StatusOf(file);
    EXPECT_EQ(status.st_ino, inode);
    EXPECT_EQ(status.st_nlink, 2u);
    EXPECT_EQ(NamesIn(db_), (std::set<std::string>{"NpcList.txt", "copy.txt"}));
    fs::remove(file);
    fs::remove(second_name);
  }
  if (stand_in_refused) GTEST_SKIP() << "no seccomp filter here: copy_file_range as it is only";
}

// What a test makes of the in-place rewrite's calls in a child process: the calls that change
// the file `target` fail once, at the step and with the error chosen, or go slowly. Calls on
// other files, such as the spool, are left alone.
struct InPlaceFault {
  enum class Step { kNone, kCopy, kWrite, kReserve, kFlush };
  Step step = Step::kNone;
  int error = 0;
  off_t after_bytes = 0;            // for kCopy and kWrite: bytes that reach the file first
  bool no_copy_file_range = false;  // every copy_file_range fails with ENOSYS
  // Each copy_file_range into the file copies at most 4 KiB and takes a millisecond or more;
  // the first one writes a byte to this descriptor.
  int slow_copy_started = -1;
};

struct InPlaceFaultState {
  InPlaceFault fault;
  InPlaceCalls system;
  struct stat target {};
  off_t reached = 0;
  bool fired = false;
};
InPlaceFaultState in_place_fault;

bool IsFaultTarget(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && status.st_dev == in_place_fault.target.st_dev &&
         status.st_ino == in_place_fault.target.st_ino;
}

// How many of `wanted` bytes a call of `step` on `descriptor` may take now; -1 when it is to
// fail (errno set) instead.
ssize_t AllowedBytes(InPlaceFault::Step step, int descriptor, std::size_t wanted) {
  InPlaceFaultState& state = in_place_fault;
  if (state.fired || state.fault.step != step || !IsFaultTarget(descriptor)) {
    return static_cast<ssize_t>(wanted);
  }
  const off_t left = state.fault.after_bytes - state.reached;
  if (left <= 0) {
    state.fired = true;
    errno = state.fault.error;
    return -1;
  }
  return static_cast<ssize_t>(std::min(static_cast<off_t>(wanted), left));
}

ssize_t FaultyCopyFileRange(int from, off_t* from_offset, int to, off_t* to_offset,
                            std::size_t length, unsigned int flags) {
  if (in_place_fault.fault.no_copy_file_range) {
    errno = ENOSYS;
    return -1;
  }
  if (in_place_fault.fault.slow_copy_started >= 0 && IsFaultTarget(to)) {
    if (in_place_fault.reached == 0) {
      WriteAll(in_place_fault.fault.slow_copy_started, "s");
    }
    length = std::min(length, std::size_t{4096});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const ssize_t allowed = AllowedBytes(InPlaceFault::Step::kCopy, to, length);
  if (allowed < 0) return -1;
  const ssize_t copied = in_place_fault.system.copy_file_range(
      from, from_offset, to, to_offset, static_cast<std::size_t>(allowed), flags);
  if (copied > 0 && IsFaultTarget(to)) in_place_fault.reached += copied;
  return copied;
}

ssize_t FaultyWrite(int descriptor, const void* bytes, std::size_t count) {
  const ssize_t allowed = AllowedBytes(InPlaceFault::Step::kWrite, descriptor, count);
  if (allowed < 0) return -1;
  const ssize_t written =
      in_place_fault.system.write(descriptor, bytes, static_cast<std::size_t>(allowed));
  if (written > 0 && IsFaultTarget(descriptor)) in_place_fault.reached += written;
  return written;
}

int FaultyFallocate(int descriptor, int mode, off_t offset, off_t length) {
  if (AllowedBytes(InPlaceFault::Step::kReserve, descriptor, 0) < 0) return -1;
  return in_place_fault.system.fallocate(descriptor, mode, offset, length);
}

int FaultyFsync(int descriptor) {
  if (AllowedBytes(InPlaceFault::Step::kFlush, descriptor, 0) < 0) return -1;
  return in_place_fault.system.fsync(descriptor);
}

// Puts `fault` in place for the rewrites of `file` by this (child) process.
bool InjectInPlaceFault(const fs::path& file, const InPlaceFault& fault) {
  InPlaceFaultState& state = in_place_fault;
  if (::stat(file.c_str(), &state.target) != 0) return false;
  state.fault = fault;
  state.system = InPlaceRewriteCalls();
  InPlaceRewriteCalls() =
      InPlaceCalls{FaultyCopyFileRange, FaultyWrite, FaultyFallocate, FaultyFsync, ::renameat};
  return true;
}

// Bytes of the given length that differ from one offset to the next, so that a piece in the
// wrong place shows.
std::string NumberedBytes(std::size_t length, char first) {
  std::string bytes(length, '\0');
  for (std::size_t offset = 0; offset < length; ++offset) {
    bytes[offset] = static_cast<char>(first + static_cast<char>(offset % 23));
  }
  return bytes;
}

// A copy into the file or its flush that fails, part way or at once, writes the old content
// back before the failure is reported: the file keeps its old content, under both names, as
// the same file. A reservation refused leaves it as it was; one the file system cannot make
// is done without.
TEST_F(AtomicFileTest, AFailedInPlaceRewriteWritesTheOldContentBack) {
  using Step = InPlaceFault::Step;
  const fs::path file = db_ / "NpcList.txt";
  const fs::path second_name = db_ / "copy.txt";
  constexpr off_t k64KiB = 65536;
  struct Size {
    const char* name;
    std::size_t earlier;
    std::size_t written;
  };
  const Size sizes[] = {{"growing", 10000, 136840}, {"shrinking", 136840, 70003}};
  struct Case {
    const char* name;
    InPlaceFault fault;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"copy_file_range fails after 64 KiB (EIO)", {Step::kCopy, EIO, k64KiB}, false},
      {"copy_file_range fills the disk after 64 KiB (ENOSPC)",
       {Step::kCopy, ENOSPC, k64KiB},
       false},
      {"copy_file_range fails at once (EIO)", {Step::kCopy, EIO, 0}, false},
      {"no copy_file_range, a write fails after 64 KiB (EIO)",
       {Step::kWrite, EIO, k64KiB, true},
       false},
      {"no copy_file_range, a write fills the disk after 64 KiB (ENOSPC)",
       {Step::kWrite, ENOSPC, k64KiB, true},
       false},
      {"the flush fails (EIO)", {Step::kFlush, EIO}, false},
      {"the reservation is refused (ENOSPC)", {Step::kReserve, ENOSPC}, false},
      {"the file system makes no reservations (EOPNOTSUPP)", {Step::kReserve, EOPNOTSUPP}, true},
      {"no fault", {}, true},
  };
  for (const Size& size : sizes) {
    const std::string earlier = NumberedBytes(size.earlier, 'a');
    const std::string written = NumberedBytes(size.written, 'A');
    for (const Case& test_case : cases) {
      SCOPED_TRACE(std::string(size.name) + ", " + test_case.name);
      WriteFile(file, earlier);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      fs::create_hard_link(file, second_name);
      const ino_t inode = StatusOf(file).st_ino;

      const std::string outcome = OutcomeInChild(
          [&] { return InjectInPlaceFault(file, test_case.fault); },
          [&] { Replace(file, AtomicFile::Form::kAnonymousWherePossible, written); });
      EXPECT_EQ(outcome, test_case.rewritten ? "ok" : kWriteError);
      const std::string& expected = test_case.rewritten ? written : earlier;
      EXPECT_TRUE(ReadFile(file) == expected) << ReadFile(file).size() << " bytes";
      EXPECT_TRUE(ReadFile(second_name) == expected);
      const struct stat status = StatusOf(file);
      EXPECT_EQ(status.st_ino, inode);
      EXPECT_EQ(status.st_nlink, 2u);
      EXPECT_EQ(status.st_mode & 07777, mode_t{0640});
      EXPECT_EQ(NamesIn(db_), (std::set<std::string>{"NpcList.txt", "copy.txt"}));
      fs::remove(file);
      fs::remove(second_name);
    }
  }
}

// On a real file system that fills up: a small tmpfs of this (child) process's own, which
// holds the file and its second name while the spool waits in $TMPDIR. A new content that
// does not fit is refused at the reservation; where no reservation is made, the copy finds
// the disk full part way and the old content goes back into the file's own blocks.
TEST_F(AtomicFileTest, AnInPlaceRewriteThatFindsTheDiskFullLeavesTheOldContent) {
  const fs::path small_disk = root_ / "small";
  fs::create_directory(small_disk);
  const fs::path file = small_disk / "NpcList.txt";
  const std::string earlier = NumberedBytes(60000, 'a');
  struct Case {
    const char* name;
    std::size_t written;
    bool reservations;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"the new content fits", 100000, true, true},
      {"too large, refused at the reservation", 300000, true, false},
      {"too large, no reservations: the copy fills the disk", 300000, false, false},
  };
  bool no_mounts = false;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string written = NumberedBytes(test_case.written, 'A');
    const auto mount_small_disk = [&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=200k") != 0 ||
          ::setenv("TMPDIR", root_.c_str(), 1) != 0) {
        return false;
      }
      WriteFile(file, earlier);
      std::error_code error;
      fs::create_hard_link(file, small_disk / "copy.txt", error);
      InPlaceFault no_reservations;
      no_reservations.step = InPlaceFault::Step::kReserve;
      no_reservations.error = EOPNOTSUPP;
      return !error && (test_case.reservations || InjectInPlaceFault(file, no_reservations));
    };
    const std::string report = ReportOfChild(mount_small_disk, [&] {
      const ino_t inode = StatusOf(file).st_ino;
      std::string report = Outcome([&] { Replace(file, AtomicFile::Form::kNamed, written); });
      const std::string content = ReadFile(file);
      report += content == written   ? "; new content"
                : content == earlier ? "; old content"
                                     : "; " + std::to_string(content.size()) + " bytes";
      report += ReadFile(small_disk / "copy.txt") == content ? ", both names" : ", names differ";
      report += StatusOf(file).st_ino == inode ? ", same file" : ", another file";
      return report;
    });
    if (report == "prepare failed") {
      no_mounts = true;
      continue;
    }
    EXPECT_EQ(report, test_case.rewritten ? "ok; new content, both names, same file"
                                          : kWriteError + "; old content, both names, same file");
    EXPECT_EQ(NamesIn(root_), (std::set<std::string>{"BrannocData", "small"}));
  }
  if (no_mounts) GTEST_SKIP() << "no tmpfs of its own for a child process here";
}

// A thread that lets every signal through until the process ends, as a resolver thread that
// libcurl left running would; it tells its thread id on `told` first, then sets `ready`.
void RunThreadThatTakesEverySignal(int told, std::atomic<bool>* ready) {
  sigset_t every;
  ::sigfillset(&every);
  ::pthread_sigmask(SIG_UNBLOCK, &every, nullptr);
  const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
  WriteAll(told, std::string_view(reinterpret_cast<const char*>(&id), sizeof id));
  ready->store(true);
  for (int second = 0; second < 120; ++second) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Reads exactly `size` bytes from `descriptor` within 30 s.
bool ReadExactly(int descriptor, void* bytes, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    pollfd readable{descriptor, POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) return false;
    const ssize_t read = ::read(descriptor, static_cast<char*>(bytes) + got, size - got);
    if (read <= 0) return false;
    got += static_cast<std::size_t>(read);
  }
  return true;
}

// Every signal whose default action ends the process, sent while the new content is being copied
// into the file, waits until the copy is whole and flushed, then ends the process by that signal
// (through the interrupt cleanup for an interrupt, a hang-up or a termination). The process has
// a second thread that blocks nothing, and the signal goes to the process or to that thread.
// The copy is slowed down, and the signal sent at moments spread over it.
TEST_F(AtomicFileTest, EverySignalThatEndsTheProcessWaitsForTheWholeNewContent) {
  const fs::path file = db_ / "MapDB.txt";
  const fs::path second_name = db_ / "copy.txt";
  const std::string earlier = NumberedBytes(100000, 'a');
  const std::string written = NumberedBytes(200000, 'A');  // about 50 slowed calls
  struct Signal {
    const char* name;
    int number;
  };
  const std::vector<Signal> signals = {
      {"SIGINT", SIGINT},     {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
      {"SIGUSR1", SIGUSR1},   {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGVTALRM", SIGVTALRM},
      {"SIGPROF", SIGPROF},   {"SIGIO", SIGIO},     {"SIGPWR", SIGPWR},   {"SIGSTKFLT", SIGSTKFLT},
      {"SIGXCPU", SIGXCPU},   {"SIGXFSZ", SIGXFSZ}, {"SIGPIPE", SIGPIPE}, {"SIGRTMIN", SIGRTMIN},
      {"SIGRTMAX", SIGRTMAX},
  };
  constexpr int kMoments = 8;
  for (const Signal& signal : signals) {
    for (const bool to_the_thread : {false, true}) {
      for (int moment = 0; moment < kMoments; ++moment) {
        SCOPED_TRACE(std::string(signal.name) + (to_the_thread ? " to the other thread, " : ", ") +
                     std::to_string(moment * 8) + " ms into the copy");
        WriteFile(file, earlier);
        fs::create_hard_link(file, second_name);
        const ino_t inode = StatusOf(file).st_ino;
        std::array<int, 2> pipe_ends{};
        ASSERT_EQ(::pipe(pipe_ends.data()), 0);
        const FileDescriptor from_child(pipe_ends[0]);
        FileDescriptor child_says(pipe_ends[1]);

        ForkedChild child([&] {
          const rlimit no_core{0, 0};
          ::setrlimit(RLIMIT_CORE, &no_core);
          std::signal(signal.number, SIG_DFL);
          InstallInterruptCleanup();
          std::atomic<bool> ready{false};
          std::thread(RunThreadThatTakesEverySignal, child_says.Get(), &ready).detach();
          for (int waited = 0; !ready.load() && waited < 30000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          InPlaceFault slow;
          slow.slow_copy_started = child_says.Get();
          if (!InjectInPlaceFault(file, slow)) return 2;
          return Outcome([&] {
                   Replace(file, AtomicFile::Form::kAnonymousWherePossible, written);
                 }) == "ok"
                     ? 0
                     : 1;
        });
        child_says.Close();
        pid_t thread_id = 0;
        char started = 0;
        ASSERT_TRUE(ReadExactly(from_child.Get(), &thread_id, sizeof thread_id) &&
                    ReadExactly(from_child.Get(), &started, 1))
            << "the copy never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(moment * 8));
        if (to_the_thread) {
          // No such thread any more once the child is done.
          ASSERT_TRUE(::syscall(SYS_tgkill, child.Id(), thread_id, signal.number) == 0 ||
                      errno == ESRCH)
              << std::strerror(errno);
        } else {
          child.Signal(signal.number);
        }
        const std::optional<int> status = child.Wait(std::chrono::seconds(60));

        ASSERT_TRUE(status.has_value());
        // Ended by the signal once the copy was done; at the copy's start the copy is far
        // from done, so the signal came within it and must not have been lost. Later, the
        // run may have been done before it came.
        const bool ended_by_signal = WIFSIGNALED(*status) && WTERMSIG(*status) == signal.number;
        if (moment == 0) {
          EXPECT_TRUE(ended_by_signal) << *status;
        } else {
          EXPECT_TRUE(ended_by_signal || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
              << *status;
        }
        EXPECT_TRUE(ReadFile(file) == written) << ReadFile(file).size() << " bytes";
        EXPECT_TRUE(ReadFile(second_name) == written);
        EXPECT_EQ(StatusOf(file).st_ino, inode);
        EXPECT_EQ(NamesIn(db_), (std::set<std::string>{"MapDB.txt", "copy.txt"}));
        fs::remove(file);
        fs::remove(second_name);
      }
    }
  }
}

// A signal that ends the process while the temporary file has a name takes the name away
// first, and the process still ends by that signal; one ignored beforehand stays ignored.
TEST_F(AtomicFileTest, ASignalRemovesTheNamedTemporaryFileAndEndsTheProcessByIt) {
  constexpr int kSurvived = 0;
  constexpr int kNoTemporaryFile = 3;
  struct Case {
    const char* name;
    int signal_number;
    bool ignored_before;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGHUP, ignored beforehand as under nohup", SIGHUP, true},
  };
  const fs::path file = db_ / "NpcList.txt";
  WriteFile(file, "earlier\r\n");
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto before = Snapshot(root_);
    const std::optional<int> status = WaitStatusOfChild([&] {
      std::signal(test_case.signal_number, test_case.ignored_before ? SIG_IGN : SIG_DFL);
      InstallInterruptCleanup();
      AtomicFile atomic(file.string(), AtomicFile::Form::kNamed);
      atomic.Write(std::string(100000, 'n'));
      if (NamesIn(db_).size() != 2) return kNoTemporaryFile;
      ::raise(test_case.signal_number);
      return kSurvived;
    });

    ASSERT_TRUE(status.has_value());
    if (test_case.ignored_before) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kSurvived) << *status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == test_case.signal_number) << *status;
    }
    EXPECT_EQ(Snapshot(root_), before);
  }
}

// A named temporary file that a run killed by SIGKILL left behind goes with the next
// replacement of that file, in either form; what only looks like one stays: another name's,
// a name of another length or with other characters, a folder, a link.
TEST_F(AtomicFileTest, TheNextReplacementRemovesTheTemporaryFileOfAKilledRun) {
  const fs::path file = db_ / "NpcList.txt";
  const std::set<std::string> kept_files = {
      ".MapDB.txt.AbCdEfGh1234",   ".NpcList.txt.AbCdEfGh123", ".NpcList.txt.AbCdEfGh12345",
      ".NpcList.txt.AbCdEfGh123-", "NpcList.txt.AbCdEfGh1234", ".NpcList.txt"};
  for (const FormCase& form : kBothForms) {
    SCOPED_TRACE(form.name);
    WriteFile(file, "earlier\r\n");
    for (const std::string& name : kept_files) WriteFile(db_ / name, "not ours");
    fs::create_directory(db_ / ".NpcList.txt.AFolder12345");
    fs::create_symlink("NpcList.txt", db_ / ".NpcList.txt.ALink1234567");
    const std::set<std::string> names_before = NamesIn(db_);
    const std::optional<int> status = WaitStatusOfChild([&] {
      AtomicFile atomic(file.string(), AtomicFile::Form::kNamed);
      atomic.Write(std::string(100000, 'k'));
      ::raise(SIGKILL);
      return 0;
    });
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ASSERT_EQ(NamesAddedTo(db_, names_before).size(), 1u) << "the killed run left its file";

    EXPECT_EQ(Outcome([&] { Replace(file, form.form, "new\r\n"); }), "ok");
    EXPECT_EQ(NamesIn(db_), names_before);
    EXPECT_EQ(ReadFile(file), "new\r\n");
    EXPECT_EQ(ReadFile(db_ / ".NpcList.txt.ALink1234567"), "new\r\n");
    for (const std::string& name : kept_files) EXPECT_EQ(ReadFile(db_ / name), "not ours");
    for (const std::string& name : NamesIn(db_)) fs::remove(db_ / name);
  }
}

// Two pipes between this process and a child it forks: what the child says and what it is
// told. Each side closes the ends it does not use.
struct PipesToAChild {
  FileDescriptor from_child;
  FileDescriptor child_says;
  FileDescriptor parent_says;
  FileDescriptor from_parent;
  bool made = false;
};

PipesToAChild MakePipesToAChild() {
  std::array<int, 2> to_parent{};
  std::array<int, 2> to_child{};
  PipesToAChild pipes;
  if (::pipe(to_parent.data()) != 0) return pipes;
  pipes.from_child = FileDescriptor(to_parent[0]);
  pipes.child_says = FileDescriptor(to_parent[1]);
  if (::pipe(to_child.data()) != 0) return pipes;
  pipes.parent_says = FileDescriptor(to_child[1]);
  pipes.from_parent = FileDescriptor(to_child[0]);
  pipes.made = true;
  return pipes;
}

// Where a run in a child process pauses: it says so on `said`, then waits for a byte on `go`.
struct Pause {
  int said = -1;
  int go = -1;
};
Pause pause;

// False when the test could not be told or did not answer within 30 s.
bool PauseUntilTold() {
  char go = 0;
  pollfd readable{pause.go, POLLIN, 0};
  return WriteAll(pause.said, "p") == 0 && ::poll(&readable, 1, 30000) == 1 &&
         ::read(pause.go, &go, 1) == 1;
}

int PausingRenameat(int from_folder, const char* from, int to_folder, const char* to) {
  if (!PauseUntilTold()) {
    errno = EIO;
    return -1;
  }
  return ::renameat(from_folder, from, to_folder, to);
}

// Another run at work on the same file, paused with its temporary file named (its content
// written, or inside its rename), keeps that file through this run's replacement, which puts
// its own content in place; the paused run then puts its content in place too. Before, a run
// let go of its lock just before its rename, and a run that started then took its file for a
// leftover.
TEST_F(AtomicFileTest, TheTemporaryFileOfARunAtWorkStaysAndThatRunCommits) {
  const fs::path file = db_ / "NpcList.txt";
  for (const bool in_rename : {false, true}) {
    for (const FormCase& form : kBothForms) {
      SCOPED_TRACE(std::string(in_rename ? "inside its rename, " : "its content written, ") +
                   form.name);
      WriteFile(file, "earlier\r\n");
      const std::set<std::string> names_before = NamesIn(db_);
      PipesToAChild pipes = MakePipesToAChild();
      ASSERT_TRUE(pipes.made);

      ForkedChild other_run([&] {
        pause = {pipes.child_says.Get(), pipes.from_parent.Get()};
        if (in_rename) InPlaceRewriteCalls().renameat = PausingRenameat;
        // Written only, an anonymous file has no name yet.
        const AtomicFile::Form other_form = in_rename ? form.form : AtomicFile::Form::kNamed;
        return Outcome([&] {
                 AtomicFile atomic(file.string(), other_form);
                 atomic.Write("other run's\r\n");
                 if (!in_rename && !PauseUntilTold()) throw Exception("no word from the test");
                 atomic.Commit();
               }) == "ok"
                   ? 0
                   : 1;
      });
      pipes.child_says.Close();
      char paused = 0;
      ASSERT_TRUE(ReadExactly(pipes.from_child.Get(), &paused, 1)) << "the other run never paused";
      const std::set<std::string> other_runs_file = NamesAddedTo(db_, names_before);
      ASSERT_EQ(other_runs_file.size(), 1u);

      EXPECT_EQ(Outcome([&] { Replace(file, form.form, "this run's\r\n"); }), "ok");
      EXPECT_EQ(ReadFile(file), "this run's\r\n");
      EXPECT_EQ(NamesAddedTo(db_, names_before), other_runs_file);
      ASSERT_EQ(WriteAll(pipes.parent_says.Get(), "g"), 0);
      const std::optional<int> status = other_run.Wait(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_EQ(ReadFile(file), "other run's\r\n");
      EXPECT_EQ(NamesIn(db_), names_before);
    }
  }
}

// The temporary file that a run killed by SIGKILL inside its rename leaves for `file` (in
// `form`, set up by `prepare`, such as another user): its name, or nothing if none was left.
std::optional<std::string> LeftoverOfAKilledRun(
    const fs::path& file, AtomicFile::Form form,
    const std::function<bool()>& prepare = [] { return true; }) {
  const std::set<std::string> names_before = NamesIn(file.parent_path());
  PipesToAChild pipes = MakePipesToAChild();
  if (!pipes.made) return std::nullopt;
  ForkedChild run([&] {
    if (!prepare()) return 1;
    pause = {pipes.child_says.Get(), pipes.from_parent.Get()};
    InPlaceRewriteCalls().renameat = PausingRenameat;
    return Outcome([&] { Replace(file, form, "killed run's\r\n"); }) == "ok" ? 0 : 1;
  });
  pipes.child_says.Close();
  char inside = 0;
  if (!ReadExactly(pipes.from_child.Get(), &inside, 1)) return std::nullopt;
  run.Signal(SIGKILL);
  const std::optional<int> status = run.Wait(std::chrono::seconds(30));
  const std::set<std::string> added = NamesAddedTo(file.parent_path(), names_before);
  if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL || added.size() != 1) {
    return std::nullopt;
  }
  return *added.begin();
}

// A run removes a temporary file that a killed run of the tool left, and nothing else, whatever
// its name: a user's own file of that name, a hard link so named to a data file, a leftover
// with a second name, a copy of one under another name of the pattern (extended attributes
// and all), another user's leftover, and a leftover that a data file's symbolic link leads to
// all stay. As root, the cases of the other user run both ways: an ordinary user's run, in a
// folder that everyone may write, leaves root's leftovers and removes its own.
TEST_F(AtomicFileTest, ARunRemovesOnlyWhatTheToolItselfMadeAndLeft) {
  const bool as_root = ::geteuid() == 0;
  const fs::path npc = db_ / "NpcList.txt";
  const fs::path map = db_ / "MapDB.txt";
  const fs::path elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(OpenTheWayToTheDataFolder());
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(db_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  // Another user's leftover: made where that user makes a new file, then moved beside ours.
  const auto leftover_of_another_user = [&](AtomicFile::Form form) -> std::optional<std::string> {
    const std::optional<std::string> name =
        LeftoverOfAKilledRun(elsewhere / "NpcList.txt", form, BecomeNobody);
    if (name) fs::rename(elsewhere / *name, db_ / *name);
    return name;
  };
  for (const FormCase& form : kBothForms) {
    SCOPED_TRACE(form.name);
    for (const std::string& name : NamesIn(db_)) fs::remove(db_ / name);
    for (const fs::path& data_file : {npc, map}) {
      WriteFile(data_file, "earlier\r\n");
      ASSERT_EQ(::chmod(data_file.c_str(), 0666), 0);
    }
    std::map<std::string, std::string> kept;  // name: why
    const auto keep = [&](const std::optional<std::string>& name, const std::string& why) {
      ASSERT_TRUE(name.has_value()) << why << ": no leftover was made";
      kept[*name] = why;
    };
    WriteFile(db_ / ".NpcList.txt.MyNotes2026a", "the user's own");
    keep(".NpcList.txt.MyNotes2026a", "a user's file of the pattern");
    const std::optional<std::string> linked = LeftoverOfAKilledRun(npc, form.form);
    keep(linked, "a leftover with a second name");
    fs::create_hard_link(db_ / linked.value_or("-"), db_ / ".NpcList.txt.SecondName12");
    keep(".NpcList.txt.SecondName12", "the second name of a leftover");
    const std::optional<std::string> copied = LeftoverOfAKilledRun(npc, form.form);
    ASSERT_TRUE(copied.has_value());
    const fs::path copy = db_ / ".NpcList.txt.CopyOfMark12";
    fs::copy_file(db_ / *copied, copy);
    const std::optional<std::string> mark = AttributeOf(db_ / *copied, "user.dbrefresh.temporary");
    EXPECT_TRUE(mark.has_value()) << "the file system of the scratch folder takes no mark";
    if (mark) {
      EXPECT_TRUE(SetAttribute(copy, "user.dbrefresh.temporary", *mark));
    }
    keep(copy.filename().string(), "a copy of a leftover, mark and all");
    const std::optional<std::string> link_target = LeftoverOfAKilledRun(map, form.form);
    fs::create_symlink(link_target.value_or("-"), db_ / "PortalList.txt");
    keep(link_target, "a leftover that a data file's link leads to");
    keep("PortalList.txt", "that data file's link");
    for (const std::string& name : {std::string("NpcList.txt"), std::string("MapDB.txt")}) {
      keep(name, "a data file");
    }
    const std::optional<std::string> leftover = LeftoverOfAKilledRun(npc, form.form);
    ASSERT_TRUE(leftover.has_value());
    // Last: the data files are rewritten in place from here on, and leave no leftovers.
    const std::map<std::string, fs::path> links_to_data_files = {
        {".NpcList.txt.LinkToNpcLs1", npc}, {".NpcList.txt.LinkToMapDB1", map}};
    for (const auto& [name, data_file] : links_to_data_files) {
      fs::create_hard_link(data_file, db_ / name);
      keep(name, "a hard link to " + data_file.filename().string());
    }
    std::map<std::string, std::string> contents;
    for (const auto& [name, why] : kept) contents[name] = ReadFile(db_ / name);

    if (as_root) {
      const std::optional<std::string> users_own = leftover_of_another_user(form.form);
      ASSERT_TRUE(users_own.has_value());
      // The user's run leaves root's leftover, and everything above; it removes its own.
      EXPECT_EQ(OutcomeInChild(BecomeNobody, [&] { Replace(npc, form.form, "user's\r\n"); }), "ok");
      std::set<std::string> expected = {*leftover};
      for (const auto& [name, why] : kept) expected.insert(name);
      EXPECT_EQ(NamesIn(db_), expected);
      keep(leftover_of_another_user(form.form), "another user's leftover");
      for (const auto& [name, why] : kept) contents[name] = ReadFile(db_ / name);
    }

    EXPECT_EQ(Outcome([&] { Replace(npc, form.form, "new\r\n"); }), "ok");
    EXPECT_EQ(Outcome([&] { Replace(map, form.form, "new map\r\n"); }), "ok");
    std::set<std::string> expected;
    for (const auto& [name, why] : kept) expected.insert(name);
    EXPECT_EQ(NamesIn(db_), expected) << "only " << *leftover << " and " << *copied << " go";
    for (const auto& [name, why] : kept) {
      if (name == "NpcList.txt" || name == "MapDB.txt") continue;
      if (const auto link = links_to_data_files.find(name); link != links_to_data_files.end()) {
        EXPECT_EQ(StatusOf(db_ / name).st_ino, StatusOf(link->second).st_ino) << why;
        continue;
      }
      EXPECT_EQ(ReadFile(db_ / name), contents[name]) << why;
    }
    EXPECT_EQ(ReadFile(npc), "new\r\n");
    EXPECT_EQ(ReadFile(map), "new map\r\n");
  }
  if (!as_root) GTEST_SKIP() << "another user's leftovers need root: the other cases ran";
}

// The mark is the temporary file's alone: the data file that it becomes bears none, in either
// form, whether it replaced a file or not.
TEST_F(AtomicFileTest, TheDataFileBearsNoMarkOfTheTemporaryFileItWas) {
  const fs::path file = db_ / "NpcList.txt";
  WriteFile(file, "earlier\r\n");
  if (!SetAttribute(file, "user.dbrefresh.probe", "x")) {
    GTEST_SKIP() << "the file system of the scratch folder takes no mark";
  }
  for (const FormCase& form : kBothForms) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(form.name) + (replaced ? ", replaced" : ", new"));
      fs::remove(file);
      if (replaced) WriteFile(file, "earlier\r\n");
      EXPECT_EQ(Outcome([&] { Replace(file, form.form, "new\r\n"); }), "ok");
      EXPECT_EQ(ReadFile(file), "new\r\n");
      const std::optional<std::string> mark = AttributeOf(file, "user.dbrefresh.temporary");
      EXPECT_FALSE(mark.has_value()) << "marked " << mark.value_or("");
    }
  }
}

// Drops `capability` from the effective set; every call gives the process new credentials.
bool DropEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  data[static_cast<std::size_t>(capability / 32)].effective &= ~(1U << (capability % 32));
  return ::syscall(SYS_capset, &header, data.data()) == 0;
}

// Without CAP_DAC_READ_SEARCH a kernel may refuse to link a descriptor by an empty path (older
// kernels always, newer ones when the descriptor was opened under other credentials); the
// anonymous file is then named through /proc.
TEST_F(AtomicFileTest, NamesTheAnonymousFileThroughProcWhereAnEmptyPathIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a capability needs to hold it";
  if (!TakesAnonymousFiles(db_)) GTEST_SKIP() << "no O_TMPFILE here";
  constexpr int kCommitted = 0, kFailed = 1, kEmptyPathTaken = 2, kNotSetUp = 3;
  const fs::path file = db_ / "NpcList.txt";
  WriteFile(file, "earlier\r\n");
  const std::optional<int> status = WaitStatusOfChild([&] {
    if (!DropEffectiveCapability(CAP_DAC_READ_SEARCH)) return kNotSetUp;
    AtomicFile atomic(file.string());
    const FileDescriptor probe(::open(db_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const FileDescriptor folder(::open(db_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!probe.IsOpen() || !folder.IsOpen() || !DropEffectiveCapability(CAP_SYS_BOOT)) {
      return kNotSetUp;
    }
    if (::linkat(probe.Get(), "", folder.Get(), "probe", AT_EMPTY_PATH) == 0) {
      ::unlinkat(folder.Get(), "probe", 0);
      return kEmptyPathTaken;
    }
    if (errno != ENOENT) return kNotSetUp;
    return Outcome([&] {
             atomic.Write("new\r\n");
             atomic.Commit();
           }) == "ok"
               ? kCommitted
               : kFailed;
  });

  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  if (WEXITSTATUS(*status) == kEmptyPathTaken) {
    GTEST_SKIP() << "this kernel links by an empty path all the same";
  }
  EXPECT_EQ(WEXITSTATUS(*status), kCommitted);
  EXPECT_EQ(ReadFile(file), "new\r\n");
  EXPECT_EQ(NamesIn(db_), std::set<std::string>{"NpcList.txt"});
}

}  // namespace
}  // namespace dbrefresh
