#pragma once
// A file that another program holds for a moment: virus scanners, the search indexer, backup and
// sync clients open a file just after it is written, often without sharing it for deletion, and
// while they hold it, opening it for writing or renaming over it is refused with a sharing
// violation, a lock violation or access denied; a moment later it would succeed. Such a refusal
// is tried again after growing pauses, for a bounded time per file; nothing else is.
#include <string>

#include "platform/windows/Win32.h"

namespace dbrefresh {

// The pauses: the first, doubled each time, and how long all of them may take for one file.
inline constexpr DWORD kFirstHeldFilePauseMs = 10;
inline constexpr DWORD kMostHeldFileWaitMs = 2000;

// The time one file may still wait for a hold to end.
class HeldFileWait {
 public:
  // Pauses and returns true when `error`, met on the file at `path`, is one that another
  // program's handle causes and there is time left for the file; returns false at once
  // otherwise. Access denied counts only while the file's attributes allow writing it: it
  // exists, it is no folder and has none of `unwritable_attributes` nor the read-only one.
  // The pause holds no interrupt back, so that Ctrl+C meanwhile ends the run at once.
  bool PauseIfHeld(DWORD error, const std::wstring& path, DWORD unwritable_attributes) noexcept;

 private:
  DWORD next_pause_ms_ = kFirstHeldFilePauseMs;
  DWORD waited_ms_ = 0;
};

// Runs `attempt` (which returns 0 or the system's error) until it succeeds or its refusal is
// not a passing hold of the file at `path` (see PauseIfHeld); returns its last result.
template <typename Attempt>
DWORD RetryWhileHeld(HeldFileWait& wait, const std::wstring& path, DWORD unwritable_attributes,
                     Attempt attempt) {
  for (;;) {
    const DWORD error = attempt();
    if (error == 0 || !wait.PauseIfHeld(error, path, unwritable_attributes)) return error;
  }
}

}  // namespace dbrefresh
