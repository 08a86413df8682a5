#pragma once
// Memory for bytes whose count is known only once they have all arrived: a received body, an
// inflated one. Its memory follows the bytes: nothing is reserved or touched on what a server
// announces, and growing never copies the bytes or holds them twice. A small buffer's memory is
// kept for the next one once it is released (see kLargestReusedBuffer).
#include <cstddef>
#include <string>
#include <string_view>

namespace dbrefresh {

class GrowableBuffer {
 public:
  GrowableBuffer() noexcept = default;
  GrowableBuffer(GrowableBuffer&& other) noexcept;
  GrowableBuffer& operator=(GrowableBuffer&& other) noexcept;
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  ~GrowableBuffer();

  std::string_view View() const noexcept { return {data_, size_}; }
  std::size_t Size() const noexcept { return size_; }

  // Appends a copy of `bytes`. Throws std::bad_alloc when the system has no more memory.
  void Append(std::string_view bytes);
  // At least `count` bytes of room after the bytes held, to be filled and then taken in with
  // Extend(). Throws std::bad_alloc.
  char* RoomFor(std::size_t count);
  // Counts `count` more bytes of the room as held.
  void Extend(std::size_t count) noexcept { size_ += count; }

  // Hands the bytes over as a string with `headroom` bytes of spare capacity behind them. A
  // large buffer's memory is given back piece by piece while it is copied, so the bytes are
  // never held twice in full. The buffer is empty afterwards. Throws std::bad_alloc.
  std::string TakeString(std::size_t headroom);

 private:
  void Release() noexcept;

  // Linux: a private anonymous mapping of capacity_ bytes, or nothing. Windows: a reservation
  // of address space of which capacity_ bytes are committed, or nothing.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Linux: bytes from the start whose pages were asked to be mapped. Windows: the bytes of
  // address space reserved.
  std::size_t touched_ = 0;
};

}  // namespace dbrefresh
