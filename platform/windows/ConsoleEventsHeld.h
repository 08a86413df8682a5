#pragma once

namespace dbrefresh {

// Makes the console's interrupt handler (Ctrl+C, Ctrl+Break, the console closing, a log-off, a
// shut-down), which the system runs on a thread of its own, wait while this lives, so that a
// temporary file and its record change together: the handler then removes the file that is
// recorded when the hold ends, and none that is half made or already renamed. Once the handler
// has run, it keeps the hold for good: a hold begun after that waits until the process ends.
// The calling thread itself goes on; nothing stops the process from being killed meanwhile.
// Holds may nest on one thread.
class ConsoleEventsHeld {
 public:
  ConsoleEventsHeld() noexcept;
  ~ConsoleEventsHeld();
  ConsoleEventsHeld(const ConsoleEventsHeld&) = delete;
  ConsoleEventsHeld& operator=(const ConsoleEventsHeld&) = delete;
};

}  // namespace dbrefresh
