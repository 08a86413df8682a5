// The hold of the signals that end the process; the handlers of a hold are put in before the
// thread's mask blocks them and taken out after it is put back.
#include "platform/linux/SignalsHeld.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/InterruptCleanup.h"

namespace dbrefresh {

namespace {

// Every signal whose default action ends the process (signal(7)), but SIGKILL, which cannot be
// held, and those a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT),
// which cannot wait; the real-time signals from SIGRTMIN on are added where they are used.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,   SIGUSR2,
                                  SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
                                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,     SIGPWR};

template <typename Visit>
void ForEachEndingSignal(Visit visit) noexcept {
  for (const int signal_number : kEndingSignals) visit(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
}

sigset_t EndingSignals() noexcept {
  sigset_t signals;
  ::sigemptyset(&signals);
  ForEachEndingSignal([&](int signal_number) { ::sigaddset(&signals, signal_number); });
  return signals;
}

// While a hold lives, the signals that were not ignored go to KeepForLater in whichever thread
// takes them, and the end of the last hold raises them again. Guarded by hold_mutex, but for
// what the handler touches.
std::mutex hold_mutex;
int holds = 0;
struct sigaction held_actions[_NSIG];  // the actions to restore
bool replaced[_NSIG];
std::atomic<bool> holding{false};
std::atomic<bool> kept[_NSIG];
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets it");

// Only async-signal-safe calls here.
void KeepForLater(int signal_number) {
  kept[signal_number].store(true);
  // Came as the hold ended: its own action is back, and may not have seen the mark.
  if (!holding.load()) ::kill(::getpid(), signal_number);
}

void BeginHold() noexcept {
  const std::lock_guard lock(hold_mutex);
  if (holds++ > 0) return;
  struct sigaction keep {};
  keep.sa_handler = KeepForLater;
  keep.sa_mask = EndingSignals();
  keep.sa_flags = SA_RESTART;
  holding.store(true);
  ForEachEndingSignal([&](int signal_number) {
    replaced[signal_number] =
        ::sigaction(signal_number, nullptr, &held_actions[signal_number]) == 0 &&
        held_actions[signal_number].sa_handler != SIG_IGN &&
        ::sigaction(signal_number, &keep, nullptr) == 0;
  });
}

// Puts the actions back and raises the signals kept meanwhile in this thread, where they stay
// blocked until the caller puts its mask back.
void EndHold() noexcept {
  const std::lock_guard lock(hold_mutex);
  if (--holds > 0) return;
  holding.store(false);
  ForEachEndingSignal([&](int signal_number) {
    if (!replaced[signal_number]) return;
    ::sigaction(signal_number, &held_actions[signal_number], nullptr);
    if (kept[signal_number].exchange(false)) ::raise(signal_number);
  });
}

}  // namespace

// The handlers go in first: from then on no thread can end the process by these signals, and
// this one takes none while it holds them.
SignalsHeld::SignalsHeld() noexcept {
  BeginHold();
  const sigset_t signals = EndingSignals();
  held_ = ::pthread_sigmask(SIG_BLOCK, &signals, &previous_) == 0;
}

SignalsHeld::~SignalsHeld() {
  EndHold();
  if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::thread StartThreadWithoutInterrupts(std::function<void()> work) {
  // A new thread takes the mask of the thread that starts it.
  const SignalsHeld held;
  return std::thread(std::move(work));
}

}  // namespace dbrefresh
