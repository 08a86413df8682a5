#pragma once
// Removes the tool's named temporary file when an interrupt, a hang-up or a termination signal
// ends the process, so that no temporary file outlives a run.
#include <cstddef>

namespace dbrefresh {

// Makes writes that fail fail as writes instead of ending the process: a report written into a
// closed pipe (SIGPIPE) is a failure to report, a file-size limit (SIGXFSZ) a failed write.
void IgnoreSignalsOfFailedWrites();

// Handles SIGINT, SIGTERM and SIGHUP: the handler removes the recorded temporary file, if one
// is recorded, then ends the process by the same signal, as its default action would. A
// signal that is ignored when this is called (nohup, a background job of a shell) stays
// ignored.
void InstallInterruptCleanup();

// Records the temporary file `name` in the open folder `folder` as the one for the handler
// to remove. Only one is recorded at a time: false, with nothing recorded, when another one
// is, or when `name` is longer than a file name may be. `folder` must stay open until
// ForgetTemporaryFile().
bool RecordTemporaryFile(int folder, const char* name) noexcept;
// Forgets the recorded file, once it has been renamed or removed.
void ForgetTemporaryFile() noexcept;

// Holds back SIGINT, SIGTERM and SIGHUP in the calling thread while it lives, so that a
// temporary file's name and its record change together: a signal that comes meanwhile is
// handled when this ends.
class InterruptsHeld {
 public:
  InterruptsHeld() noexcept;
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  // The thread's signal mask before, in the system's own form.
  alignas(8) unsigned char previous_[128];
  bool held_ = false;
};

}  // namespace dbrefresh
