#pragma once
// The transfer of a sheet's answer, run on a thread of its own so that receiving overlaps the
// work on what was received: the head and the body of the sheet are handed over to the thread
// that made this, the body in blocks through a BlockQueue; the body of any other answer is
// dropped as it comes. That thread alone opens and names the data file; the receiving thread
// runs with every signal that ends the process held.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/HttpClient.h"
#include "sheets/BlockQueue.h"

namespace dbrefresh {

// Gets the sheet's answer: hands the final answer's head and body to `sink` as they arrive and
// returns the answer once its body has come whole, or raises the transfer's failure.
using SheetTransfer = std::function<std::unique_ptr<IHTTPResponse>(IHTTPBodySink& sink)>;
// Whether an answer with this head is the sheet.
using SheetAnswerRule = std::function<bool(const HttpAnswerHead& head)>;

class SheetReceiver final : private IHTTPBodySink {
 public:
  // Starts `transfer` on a thread of its own; `transfer` and `is_sheet` outlive this. Raises
  // std::bad_alloc, before anything is sent, when no thread can be had (no room for its stack,
  // no thread left): the sheet is worked beside its transfer or not at all.
  SheetReceiver(const SheetTransfer& transfer, const SheetAnswerRule& is_sheet);
  // Without End(): stops the transfer at its next bytes and waits for it.
  ~SheetReceiver() override;
  SheetReceiver(const SheetReceiver&) = delete;
  SheetReceiver& operator=(const SheetReceiver&) = delete;

  // Waits for the head of the final answer: none when it is not the sheet's, or when the
  // transfer ended without one (it failed, or a proxy refused the tunnel).
  std::optional<HttpAnswerHead> SheetHead();
  // The next block of the sheet's body, into `block`; false at its end.
  bool Take(std::string& block) { return queue_.Take(block); }
  // Waits for the end of the transfer: its answer, or its failure raised.
  std::unique_ptr<IHTTPResponse> End();

 private:
  enum class Progress {
    kAwaitingHead,  // the transfer runs, and the final answer's head has not come
    kHeadCame,      // it has come: head_ holds it when it is the sheet's
    kEnded,         // the transfer has ended, with answer_ or failure_
  };

  void BeginBody(const HttpAnswerHead& head) override;
  void TakeBody(std::string_view bytes) override;
  void Run(const SheetTransfer& transfer) noexcept;

  const SheetTransfer& transfer_;
  const SheetAnswerRule& is_sheet_;
  bool take_body_ = false;  // the transfer's own: the answer is the sheet
  BlockQueue queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Progress progress_ = Progress::kAwaitingHead;
  std::optional<HttpAnswerHead> head_;
  std::unique_ptr<IHTTPResponse> answer_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace dbrefresh
