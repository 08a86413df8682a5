#include "platform/windows/HeldFileWait.h"

#include <algorithm>

namespace dbrefresh {

bool HeldFileWait::PauseIfHeld(DWORD error, const std::wstring& path,
                               DWORD unwritable_attributes) noexcept {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      break;
    case ERROR_ACCESS_DENIED: {
      // Also what a file being deleted by another program gives; a read-only file or a folder
      // stays refused however long one waits.
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                         unwritable_attributes)) != 0) {
        return false;
      }
      break;
    }
    default:
      return false;
  }
  if (waited_ms_ >= kMostHeldFileWaitMs) return false;
  const DWORD pause = std::min(next_pause_ms_, kMostHeldFileWaitMs - waited_ms_);
  ::Sleep(pause);
  waited_ms_ += pause;
  next_pause_ms_ *= 2;
  return true;
}

}  // namespace dbrefresh
