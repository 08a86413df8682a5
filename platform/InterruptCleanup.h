#pragma once
// Removes the tool's named temporary file when an interrupt ends the process, so that no
// temporary file outlives a run: on Linux an interrupt, a hang-up or a termination signal, on
// Windows Ctrl+C, Ctrl+Break, the closing of the console, a log-off or a shut-down.
#include <cstddef>

namespace dbrefresh {

// Makes writes that fail fail as writes instead of ending or stopping the process: on Linux a
// report written into a closed pipe (SIGPIPE) is a failure to report, a file-size limit
// (SIGXFSZ) a failed write; on Windows a drive that is not ready fails the call instead of
// asking the user in a dialog box.
void IgnoreSignalsOfFailedWrites();

// Installs the handler: it removes the recorded temporary file, if one is recorded, then lets
// the process end as it would have without the handler. On Linux it handles SIGINT, SIGTERM
// and SIGHUP and ends the process by the same signal; a signal that is ignored when this is
// called (nohup, a background job of a shell) stays ignored. On Windows it is a console
// control handler, run on a thread of its own; Ctrl+C stays ignored where the process was
// started with it ignored.
void InstallInterruptCleanup();

// Records the temporary file `name` as the one for the handler to remove. On Linux `name` is
// a name in the open folder `folder`, which must stay open until ForgetTemporaryFile(); on
// Windows `name` is the file's full path (UTF-8) and `folder` is not used. Only one is
// recorded at a time: false, with nothing recorded, when another one is, or when `name` is
// longer than the system allows.
bool RecordTemporaryFile(int folder, const char* name) noexcept;
// Forgets the recorded file, once it has been renamed or removed.
void ForgetTemporaryFile() noexcept;

// Holds back, while it lives, every signal whose default action ends the process (all but
// SIGKILL, SIGSTOP and the ones a fault raises), so that a temporary file's name and its record
// change together and a file rewritten in place is never left part new, part old: a signal that
// comes meanwhile takes its action, the handler's for an interrupt, when the hold ends. One
// that is ignored when the hold begins stays ignored. On Linux the signals are blocked in the
// calling thread, and the ones another thread takes meanwhile are kept and raised again in
// this thread when the hold ends; a thread started inside a hold keeps them blocked for life.
// On Windows, where the console's events come to a handler on a thread of its own, the
// handler waits for the hold.
class InterruptsHeld {
 public:
  InterruptsHeld() noexcept;
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  // What the system needs to undo the hold, in its own form (on Linux the thread's signal
  // mask before).
  alignas(8) unsigned char previous_[128];
  bool held_ = false;
};

}  // namespace dbrefresh
