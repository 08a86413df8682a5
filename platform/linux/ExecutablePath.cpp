#include "platform/ExecutablePath.h"

#include <errno.h>  // program_invocation_short_name

#include <fcntl.h>

#include <cerrno>

#include "base/Exception.h"
#include "platform/SystemError.h"
#include "platform/linux/FileLink.h"

namespace dbrefresh {

std::string ExecutableFolder() {
  // The kernel's link to the running executable: absolute and with every symbolic link
  // resolved, whatever the current directory and however the program was started.
  const std::optional<std::string> executable = ReadFileLink(AT_FDCWD, "/proc/self/exe");
  if (!executable) {
    const int error = errno;
    if (error == ENAMETOOLONG) throw EPathTooLongException("指定されたパスが長すぎます");
    throw EInOutError(SystemErrorText(error));
  }
  const auto last_slash = executable->rfind('/');
  if (last_slash == std::string::npos) return {};
  return executable->substr(0, last_slash + 1);
}

std::string ExecutableName() noexcept {
  try {
    return program_invocation_short_name;
  } catch (...) {
    return {};
  }
}

}  // namespace dbrefresh
