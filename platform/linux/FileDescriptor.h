#pragma once
// Sole owner of one open file descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace dbrefresh {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }

  bool IsOpen() const noexcept { return descriptor_ >= 0; }
  int Get() const noexcept { return descriptor_; }
  // Hands the descriptor over to a new owner (such as a DIR stream) and forgets it.
  int Release() noexcept { return std::exchange(descriptor_, -1); }

  // Closes the descriptor now. Returns 0, or the errno of a failed close (which on some file
  // systems is where a delayed write error shows); the descriptor is released either way.
  int Close() noexcept {
    if (descriptor_ < 0) return 0;
    const int result = ::close(std::exchange(descriptor_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int descriptor_ = -1;
};

// Writes all of `bytes` to `descriptor` (through `write`, the system's unless told), going on
// after short writes and interruptions. Returns 0, or the errno of the failure; a write that
// makes no progress at all is EIO rather than a loop without end.
inline int WriteAll(int descriptor, std::string_view bytes,
                    ssize_t (*write)(int, const void*, std::size_t) = ::write) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::string_view::size_type>(written));
  }
  return 0;
}

}  // namespace dbrefresh
