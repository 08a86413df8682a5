#pragma once
// One encoding object shared by the whole process, made on first use.
#include <atomic>
#include <memory>

#include "text/Encoding.h"

namespace dbrefresh {

// Holds nothing until the first Get(), which creates the encoding and publishes it with one
// compare-and-exchange; a thread that loses a race to publish frees its own object. The slot
// owns the published object and frees it when the slot is destroyed (at shut-down for a
// static slot). Callers borrow the object and never free it.
class TSharedEncodingSlot {
 public:
  // Makes a new encoding; reports failure by throwing, never returns null.
  using TFactory = std::unique_ptr<TEncoding> (*)();

  constexpr explicit TSharedEncodingSlot(TFactory factory) noexcept : factory_(factory) {}
  ~TSharedEncodingSlot();
  TSharedEncodingSlot(const TSharedEncodingSlot&) = delete;
  TSharedEncodingSlot& operator=(const TSharedEncodingSlot&) = delete;

  // The published encoding, created first if there is none. A failure of the factory reaches
  // the caller and leaves the slot empty, so the next call tries again.
  const TEncoding* Get();

 private:
  TFactory factory_;
  std::atomic<TEncoding*> encoding_{nullptr};
};

}  // namespace dbrefresh
