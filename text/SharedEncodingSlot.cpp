#include "text/SharedEncodingSlot.h"

namespace dbrefresh {

TSharedEncodingSlot::~TSharedEncodingSlot() { delete encoding_.exchange(nullptr); }

const TEncoding* TSharedEncodingSlot::Get() {
  if (const TEncoding* published = encoding_.load(std::memory_order_acquire)) return published;
  std::unique_ptr<TEncoding> created = factory_();
  TEncoding* published = nullptr;
  if (encoding_.compare_exchange_strong(published, created.get())) return created.release();
  // Another thread published first; `created` frees ours, `published` holds theirs.
  return published;
}

}  // namespace dbrefresh
