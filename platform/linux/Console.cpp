#include "platform/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "platform/SystemError.h"
#include "platform/linux/FileDescriptor.h"

namespace dbrefresh {
namespace {

[[noreturn]] void RaiseInOutError(int error_number) {
  std::string text = SystemErrorText(error_number);
  if (text.empty()) text = "I/O エラー " + std::to_string(error_number);
  throw EInOutError(text);
}

// The standard input the process began with, under a descriptor of its own: libcurl (7.88)
// closes descriptor 0 when its name lookup runs short of memory, and the wait that follows the
// report must still read what the user types. Descriptor 0 itself where it cannot be kept (no
// standard input: the read fails then as before).
const int kStandardInput = [] {
  const int kept = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  return kept >= 0 ? kept : STDIN_FILENO;
}();

}  // namespace

void WriteStandardOutput(std::string_view text) {
  if (const int error_number = WriteAll(STDOUT_FILENO, text); error_number != 0) {
    RaiseInOutError(error_number);
  }
}

void WaitForLineFeed() {
  // A line feed ends the wait; so does 1A, the end-of-input mark a user can type.
  constexpr std::string_view kWaitEnders("\n\x1a", 2);
  char buffer[512];
  for (;;) {
    const ssize_t received = ::read(kStandardInput, buffer, sizeof buffer);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return;
      RaiseInOutError(errno);
    }
    if (received == 0) return;
    const std::string_view chunk(buffer, static_cast<size_t>(received));
    if (chunk.find_first_of(kWaitEnders) != std::string_view::npos) return;
  }
}

void WriteStandardError(std::string_view text) noexcept { WriteAll(STDERR_FILENO, text); }

}  // namespace dbrefresh
