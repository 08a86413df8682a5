#include "platform/GrowableBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "platform/BufferMemory.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The first mapping; address space only, so it may well exceed a small body.
constexpr std::size_t kFirstCapacity = std::size_t{256} << 10;
// How far ahead of the bytes pages are mapped in one call, and how much is copied out (and
// given back) at a time.
constexpr std::size_t kStep = kHugePage;

// One mapping of a finished buffer, kept with its pages for the next buffer: the next sheet's
// body then fills memory that is already mapped. Only mappings up to kLargestReusedBuffer are
// kept (see BufferMemory.h).
struct SpareMapping {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t touched = 0;
};
std::mutex spare_mutex;
SpareMapping spare;

// Keeps the mapping as the spare when it is small enough and none is kept; else unmaps it.
void GiveBack(char* data, std::size_t capacity, std::size_t touched) noexcept {
  if (capacity <= kLargestReusedBuffer) {
    const std::lock_guard<std::mutex> lock(spare_mutex);
    if (spare.data == nullptr) {
      spare = {data, capacity, touched};
      return;
    }
  }
  ::munmap(data, capacity);
}

SpareMapping TakeSpare() noexcept {
  const std::lock_guard<std::mutex> lock(spare_mutex);
  return std::exchange(spare, SpareMapping{});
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
    const SpareMapping reused = TakeSpare();
    data_ = reused.data;
    capacity_ = reused.capacity;
    touched_ = reused.touched;
  }
  if (needed > capacity_) {
    // Twice the capacity, in whole huge pages once that large: address space is cheap, and the
    // kernel moves the pages of a grown mapping rather than copying them.
    std::size_t capacity = std::max(needed, capacity_ > 0 ? capacity_ * 2 : kFirstCapacity);
    capacity = RoundUp(capacity, capacity >= kHugePage ? kHugePage : kPage);
    void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    PreferHugePages(data_, capacity_);
  }
  if (needed > touched_) {
    // Map the pages the bytes are about to fill, and a little beyond, in one call rather than
    // one fault at a time; never far ahead of the bytes.
    const std::size_t mapped_end = std::min(capacity_, RoundUp(needed, kStep));
    MapPagesForWriting(data_ + touched_, mapped_end - touched_);
    touched_ = mapped_end;
  }
  return data_ + size_;
}

std::string GrowableBuffer::TakeString(std::size_t headroom) {
  std::string text;
  if (size_ > std::numeric_limits<std::size_t>::max() - headroom) throw std::bad_alloc();
  text.reserve(size_ + headroom);
  PreferHugePages(text.data(), text.capacity());
  // A large buffer gives its pages back as they are copied, so that the bytes are never held
  // twice in full; a small one keeps them for the next buffer.
  const bool large = capacity_ > kLargestReusedBuffer;
  for (std::size_t offset = 0; offset < size_; offset += kStep) {
    const std::size_t count = std::min(kStep, size_ - offset);
    MapPagesForWriting(text.data() + offset, count);
    text.append(data_ + offset, count);
    if (large) ReleasePages(data_ + offset, count);
  }
  Release();
  return text;
}

}  // namespace dbrefresh
