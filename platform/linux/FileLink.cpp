#include "platform/linux/FileLink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dbrefresh {

namespace {
// Link targets stop at PATH_MAX and /proc links at a page; this leaves ample room.
constexpr std::size_t kLargestTarget = std::size_t{1} << 16;
}  // namespace

std::optional<std::string> ReadFileLink(int folder, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return std::nullopt;
    // A result that fills the buffer may have been cut short: try again with more room.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= kLargestTarget) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace dbrefresh
