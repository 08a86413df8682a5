/*
 * Bytes gather in filling_ without the lock, since only the giving thread touches it. HandOver
 * moves a full block under mutex_ into queued_, and Take moves it out. One condition variable
 * serves both waits, hence notify_all.
 */
#include "sheets/BlockQueue.h"

#include <algorithm>
#include <utility>

namespace dbrefresh {

void BlockQueue::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (filling_.capacity() < kBlockSize) filling_.reserve(kBlockSize);
    const std::size_t room = kBlockSize - filling_.size();
    const std::size_t taken = std::min(room, bytes.size());
    filling_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    // HandOver leaves filling_ empty even after a cancel, so room is never zero on the next turn:
    // from empty, 600 KiB goes as 256 and 256, with 88 left.
    if (filling_.size() == kBlockSize) HandOver();
  }
}

void BlockQueue::HandOver() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return cancelled_ || queued_.size() < kBlocksInFlight; });
  if (cancelled_) {
    filling_.clear();
    return;
  }
  queued_.push_back(std::move(filling_));
  filling_.clear();
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

void BlockQueue::Close() {
  if (!filling_.empty()) HandOver();
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool BlockQueue::Take(std::string& block) {
  std::unique_lock lock(mutex_);
  if (block.capacity() >= kBlockSize) {
    block.clear();
    spare_.push_back(std::move(block));
  }
  block.clear();
  changed_.wait(lock, [this] { return cancelled_ || closed_ || !queued_.empty(); });
  // Close() does not cut off blocks still queued: they are taken first, and false follows once
  // none is left.
  if (cancelled_ || queued_.empty()) return false;
  block = std::move(queued_.front());
  queued_.pop_front();
  changed_.notify_all();
  return true;
}

bool BlockQueue::Cancelled() {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

void BlockQueue::Cancel() {
  const std::lock_guard lock(mutex_);
  cancelled_ = true;
  queued_.clear();
  changed_.notify_all();
}

}  // namespace dbrefresh
