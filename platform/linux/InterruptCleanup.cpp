#include "platform/InterruptCleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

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

}  // namespace dbrefresh
