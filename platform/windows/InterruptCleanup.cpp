// Windows: a console control handler, which the system runs on a thread of its own while the
// rest of the process goes on. One critical section keeps the record and the file it names in
// step: the handler takes it before it looks, ConsoleEventsHeld holds it while a temporary file is
// made, renamed or removed together with its record, and the handler never gives it back, so
// that no new temporary file can appear while the process ends.
#include "platform/InterruptCleanup.h"

#include <utility>

#include <cstring>

#include "platform/windows/ConsoleEventsHeld.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

// The longest path Windows knows, with the extended-length prefix, and its NUL.
constexpr int kLongestPath = 32768;

// A critical section may be entered again by the thread that holds it, so that a record made
// inside ConsoleEventsHeld takes it once more. Made before main() runs and never destroyed, so
// that a handler that comes late still finds it.
CRITICAL_SECTION& RecordLock() noexcept {
  static CRITICAL_SECTION* const lock = [] {
    static CRITICAL_SECTION section;
    ::InitializeCriticalSection(&section);
    return &section;
  }();
  return *lock;
}
[[maybe_unused]] CRITICAL_SECTION& record_lock_made_early = RecordLock();

// Guarded by RecordLock(). A fixed buffer, so that recording needs no memory of the heap.
bool recorded = false;
wchar_t recorded_path[kLongestPath];

BOOL WINAPI RemoveTemporaryFileAndEnd(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  ::EnterCriticalSection(&RecordLock());
  if (recorded) ::DeleteFileW(recorded_path);
  recorded = false;
  // Kept: nothing else may name a temporary file any more. The next handler, in the end the
  // system's own, ends the process as it would have without this one.
  return FALSE;
}

}  // namespace

void IgnoreSignalsOfFailedWrites() {
  // A drive that is not ready fails the call rather than stopping the run on a dialog box.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void InstallInterruptCleanup() { ::SetConsoleCtrlHandler(RemoveTemporaryFileAndEnd, TRUE); }

bool RecordTemporaryFile(int /*folder*/, const char* name) noexcept {
  const int length = static_cast<int>(std::strlen(name));
  ::EnterCriticalSection(&RecordLock());
  bool done = false;
  if (!recorded) {
    // Converted here rather than through WideText, which may need memory and throw.
    const int converted =
        ::MultiByteToWideChar(CP_UTF8, 0, name, length, recorded_path, kLongestPath - 1);
    if (converted > 0 || length == 0) {
      recorded_path[converted] = L'\0';
      recorded = done = true;
    }
  }
  ::LeaveCriticalSection(&RecordLock());
  return done;
}

void ForgetTemporaryFile() noexcept {
  ::EnterCriticalSection(&RecordLock());
  recorded = false;
  ::LeaveCriticalSection(&RecordLock());
}

ConsoleEventsHeld::ConsoleEventsHeld() noexcept { ::EnterCriticalSection(&RecordLock()); }

ConsoleEventsHeld::~ConsoleEventsHeld() { ::LeaveCriticalSection(&RecordLock()); }

std::thread StartThreadWithoutInterrupts(std::function<void()> work) {
  return std::thread(std::move(work));
}

}  // namespace dbrefresh
