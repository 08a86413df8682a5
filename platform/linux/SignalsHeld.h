#pragma once
#include <signal.h>

namespace dbrefresh {

// Holds back, while it lives, every signal whose default action ends the process (all but
// SIGKILL, SIGSTOP and the ones a fault raises), so that a temporary file's name and its record
// change together and a file rewritten in place is never left part new, part old. The signals
// are blocked in the calling thread; the ones another thread takes meanwhile are kept by a
// recording handler and raised again in this thread when the last hold ends, where they take
// their action (the interrupt cleanup's for SIGINT, SIGTERM and SIGHUP). One that is ignored
// when the hold begins stays ignored. A thread started inside a hold keeps them blocked for
// life. Holds may nest, on one thread or several.
class SignalsHeld {
 public:
  SignalsHeld() noexcept;
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};  // the thread's mask before
  bool held_ = false;
};

}  // namespace dbrefresh
