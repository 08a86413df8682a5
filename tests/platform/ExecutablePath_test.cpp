#include "platform/ExecutablePath.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;

// Started with this variable set, the test binary prints ExecutableFolder() and ends before any
// test runs, so that a test can start it from somewhere else.
constexpr char kPrintFolderVariable[] = "DBREFRESH_TEST_PRINT_EXECUTABLE_FOLDER";

[[maybe_unused]] const bool kPrintsFolderAndEnds = [] {
  if (std::getenv(kPrintFolderVariable) == nullptr) return false;
  const std::string folder = ExecutableFolder();
  std::fwrite(folder.data(), 1, folder.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

// The test binary's folder as found without /proc: the file name this process was started
// with, resolved from the current directory, which no test here changes.
std::string TestBinaryFolder() {
  const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return fs::canonical(started_as).parent_path().string() + "/";
}

using test::ScratchFolder;

TEST(ExecutableFolderTest, IsTheFolderOfTheRunningBinaryEndingInSlash) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder, TestBinaryFolder());
}

// Started from another current directory, through a relative symbolic link that lives there,
// the binary still reports its own folder: neither the current directory nor the link's.
TEST(ExecutableFolderTest, IsTheSameWhenStartedElsewhereThroughALink) {
  const ScratchFolder elsewhere;
  fs::create_symlink(fs::canonical("/proc/self/exe"), elsewhere.Path() / "alias");

  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::chdir(elsewhere.Path().c_str()) != 0 || ::dup2(pipe_ends[1], STDOUT_FILENO) < 0 ||
        ::setenv(kPrintFolderVariable, "1", 1) != 0) {
      ::_exit(126);
    }
    ::execl("./alias", "./alias", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  // Ends at end of file, when the child has exited.
  const std::string printed = test::ReadToEnd(pipe_ends[0]);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(printed, TestBinaryFolder());
  EXPECT_NE(printed, elsewhere.Path().string() + "/");
}

}  // namespace
}  // namespace dbrefresh
