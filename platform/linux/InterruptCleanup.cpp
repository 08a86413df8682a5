#include "platform/InterruptCleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace dbrefresh {

namespace {

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The record is static so that the handler can read it at any moment. The state publishes it:
// the handler reads the folder and the name only after it has seen kRecorded, and they are
// written only while the state is kFilling, which the handler ignores.
enum RecordState : int { kEmpty, kFilling, kRecorded };
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the state");
std::atomic<int> record_state{kEmpty};
int record_folder = -1;
char record_name[NAME_MAX + 1];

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

sigset_t CleanedSignals() noexcept {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (const int signal_number : kCleanedSignals) ::sigaddset(&signals, signal_number);
  return signals;
}

// Only async-signal-safe calls here.
void RemoveTemporaryFileAndEnd(int signal_number) {
  if (record_state.load(std::memory_order_acquire) == kRecorded) {
    ::unlinkat(record_folder, record_name, 0);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // The signal stays blocked until this handler returns; then its default action ends the
  // process, so that the parent sees the signal as the cause.
  ::raise(signal_number);
}

}  // namespace

void IgnoreSignalsOfFailedWrites() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void InstallInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryFileAndEnd;
  action.sa_mask = CleanedSignals();  // one handler at a time
  for (const int signal_number : kCleanedSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool RecordTemporaryFile(int folder, const char* name) noexcept {
  const std::size_t length = std::strlen(name);
  if (length > NAME_MAX) return false;
  int expected = kEmpty;
  if (!record_state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
    return false;
  }
  record_folder = folder;
  std::memcpy(record_name, name, length + 1);
  record_state.store(kRecorded, std::memory_order_release);
  return true;
}

void ForgetTemporaryFile() noexcept { record_state.store(kEmpty, std::memory_order_release); }

// The handlers go in first: from then on no thread can end the process by these signals, and
// this one takes none while it holds them.
InterruptsHeld::InterruptsHeld() noexcept {
  BeginHold();
  const sigset_t signals = EndingSignals();
  static_assert(sizeof(sigset_t) <= sizeof previous_ && alignof(sigset_t) <= 8);
  held_ = ::pthread_sigmask(SIG_BLOCK, &signals, reinterpret_cast<sigset_t*>(previous_)) == 0;
}

InterruptsHeld::~InterruptsHeld() {
  EndHold();
  if (held_) ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

}  // namespace dbrefresh
