#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dbrefresh {

// Inflates a gzip stream (zlib, window bits 31) that arrives in pieces, cut anywhere. Throws
// EZDecompressionError with zlib's message when the stream is not valid gzip.
// Concatenated members are inflated in turn and their data joined. Anything after a member
// that is not another complete member fails, as does an empty or cut-off stream (with the
// message "unexpected end of file", at Finish()).
// Memory is one fixed output block: what the stream's trailer claims about the size is never
// believed, so a forged trailer costs nothing.
class GzipInflater {
 public:
  // The most data handed over at once.
  static constexpr std::size_t kOutputBlock = std::size_t{256} << 10;
  using Take = std::function<void(std::string_view data)>;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates the next piece of the stream, handing the data to `take` as it is made.
  void Feed(std::string_view compressed, const Take& take);
  // The end of the stream: fails unless it ended with a complete member.
  void Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dbrefresh
