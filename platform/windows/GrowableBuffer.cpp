// Windows: each buffer reserves a large range of address space once and commits its pages as
// the bytes arrive, so that growing never moves or copies the bytes. Reserving costs no
// memory; committing counts against the system's commit limit, so only what the bytes need is
// committed, a step at a time.
#include "platform/GrowableBuffer.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "platform/BufferMemory.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kPage = 4096;
// The first reservation asked for: more than any sheet can need on a machine that runs the
// tool, and far less than the address space of a 64-bit process. Halved while the system
// refuses it.
constexpr std::size_t kLargestReservation = std::size_t{1} << 36;
constexpr std::size_t kSmallestReservation = std::size_t{1} << 24;
// The first commitment, and the step in which more is committed and, for a large buffer,
// copied out and decommitted.
constexpr std::size_t kFirstCommitment = std::size_t{256} << 10;
constexpr std::size_t kStep = std::size_t{2} << 20;

// One finished buffer's reservation, kept with its committed pages for the next buffer when
// they are few enough (see kLargestReusedBuffer).
struct SpareReservation {
  char* data = nullptr;
  std::size_t committed = 0;
  std::size_t reserved = 0;
};
std::mutex spare_mutex;
SpareReservation spare;

void GiveBack(char* data, std::size_t committed, std::size_t reserved) noexcept {
  if (committed <= kLargestReusedBuffer) {
    const std::lock_guard<std::mutex> lock(spare_mutex);
    if (spare.data == nullptr) {
      spare = {data, committed, reserved};
      return;
    }
  }
  ::VirtualFree(data, 0, MEM_RELEASE);
}

SpareReservation TakeSpare() noexcept {
  const std::lock_guard<std::mutex> lock(spare_mutex);
  return std::exchange(spare, SpareReservation{});
}

SpareReservation Reserve(std::size_t needed) {
  for (std::size_t size = kLargestReservation; size >= kSmallestReservation && size >= needed;
       size /= 2) {
    void* const data = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (data != nullptr) return {static_cast<char*>(data), 0, size};
  }
  throw std::bad_alloc();
}

std::size_t RoundUp(std::size_t value, std::size_t unit) {
  if (value > std::numeric_limits<std::size_t>::max() - unit) throw std::bad_alloc();
  return (value + unit - 1) / unit * unit;
}

}  // namespace

void GrowableBuffer::Release() noexcept {
  if (data_ != nullptr) GiveBack(data_, capacity_, touched_);
  data_ = nullptr;
  size_ = capacity_ = touched_ = 0;
}

char* GrowableBuffer::RoomFor(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + count;
  if (data_ == nullptr) {
    SpareReservation reservation = TakeSpare();
    if (reservation.data != nullptr && reservation.reserved < needed) {
      ::VirtualFree(reservation.data, 0, MEM_RELEASE);
      reservation = {};
    }
    if (reservation.data == nullptr) reservation = Reserve(needed);
    data_ = reservation.data;
    capacity_ = reservation.committed;
    touched_ = reservation.reserved;
  }
  if (needed > capacity_) {
    if (needed > touched_) throw std::bad_alloc();
    const std::size_t committed =
        std::min(touched_, RoundUp(std::max(needed, kFirstCommitment), kStep));
    if (::VirtualAlloc(data_ + capacity_, committed - capacity_, MEM_COMMIT, PAGE_READWRITE) ==
        nullptr) {
      throw std::bad_alloc();
    }
    capacity_ = committed;
  }
  return data_ + size_;
}

std::string GrowableBuffer::TakeString(std::size_t headroom) {
  std::string text;
  if (size_ > std::numeric_limits<std::size_t>::max() - headroom) throw std::bad_alloc();
  text.reserve(size_ + headroom);
  // A large buffer gives its pages back as they are copied, so that the bytes are never held
  // twice in full; a small one keeps them for the next buffer. The steps start at the
  // reservation's start, so each is whole pages.
  const bool large = capacity_ > kLargestReusedBuffer;
  for (std::size_t offset = 0; offset < size_; offset += kStep) {
    const std::size_t count = std::min(kStep, size_ - offset);
    text.append(data_ + offset, count);
    if (large && count == kStep) ::VirtualFree(data_ + offset, kStep, MEM_DECOMMIT);
  }
  Release();
  return text;
}

}  // namespace dbrefresh
