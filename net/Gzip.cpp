#include "net/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "base/Exception.h"

namespace dbrefresh {
namespace {

// 15 bits of window, plus 16 to accept the gzip wrapper and nothing else.
constexpr int kGzipWindowBits = 15 + 16;

// zlib counts input in uInt; longer pieces are handed over in parts.
constexpr std::size_t kMaxZlibChunk = std::numeric_limits<uInt>::max();

// zlib has no error code for input that stops inside a member (inflate only reports that it
// cannot go on); this is the wording of zlib's own gzip file reader for the same case.
constexpr const char* kTruncatedStreamMessage = "unexpected end of file";

[[noreturn]] void ThrowZlibError(const z_stream& stream, int code) {
  throw EZDecompressionError(stream.msg != nullptr ? stream.msg : zError(code));
}

}  // namespace

struct GzipInflater::State {
  State() {
    const int code = inflateInit2(&stream, kGzipWindowBits);
    if (code != Z_OK) ThrowZlibError(stream, code);
  }
  ~State() { inflateEnd(&stream); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  z_stream stream{};
  bool member_ended = false;  // the last member is complete and nothing followed it yet
  std::unique_ptr<unsigned char[]> output =
      std::make_unique_for_overwrite<unsigned char[]>(kOutputBlock);
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {}

GzipInflater::~GzipInflater() = default;

// Concatenated gzip members are valid gzip (RFC 1952): each one is inflated in turn and their
// data joined. Whatever follows a member must itself be a complete member; anything else
// (trailing garbage, a cut-off member) fails, so a damaged body never passes as a shorter one.
void GzipInflater::Feed(std::string_view compressed, const Take& take) {
  z_stream& stream = state_->stream;
  const auto* next_in = reinterpret_cast<const Bytef*>(compressed.data());
  std::size_t remaining_in = compressed.size();

  while (remaining_in > 0) {
    if (state_->member_ended) {
      const int reset_code = inflateReset(&stream);  // the next member starts here
      if (reset_code != Z_OK) ThrowZlibError(stream, reset_code);
      state_->member_ended = false;
    }
    // Without ZLIB_CONST zlib's next_in is not const; inflate only reads through it.
    stream.next_in = const_cast<Bytef*>(next_in);
    stream.avail_in = static_cast<uInt>(std::min(remaining_in, kMaxZlibChunk));
    const uInt offered_in = stream.avail_in;
    // Until the member ends, or it has taken all the input and has no more data to give.
    for (;;) {
      stream.next_out = state_->output.get();
      stream.avail_out = static_cast<uInt>(kOutputBlock);
      const int code = inflate(&stream, Z_NO_FLUSH);
      const std::size_t made = kOutputBlock - stream.avail_out;
      if (code != Z_OK && code != Z_BUF_ERROR && code != Z_STREAM_END) {
        ThrowZlibError(stream, code);
      }
      if (made > 0) take({reinterpret_cast<const char*>(state_->output.get()), made});
      if (code == Z_STREAM_END) {
        state_->member_ended = true;
        break;
      }
      // Room left for output means inflate took all it could of the input.
      if (stream.avail_out > 0) {
        // No progress although there was input and room cannot happen with a sound zlib.
        if (code == Z_BUF_ERROR && stream.avail_in > 0) ThrowZlibError(stream, code);
        break;
      }
    }
    const std::size_t consumed = offered_in - stream.avail_in;
    next_in += consumed;
    remaining_in -= consumed;
    if (!state_->member_ended && stream.avail_in > 0) ThrowZlibError(stream, Z_BUF_ERROR);
  }
}

void GzipInflater::Finish() const {
  if (!state_->member_ended) throw EZDecompressionError(kTruncatedStreamMessage);
}

}  // namespace dbrefresh
