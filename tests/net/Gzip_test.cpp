#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "net/Gzip.h"
#include "tests/support/GzipMember.h"
#include "tests/support/WholeText.h"

namespace dbrefresh {
namespace {

using test::GzipMember;

// A sheet-like text that compresses well, plus random bytes that do not.
std::string SampleData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    if (random() % 4 == 0) {
      for (int i = 0; i < 64; ++i) data += static_cast<char>(random() % 256);
    } else {
      data += "1001,\"東京都の店\",商品,\"改行を\n含むセル\"," + std::to_string(random()) +
              "\r\n,,,,\r\n";
    }
  }
  data.resize(size);
  return data;
}

std::string InflateMessage(const std::string& compressed) {
  try {
    const std::string output = InflateGzip(compressed);
    ADD_FAILURE() << "inflated to " << output.size() << " bytes";
  } catch (const EZDecompressionError& error) {
    EXPECT_STREQ(error.ClassName(), "EZDecompressionError");
    return error.Message();
  }
  return {};
}

TEST(InflateGzip, RoundTripsDataOfManySizes) {
  // Sizes around the output guess (4 KiB and 4 times the input) and far beyond it, so that the
  // output has to grow, at the fastest and the strongest compression.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
        std::size_t{100000}, std::size_t{3} << 20}) {
    for (const int level : {1, 9}) {
      const std::string data = SampleData(size, static_cast<unsigned>(size));
      EXPECT_EQ(InflateGzip(GzipMember(data, level)), data) << size << " bytes, level " << level;
    }
  }
}

TEST(InflateGzip, GrowsTheOutputFarBeyondItsFirstGuess) {
  // 20 MiB of one byte compresses about 1000:1. The empty member after it ends the stream with
  // a stored size of 0, so the output starts small and has to grow many times.
  const std::string data(20u << 20, ',');
  EXPECT_EQ(InflateGzip(GzipMember(data, 9) + GzipMember("")), data);
}

TEST(InflateGzip, JoinsConcatenatedMembers) {
  const std::string first = SampleData(5000, 1);
  const std::string second = SampleData(70000, 2);
  EXPECT_EQ(InflateGzip(GzipMember(first) + GzipMember(second) + GzipMember("")), first + second);
  EXPECT_EQ(InflateGzip(GzipMember("") + GzipMember("")), "");
}

TEST(InflateGzip, RejectsWhatIsNotACompleteGzipStream) {
  const std::string member = GzipMember(SampleData(20000, 3));

  std::string bad_stored_block = member.substr(0, 10);         // the header, then a stored block
  bad_stored_block += std::string("\x01\x05\x00\x00\x00", 5);  // whose lengths do not agree
  std::string corrupt_check = member;
  corrupt_check[corrupt_check.size() - 6] ^= 0x55;  // inside the CRC-32 of the data

  struct Case {
    const char* name;
    std::string compressed;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "unexpected end of file"},
      {"plain text", "id,name\r\n1,a\r\n", "incorrect header check"},
      {"zlib wrapper instead of gzip", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8),
       "incorrect header check"},
      {"stored block with bad lengths", bad_stored_block, "invalid stored block lengths"},
      {"wrong CRC", corrupt_check, "incorrect data check"},
      {"header only", member.substr(0, 10), "unexpected end of file"},
      {"cut in the data", member.substr(0, member.size() / 2), "unexpected end of file"},
      {"cut in the trailer", member.substr(0, member.size() - 3), "unexpected end of file"},
      {"garbage after a member", member + "trailing", "incorrect header check"},
      {"cut second member", member + member.substr(0, 20), "unexpected end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InflateMessage(c.compressed), c.message) << c.name;
  }
}

// What the inflater makes of `compressed` fed in pieces that end at `cuts` (sorted offsets):
// its data, or its error message after "error: ".
std::string InflateInPieces(const std::string& compressed, const std::vector<std::size_t>& cuts) {
  GzipInflater inflater;
  std::string data;
  const auto take = [&data](std::string_view piece) {
    EXPECT_LE(piece.size(), GzipInflater::kOutputBlock);
    EXPECT_FALSE(piece.empty());
    data.append(piece);
  };
  try {
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
      inflater.Feed(std::string_view(compressed).substr(at, cut - at), take);
      at = cut;
    }
    inflater.Feed(std::string_view(compressed).substr(at), take);
    inflater.Finish();
  } catch (const EZDecompressionError& error) {
    return "error: " + error.Message();
  }
  return data;
}

std::string InflateWhole(const std::string& compressed) {
  try {
    return InflateGzip(compressed);
  } catch (const EZDecompressionError& error) {
    return "error: " + error.Message();
  }
}

// Cut anywhere (inside headers, blocks, trailers, between members, into empty pieces), the
// stream gives the same data or the same failure as when it comes whole.
TEST(GzipInflater, GivesTheSameAnswerWhereverTheStreamIsCut) {
  std::mt19937 random(20261215);
  const std::string member = GzipMember(SampleData(600000, 4));
  std::string corrupt = member;
  corrupt[member.size() / 3] ^= 0x21;
  const std::vector<std::string> streams = {
      member,
      GzipMember(std::string(3u << 20, ',')) + GzipMember("") + GzipMember(SampleData(9000, 5)),
      GzipMember("") + GzipMember(""),
      "",
      member.substr(0, member.size() - 1),
      member + "x",
      member + member.substr(0, 11),
      corrupt,
  };
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::string& stream = streams[s];
    const std::string expected = InflateWhole(stream);
    for (int round = 0; round < 12; ++round) {
      std::vector<std::size_t> cuts;
      const std::size_t count = round < 2 ? stream.size() / (round == 0 ? 1 : 7) : random() % 40;
      for (std::size_t i = 0; i < count && !stream.empty(); ++i) {
        cuts.push_back(round == 0 ? i : round == 1 ? i * 7 : random() % (stream.size() + 1));
      }
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(InflateInPieces(stream, cuts), expected) << "stream " << s << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace dbrefresh
