#include "platform/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "platform/Exception.h"
#include "platform/GrowableBuffer.h"

namespace dbrefresh {
namespace {

// 15 bits of window, plus 16 to accept the gzip wrapper and nothing else.
constexpr int kGzipWindowBits = 15 + 16;

// zlib counts input and output in uInt; longer buffers are handed over in pieces.
constexpr std::size_t kMaxZlibChunk = std::numeric_limits<uInt>::max();

// zlib has no error code for input that stops inside a member (inflate only reports that it
// cannot go on); this is the wording of zlib's own gzip file reader for the same case.
constexpr const char* kTruncatedStreamMessage = "unexpected end of file";

[[noreturn]] void ThrowZlibError(const z_stream& stream, int code) {
  throw EZDecompressionError(stream.msg != nullptr ? stream.msg : zError(code));
}

// Owns one inflate state for the gzip wrapper.
class GzipInflateStream {
 public:
  GzipInflateStream() {
    const int code = inflateInit2(&stream_, kGzipWindowBits);
    if (code != Z_OK) ThrowZlibError(stream_, code);
  }
  ~GzipInflateStream() { inflateEnd(&stream_); }
  GzipInflateStream(const GzipInflateStream&) = delete;
  GzipInflateStream& operator=(const GzipInflateStream&) = delete;

  z_stream& Get() noexcept { return stream_; }

 private:
  z_stream stream_{};
};

// Room offered to inflate per call. The output grows only as inflate fills it: what the
// stream's trailer claims about the size is never believed, so a forged trailer costs nothing.
constexpr std::size_t kOutputStep = std::size_t{1} << 20;

}  // namespace

// Concatenated gzip members are valid gzip (RFC 1952): each one is inflated in turn and their
// data joined. Whatever follows a member must itself be a complete member; anything else
// (trailing garbage, a cut-off member) fails, so a damaged body never passes as a shorter one.
std::string InflateGzip(std::string_view compressed, std::size_t headroom) {
  GzipInflateStream inflater;
  z_stream& stream = inflater.Get();

  const auto* next_in = reinterpret_cast<const Bytef*>(compressed.data());
  std::size_t remaining_in = compressed.size();
  GrowableBuffer output;

  for (;;) {
    // Without ZLIB_CONST zlib's next_in is not const; inflate only reads through it.
    stream.next_in = const_cast<Bytef*>(next_in);
    stream.avail_in = static_cast<uInt>(std::min(remaining_in, kMaxZlibChunk));
    stream.next_out = reinterpret_cast<Bytef*>(output.RoomFor(kOutputStep));
    stream.avail_out = static_cast<uInt>(kOutputStep);
    const uInt offered_in = stream.avail_in;

    const int code = inflate(&stream, Z_NO_FLUSH);
    next_in += offered_in - stream.avail_in;
    remaining_in -= offered_in - stream.avail_in;
    output.Extend(kOutputStep - stream.avail_out);

    if (code == Z_STREAM_END) {
      if (remaining_in == 0) break;
      const int reset_code = inflateReset(&stream);  // the next member starts here
      if (reset_code != Z_OK) ThrowZlibError(stream, reset_code);
      continue;
    }
    if (code != Z_OK && code != Z_BUF_ERROR) ThrowZlibError(stream, code);
    // Room left for output means inflate wanted more input than there is.
    if (remaining_in == 0 && stream.avail_out > 0) {
      throw EZDecompressionError(kTruncatedStreamMessage);
    }
    // No progress although there was room on both sides cannot happen with a sound zlib; stop
    // rather than loop.
    if (code == Z_BUF_ERROR && stream.avail_out > 0) ThrowZlibError(stream, code);
  }

  return output.TakeString(headroom);
}

}  // namespace dbrefresh
