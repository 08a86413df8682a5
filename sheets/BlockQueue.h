#pragma once
// Bytes handed from one thread to another in blocks, with at most a few blocks in flight: the
// thread that gives waits while the queue is full, the one that takes waits while it is empty.
// Blocks are used again once taken, so memory stays at a few blocks whatever passes through.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dbrefresh {

class BlockQueue {
 public:
  // The size at which a block is handed over.
  static constexpr std::size_t kBlockSize = std::size_t{256} << 10;
  // Blocks in flight at most, besides the one being filled and the one being worked on.
  static constexpr std::size_t kBlocksInFlight = 4;

  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Giving thread: appends a copy of `bytes`, handing full blocks over. Drops them once the
  // queue is cancelled.
  void Append(std::string_view bytes);
  // Giving thread: hands over what is left; the taker sees the end after it. Without memory
  // to queue the last block it throws std::bad_alloc and hands over no end: the giver must
  // then Cancel().
  void Close();

  // Taking thread: the next block, into `block`, whose earlier bytes go back to be used
  // again. False at the end, or once the queue is cancelled.
  bool Take(std::string& block);

  // Either thread: ends the traffic; both sides stop waiting.
  void Cancel();
  // Either thread: whether Cancel() was called.
  bool Cancelled();

 private:
  void HandOver();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::string filling_;  // the giving thread's own
};

}  // namespace dbrefresh
