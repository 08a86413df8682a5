// The sheet's text steps fed in pieces give the bytes of the whole-text steps.
#include "sheets/SheetTextStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/Utf8Text.h"
#include "tests/support/WholeText.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

using test::EncodeUtf8;

// What the whole-text steps make of a body.
std::string WholeText(const std::string& body) {
  return ShiftJISEncoding()->GetBytes(BlankCommaOnlyLines(body + "\r\n"));
}

// `body` fed in pieces that end at `cuts` (sorted offsets), then finished. Each hand-over must
// stay within a block of commas, or the piece it came from and a cut break.
std::string Streamed(const std::string& body, const std::vector<std::size_t>& cuts,
                     bool* valid = nullptr) {
  SheetTextStream stream(*ShiftJISEncoding());
  std::string out;
  std::size_t largest = 0;
  const auto take = [&](std::string_view bytes) {
    out += bytes;
    largest = std::max(largest, bytes.size());
  };
  std::size_t largest_piece = 0;
  std::size_t at = 0;
  const auto feed = [&](std::size_t to) {
    largest_piece = std::max(largest_piece, to - at);
    stream.Feed(std::string_view(body).substr(at, to - at), take);
    at = to;
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(body.size());
  const bool ok = stream.Finish(take);
  if (valid != nullptr) *valid = ok;
  EXPECT_LE(largest, std::max(CommaOnlyLineBlanker::kCommaBlock, largest_piece + 2));
  return out;
}

// Texts over what matters: commas, every line break, characters of one to four bytes, some
// without a code page 932 form.
std::string RandomBody(std::mt19937& random) {
  static const char32_t kAlphabet[] = {U',',   U',',   U',',    U'\n',  U'\r', U'\v',  U'\f',
                                       0x85,   0x2028, 0x2029,  U'a',   U'1',  0xFF0C, 0x30C6,
                                       0x00E9, 0xFEFF, 0x1F600, 0xAC00, U' ',  U'"'};
  std::string body;
  const std::size_t length = random() % 200;
  for (std::size_t i = 0; i < length; ++i) {
    if (random() % 8 == 0) {
      body += "\r\n";
    } else {
      body += EncodeUtf8(kAlphabet[random() % std::size(kAlphabet)]);
    }
  }
  return body;
}

std::vector<std::size_t> RandomCuts(std::mt19937& random, std::size_t size) {
  std::vector<std::size_t> cuts;
  const std::size_t count = size == 0 ? 0 : random() % 6;
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(random() % (size + 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST(SheetTextStream, GivesTheBytesOfTheWholeTextStepsWhereverTheBodyIsCut) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 3000; ++round) {
    const std::string body = RandomBody(random);
    const std::string expected = WholeText(body);
    bool valid = false;
    ASSERT_EQ(Streamed(body, RandomCuts(random, body.size()), &valid), expected) << round;
    EXPECT_TRUE(valid);
    // Cut before every byte: inside characters, between CR and LF, inside runs of commas.
    if (round % 100 == 0) {
      std::vector<std::size_t> every(body.size());
      for (std::size_t i = 0; i < body.size(); ++i) every[i] = i;
      ASSERT_EQ(Streamed(body, every), expected) << round;
    }
  }
}

// A line of commas a few blocks long, cut near where it starts and ends or in pieces of a few
// sizes: it goes or stays as in the whole-text steps, whatever the character after it.
TEST(SheetTextStream, TakesALongLineOfCommasInBlocksWhereverItIsCut) {
  constexpr std::size_t kBlock = CommaOnlyLineBlanker::kCommaBlock;
  const std::string commas(2 * kBlock + 1, ',');
  for (const std::string before : {"", "テスト\r\n"}) {
    for (const std::string after : {"", "x", "\r\n", "\r", "テ", "\xC2\x85", "\xE2\x80\xA8",
                                    "\xC2\xA9", "\xF0\x9F\x98\x80"}) {
      const std::string body = before + commas + after;
      const std::string expected = WholeText(body);
      const std::size_t start = before.size();
      const std::size_t end = start + commas.size();
      for (const std::size_t at : {start, end}) {
        for (std::size_t cut = at - std::min<std::size_t>(at, 3); cut <= at + 3; ++cut) {
          if (cut > body.size()) continue;
          ASSERT_EQ(Streamed(body, {cut}), expected)
              << testing::PrintToString(before) << ", commas, " << testing::PrintToString(after)
              << ": cut at " << cut;
        }
      }
      for (const std::size_t size : {std::size_t{1000}, kBlock, std::size_t{256} << 10}) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = size; cut < body.size(); cut += size) cuts.push_back(cut);
        ASSERT_EQ(Streamed(body, cuts), expected)
            << testing::PrintToString(before) << ", commas, " << testing::PrintToString(after)
            << ": in pieces of " << size;
      }
    }
  }
}

TEST(SheetTextStream, KeepsTheBlankingsLimitWhenCut) {
  // More commas opening a line than the blanking takes: it stops there, streamed or not.
  const std::string body = ",,\r\n" + std::string(10'000'001, ',') + "x\r\n,,,\r\n";
  const std::string expected = WholeText(body);
  EXPECT_EQ(Streamed(body, {3, 4, 5'000'000, 10'000'005, 10'000'006}), expected);
  EXPECT_EQ(expected.substr(0, 4), "\r\n,,") << "the first comma-only line is emptied";
}

TEST(SheetTextStream, SaysWhenTheBodyIsNotUtf8) {
  for (const std::string& body :
       {std::string("a,b\xff\r\n"), std::string("\xe3\x83"), std::string("ok\xc0\xaf")}) {
    bool valid = true;
    Streamed(body, {1}, &valid);
    EXPECT_FALSE(valid) << body;
  }
}

}  // namespace
}  // namespace dbrefresh
