#pragma once
// Sole owner of one Win32 handle that CloseHandle closes.
#include <utility>

#include "platform/windows/Win32.h"

namespace dbrefresh {

class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  // Takes `handle`; INVALID_HANDLE_VALUE and null both stand for none.
  explicit UniqueHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Close(); }

  bool IsOpen() const noexcept { return handle_ != nullptr; }
  HANDLE Get() const noexcept { return handle_; }

  // Closes the handle now. Returns 0, or the error of a failed close; the handle is released
  // either way.
  DWORD Close() noexcept {
    if (handle_ == nullptr) return 0;
    return ::CloseHandle(std::exchange(handle_, nullptr)) ? 0 : ::GetLastError();
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace dbrefresh
