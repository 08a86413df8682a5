// Which refusals count as another program's passing hold of a file, and how long one file waits.
#include "platform/windows/HeldFileWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows/Win32.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed as `unwritable` below. A file hidden when these bits are given is refused for good, so
// waiting cannot help.
constexpr DWORD kUnreplaceableDataFile = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Sharing and lock violations speak for themselves, but access denied is ambiguous: a passing
// handle can cause it, and so can the file's own state. These cases therefore pair that one error
// with files in different states.
TEST(HeldFileWaitTest, WaitsOnlyForWhatAnotherProgramsHandleCauses) {
  const test::ScratchFolder folder;
  const fs::path writable = folder.Path() / "NpcList.txt";
  const fs::path read_only = folder.Path() / "MapDB.txt";
  const fs::path hidden = folder.Path() / "PortalList.txt";
  // Each stream is a temporary, closed before the next file, so the test holds no handle itself.
  // The content has to go in before the read-only attribute, which would refuse the write.
  for (const fs::path& file : {writable, read_only, hidden}) std::ofstream(file) << "old";
  ASSERT_TRUE(::SetFileAttributesW(read_only.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW(hidden.wstring().c_str(), FILE_ATTRIBUTE_HIDDEN));
  struct Case {
    const char* name;
    DWORD error;
    fs::path file;
    // Attribute bits that make access denied lasting for this caller. Read-only needs no bit here:
    // its case passes 0 and still must not wait.
    DWORD unwritable;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"a sharing violation", ERROR_SHARING_VIOLATION, writable, kUnreplaceableDataFile, true},
      {"a lock violation", ERROR_LOCK_VIOLATION, writable, kUnreplaceableDataFile, true},
      {"access denied, a writable file", ERROR_ACCESS_DENIED, writable, kUnreplaceableDataFile,
       true},
      {"access denied, a read-only file", ERROR_ACCESS_DENIED, read_only, 0, false},
      {"access denied, a hidden data file", ERROR_ACCESS_DENIED, hidden, kUnreplaceableDataFile,
       false},
      {"access denied, a hidden file that may be written", ERROR_ACCESS_DENIED, hidden, 0, true},
      {"access denied, a folder", ERROR_ACCESS_DENIED, folder.Path(), 0, false},
      {"access denied, no such file", ERROR_ACCESS_DENIED, folder.Path() / "gone.txt", 0, false},
      {"a missing folder", ERROR_PATH_NOT_FOUND, folder.Path() / "gone" / "x.txt", 0, false},
      {"a missing file", ERROR_FILE_NOT_FOUND, writable, 0, false},
      {"a full disk", ERROR_DISK_FULL, writable, 0, false},
      {"a network path", ERROR_BAD_NETPATH, writable, 0, false},
      {"a device not ready", ERROR_NOT_READY, writable, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so every pause is a first one and no case uses up another's
    // time.
    HeldFileWait wait;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait.PauseIfHeld(c.error, c.file.wstring(), c.unwritable), c.waits);
    // The first pause is 10 ms; a refusal that does not count returns at once.
    if (!c.waits) {
      // Half the first pause, which leaves room for looking up the file's attributes but not for a
      // sleep.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5ms);
    }
  }
  ::SetFileAttributesW(read_only.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// 10 ms, doubled each time, the last pause cut so that all of them take 2 s: 8 pauses, then no
// more for that file; another file starts afresh.
TEST(HeldFileWaitTest, OneFileWaitsAboutTwoSecondsInAll) {
  const test::ScratchFolder folder;
  const fs::path file = folder.Path() / "NpcList.txt";
  std::ofstream(file) << "old";
  HeldFileWait wait;
  // Counts the granted pauses; the loop's limit of 100 ends the test even if the waiting never
  // gives up.
  int pauses = 0;
  const auto start = std::chrono::steady_clock::now();
  while (pauses < 100 && wait.PauseIfHeld(ERROR_SHARING_VIOLATION, file.wstring(), 0)) ++pauses;
  const auto waited = std::chrono::steady_clock::now() - start;
  // 10 + 20 + 40 + 80 + 160 + 320 + 640 = 1270 ms after seven; the eighth would be 1280 ms and is
  // cut to the remaining 730.
  EXPECT_EQ(pauses, 8);
  EXPECT_GE(waited, 2000ms);
  // The 600 ms of slack allow for sleeps that overrun on a busy machine.
  EXPECT_LT(waited, 2600ms);
  EXPECT_FALSE(wait.PauseIfHeld(ERROR_SHARING_VIOLATION, file.wstring(), 0));
  // The path is the same, so what starts afresh is the object: the time used up belongs to it.
  HeldFileWait next;
  EXPECT_TRUE(next.PauseIfHeld(ERROR_SHARING_VIOLATION, file.wstring(), 0));
}

TEST(HeldFileWaitTest, RetriesUntilTheAttemptSucceedsOrMeetsAnotherRefusal) {
  const test::ScratchFolder folder;
  const std::wstring file = (folder.Path() / "NpcList.txt").wstring();
  std::ofstream(folder.Path() / "NpcList.txt") << "old";
  struct Case {
    const char* name;
    // The 0 after a final refusal is bait: a retry too many would take it and report success.
    std::vector<DWORD> results;  // of the attempts in turn
    DWORD last;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"at once", {0}, 0, 1},
      {"let go at the third", {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, 0}, 0, 3},
      {"another refusal after a hold", {ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, 0},
       ERROR_DISK_FULL, 2},
      {"another refusal at once", {ERROR_PATH_NOT_FOUND, 0}, ERROR_PATH_NOT_FOUND, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFileWait wait;
    int attempts = 0;
    // Once the results run out the attempt gives ERROR_GEN_FAILURE without counting, so a needless
    // call after the last result shows in `last`, not in `attempts`.
    const DWORD last = RetryWhileHeld(wait, file, 0, [&] {
      return attempts < static_cast<int>(c.results.size()) ? c.results[attempts++]
                                                           : DWORD{ERROR_GEN_FAILURE};
    });
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(attempts, c.attempts);
  }
  // A hold that never ends: the caller gets the last refusal back, after about 2 s.
  HeldFileWait wait;
  int attempts = 0;
  EXPECT_EQ(RetryWhileHeld(wait, file, 0,
                           [&] {
                             ++attempts;
                             return DWORD{ERROR_SHARING_VIOLATION};
                           }),
            DWORD{ERROR_SHARING_VIOLATION});
  // The first try has no pause before it, hence 1 + 8; the ninth refusal is granted no further
  // pause.
  EXPECT_EQ(attempts, 9) << "a try after each of the 8 pauses";
}

}  // namespace
}  // namespace dbrefresh
