#include "sheets/SheetReceiver.h"

#include <new>
#include <system_error>
#include <utility>

#include "platform/InterruptCleanup.h"

namespace dbrefresh {
namespace {

// Ends a transfer whose body is no longer wanted.
struct TransferStopped {};

}  // namespace

SheetReceiver::SheetReceiver(const SheetTransfer& transfer, const SheetAnswerRule& is_sheet)
    : transfer_(transfer), is_sheet_(is_sheet) {
  // Interrupts stay with the thread that writes the data file.
  try {
    thread_ = StartThreadWithoutInterrupts([this] { Run(transfer_); });
  } catch (const std::system_error&) {
    throw std::bad_alloc();
  }
}

SheetReceiver::~SheetReceiver() {
  queue_.Cancel();
  if (thread_.joinable()) thread_.join();  // End() joins it otherwise
}

void SheetReceiver::Run(const SheetTransfer& transfer) noexcept {
  std::unique_ptr<IHTTPResponse> answer;
  std::exception_ptr failure;
  try {
    answer = transfer(*this);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    queue_.Close();
  } catch (...) {
    // The last block could not be handed over (no memory to queue it): the body is not whole.
    // The taker must still see an end, so the traffic ends here.
    if (!failure) failure = std::current_exception();
    queue_.Cancel();
  }
  const std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
  failure_ = failure;
  progress_ = Progress::kEnded;
  changed_.notify_all();
}

void SheetReceiver::BeginBody(const HttpAnswerHead& head) {
  const std::lock_guard lock(mutex_);
  if (is_sheet_(head)) {
    head_ = head;
    take_body_ = true;
  }
  progress_ = Progress::kHeadCame;
  changed_.notify_all();
}

void SheetReceiver::TakeBody(std::string_view bytes) {
  if (!take_body_) return;
  queue_.Append(bytes);
  if (queue_.Cancelled()) throw TransferStopped();
}

std::optional<HttpAnswerHead> SheetReceiver::SheetHead() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return progress_ != Progress::kAwaitingHead; });
  return head_;
}

std::unique_ptr<IHTTPResponse> SheetReceiver::End() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(answer_);
}

}  // namespace dbrefresh
