// A buffer whose memory follows the bytes: what goes in comes out, across every growth.
#include "platform/GrowableBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace dbrefresh {
namespace {

TEST(GrowableBuffer, HandsOverExactlyWhatWasPutInWithTheRoomAskedFor) {
  std::mt19937 random(7);
  // Pieces of every size from a byte to more than a megabyte, across many growths.
  for (const std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                  std::size_t{262145}, std::size_t{5} << 20}) {
    GrowableBuffer buffer;
    std::string expected;
    while (expected.size() < total) {
      std::string piece(std::min<std::size_t>(total - expected.size(), 1 + random() % 70000), '\0');
      for (char& c : piece) c = static_cast<char>(random());
      if (random() % 2 == 0) {
        buffer.Append(piece);
      } else {
        std::memcpy(buffer.RoomFor(piece.size() + 100), piece.data(), piece.size());
        buffer.Extend(piece.size());
      }
      expected += piece;
      ASSERT_EQ(buffer.View(), expected) << total;
    }
    const std::string taken = buffer.TakeString(16);
    EXPECT_EQ(taken, expected);
    EXPECT_GE(taken.capacity(), taken.size() + 16);
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.View(), "");
  }
}

TEST(GrowableBuffer, MovesItsBytesAlong) {
  GrowableBuffer first;
  first.Append("sheet");
  GrowableBuffer second = std::move(first);
  EXPECT_EQ(first.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.View(), "sheet");
  GrowableBuffer third;
  third.Append("other");
  third = std::move(second);
  EXPECT_EQ(third.View(), "sheet");
  third.Append(" more");
  EXPECT_EQ(third.TakeString(0), "sheet more");
}

}  // namespace
}  // namespace dbrefresh
