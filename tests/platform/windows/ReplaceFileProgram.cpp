// One replacement of a file as a run of the tool makes it, in a process of its own, for the
// tests that need a second instance: replaces the file named by the first argument with the
// second argument. A third argument makes it pause: "written" once the new content is written,
// before the commit; "in-rename" as it comes to the rename. It says where on standard output
// ("written", "moving") and goes on once a line comes on standard input (or the input ends),
// so that a test can run a second replacement meanwhile or kill it there. Exits with 0 once
// the file is in place, 1 after a failure, whose report it writes on standard output.
#include <cstdio>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/windows/InPlaceCalls.h"
#include "platform/windows/Win32.h"
#include "tests/support/ExpectFailure.h"

namespace {

void PauseAt(const char* where) {
  std::fputs(where, stdout);
  std::fflush(stdout);
  char line[16];
  DWORD got = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
}

BOOL WINAPI MoveWhenTold(LPCWSTR from, LPCWSTR to, DWORD flags) {
  PauseAt("moving\n");
  return ::MoveFileExW(from, to, flags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string pause = argc > 3 ? argv[3] : "";
  if (pause == "in-rename") dbrefresh::InPlaceRewriteCalls().move_file = MoveWhenTold;
  const std::string outcome = dbrefresh::test::Outcome([&] {
    dbrefresh::AtomicFile file(argv[1]);
    file.Write(argv[2]);
    if (pause == "written") PauseAt("written\n");
    file.Commit();
  });
  std::fputs((outcome + "\n").c_str(), stdout);
  return outcome == "ok" ? 0 : 1;
}
