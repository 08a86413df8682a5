// What a growable buffer does alike on every system; the memory itself is the system's
// (platform/linux/GrowableBuffer.cpp, platform/windows/GrowableBuffer.cpp).
#include "platform/GrowableBuffer.h"

#include <cstring>
#include <utility>

namespace dbrefresh {

// All four fields move together, leaving `other` as empty as a default-constructed buffer, so only
// one object ever releases the memory.
GrowableBuffer::GrowableBuffer(GrowableBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      touched_(std::exchange(other.touched_, 0)) {}

GrowableBuffer& GrowableBuffer::operator=(GrowableBuffer&& other) noexcept {
  // Without this test a self-move would release the very bytes it is about to take over.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    touched_ = std::exchange(other.touched_, 0);
  }
  return *this;
}

GrowableBuffer::~GrowableBuffer() { Release(); }

void GrowableBuffer::Append(std::string_view bytes) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (bytes.empty()) return;
  std::memcpy(RoomFor(bytes.size()), bytes.data(), bytes.size());
  // Counted only after the copy: if RoomFor throws, the size still matches the bytes held. With 3
  // held, appending 5 fills offsets 3 to 7 and makes it 8.
  size_ += bytes.size();
}

}  // namespace dbrefresh
