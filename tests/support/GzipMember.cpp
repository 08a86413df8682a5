/*
 * Compresses a string in memory into one gzip member with a single deflate call.
 */
#include "tests/support/GzipMember.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

namespace dbrefresh::test {
namespace {

struct DeflateEnd {
  void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
};

}  // namespace

std::string GzipMember(const std::string& data, int level) {
  z_stream stream{};
  // 15 is the largest window; adding 16 selects the gzip wrapper instead of zlib's.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
  // The upper bound leaves room for Z_FINISH to complete in one call; the surplus is cut off
  // afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  return out;
}

}  // namespace dbrefresh::test
