/*
 * Checks that BlankCommaOnlyLines drops the commas of a line that holds nothing else and keeps
 * other bytes, line breaks included. A table of literal cases sets out the rule. ReferenceBlank
 * then applies it with a plain scan over BreakLengthAt, and its result is the expected value for
 * texts that RandomText builds from fixed seeds. The last two tests cover what such a comparison
 * does not show: what is left when the search ends early, and whether the caller's buffer is
 * reused.
 */
#include <gtest/gtest.h>

// Must come before pcre2.h, which uses it to map unsuffixed names such as pcre2_config to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheets/BlankCommaOnlyLines.h"

namespace dbrefresh {
namespace {

using namespace std::string_literals;

// The UTF-8 bytes of U+0085, U+2028 and U+2029: two, three and three bytes, the lengths that
// BreakLengthAt returns for them.
constexpr const char* kNel = "\xC2\x85";
constexpr const char* kLineSeparator = "\xE2\x80\xA8";
constexpr const char* kParagraphSeparator = "\xE2\x80\xA9";

struct BlankingCase {
  const char* name;
  // A std::string, not a char pointer, so that the cases with a NUL keep the bytes after it; their
  // literals carry the s suffix for the same reason.
  std::string text;
  std::string expected;
};

TEST(BlankCommaOnlyLines, EmptiesCommaOnlyLinesAndKeepsEverythingElse) {
  const std::string nel = kNel;
  const std::string ls = kLineSeparator;
  const std::string ps = kParagraphSeparator;
  const std::vector<BlankingCase> cases = {
      {"four commas, CR LF", ",,,,\r\n", "\r\n"},
      {"four commas, LF", ",,,,\n", "\n"},
      {"four commas, CR", ",,,,\r", "\r"},
      {"one comma, CR LF", ",\r\n", "\r\n"},
      {"CR, commas, LF as two breaks", "\r,,,,\n", "\r\n"},
      {"last record of commas before the appended CR LF", "id,name\r\n1,a\r\n,,,,\r\n",
       "id,name\r\n1,a\r\n\r\n"},
      {"only the appended CR LF", "\r\n", "\r\n"},
      {"empty text", "", ""},
      {"empty lines", "\r\n\r\n\n\r\v\f", "\r\n\r\n\n\r\v\f"},
      {"space among commas", ", ,,\r\n", ", ,,\r\n"},
      {"space after commas", ",,,, \r\n", ",,,, \r\n"},
      {"space before commas", " ,,,,\r\n", " ,,,,\r\n"},
      {"tab among commas", ",\t,\r\n", ",\t,\r\n"},
      {"letter after commas", ",,,,a\r\n", ",,,,a\r\n"},
      {"digit after commas", ",,,,1\r\n", ",,,,1\r\n"},
      {"quote after commas", ",,,,\"\r\n", ",,,,\"\r\n"},
      {"letter before commas", "a,,,,\r\n", "a,,,,\r\n"},
      {"full-width comma", ",,,\xEF\xBC\x8C\r\n", ",,,\xEF\xBC\x8C\r\n"},
      {"ideographic space", ",,,,\xE3\x80\x80\r\n", ",,,,\xE3\x80\x80\r\n"},
      {"byte-order mark before commas", "\xEF\xBB\xBF,,,,\r\n", "\xEF\xBB\xBF,,,,\r\n"},
      {"three comma-only lines in a row", ",,,,\r\n,,,,\r\n,,,,\r\n", "\r\n\r\n\r\n"},
      {"comma-only line inside a quoted cell", "1,\"first\n,,,,\nlast\",x\r\n",
       "1,\"first\n\nlast\",x\r\n"},
      {"between two U+2028", ls + ",,," + ls, ls + ls},
      {"between two U+2029", ps + ",,," + ps, ps + ps},
      {"between NEL and CR LF", nel + ",,,\r\n", nel + "\r\n"},
      {"commas, VT, commas, FF, commas, CR LF", ",,\v,,,\f,\r\n", "\v\f\r\n"},
      {"comma-only last line without a break", "a\r\n,,,,", "a\r\n"},
      {"commas alone", ",,,,", ""},
      {"NUL after commas", ",,,,\0\r\n"s, ",,,,\0\r\n"s},
      {"NUL among commas", ",,\0,,\r\n"s, ",,\0,,\r\n"s},
      {"NUL line between comma lines", ",,\r\n\0\r\n,,"s, "\r\n\0\r\n"s},
      {"Japanese and astral characters on other lines",
       "日本語,テスト\r\n,,,\r\n\xF0\x9F\x98\x80,\xF0\xA0\x80\x8B\r\n",
       "日本語,テスト\r\n\r\n\xF0\x9F\x98\x80,\xF0\xA0\x80\x8B\r\n"},
      {"NEL, U+2028, U+2029 ending comma lines in turn",
       ",," + nel + ",," + ls + ",," + ps + "x,," + nel, nel + ls + ps + "x,," + nel},
  };
  for (const BlankingCase& c : cases) {
    EXPECT_EQ(BlankCommaOnlyLines(c.text), c.expected) << c.name;
  }
}

// The rule applied by hand: split at every break of the ANY convention (CR LF counting as one),
// and empty each line that is not empty and holds nothing but commas.
std::size_t BreakLengthAt(std::string_view text, std::size_t at) {
  // `at` may not exceed text.size(), or substr throws std::out_of_range.
  const std::string_view rest = text.substr(at);
  // Tested before the lone CR below, which would match here too and report one byte for a two-byte
  // break.
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with("\n") || rest.starts_with("\v") || rest.starts_with("\f") ||
      rest.starts_with("\r")) {
    return 1;
  }
  if (rest.starts_with(kNel)) return 2;
  if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) return 3;
  // Zero tells ReferenceBlank that the byte at `at` belongs to the current line.
  return 0;
}

std::string ReferenceBlank(std::string_view text) {
  std::string result;
  std::string line;
  // Adds the pending line unless it is all commas. An empty line also gives npos, and skipping it
  // changes nothing. A NUL or a space counts as something other than a comma, so such a line stays
  // whole.
  const auto finish_line = [&] {
    if (line.find_first_not_of(',') != std::string::npos) result += line;
    line.clear();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t length = BreakLengthAt(text, at); length > 0) {
      // The line has to go out before its break. For ",,\na" the commas are dropped, "\n" is
      // added, and "a" follows from the call after the loop.
      finish_line();
      result += text.substr(at, length);
      at += length;
    } else {
      // Copying single bytes is enough for multi-byte characters: in valid UTF-8 no break sequence
      // can begin in the middle of a character.
      line += text[at];
      ++at;
    }
  }
  // The last line may have no break to finish it; without this call "a\r\nb" would lose its "b".
  finish_line();
  return result;
}

// `pieces` counts alphabet entries, not bytes, as an entry holds one to four bytes. Zero gives an
// empty text.
std::string RandomText(std::mt19937& random, std::size_t pieces) {
  // Commas make up 8 of the 24 entries and breaks another 8, so lines are short and often all
  // commas. A "\r" drawn just before a "\n" also forms a CR LF.
  static const std::vector<std::string> kAlphabet = {
      ",", ",", ",", ",", ",", ",", ",", ",",  // commas, heavily weighted
      "\n", "\v", "\f", "\r", "\r\n", kNel, kLineSeparator, kParagraphSeparator,
      "\xEF\xBC\x8C",      // U+FF0C full-width comma
      " ", "\t", "a", "\0"s,
      "\xEF\xBB\xBF",      // U+FEFF
      "\xE3\x81\x82",      // kana a
      "\xF0\x9F\x98\x80",  // a four-byte character
  };
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kAlphabet[random() % kAlphabet.size()];
  return text;
}

TEST(BlankCommaOnlyLines, AgreesWithTheRuleOnRandomTexts) {
  // The standard fixes the output of mt19937 for a given seed, so a failing round can be repeated.
  // Each text has 0 to 23 pieces.
  std::mt19937 random(7919);
  int changed = 0;
  int unchanged = 0;
  for (int round = 0; round < 50000; ++round) {
    const std::string text = RandomText(random, random() % 24);
    const std::string expected = ReferenceBlank(text);
    ASSERT_EQ(BlankCommaOnlyLines(text), expected)
        << "round " << round << ": " << testing::PrintToString(text);
    (expected == text ? unchanged : changed) += 1;
  }
  // Both outcomes must be common for the comparison to mean anything.
  EXPECT_GT(changed, 10000);
  EXPECT_GT(unchanged, 10000);
}

// Where two large texts first differ, so that a failure does not print megabytes.
std::size_t FirstDifference(std::string_view actual, std::string_view expected) {
  // The four-iterator form stops at the end of the shorter text, so a text that is a prefix of the
  // other gives the prefix's length.
  const auto [in_actual, in_expected] = std::mismatch(actual.begin(), actual.end(),
                                                      expected.begin(), expected.end());
  return static_cast<std::size_t>(in_actual - actual.begin());
}

TEST(BlankCommaOnlyLines, AgreesWithTheRuleOnOneLargeText) {
  std::mt19937 random(104729);
  const std::string text = RandomText(random, 1'000'000);
  const std::string expected = ReferenceBlank(text);
  // Makes sure that at least one line was blanked; otherwise returning the input as it came would
  // pass.
  ASSERT_LT(expected.size(), text.size());
  const std::string result = BlankCommaOnlyLines(text);
  EXPECT_EQ(result.size(), expected.size());
  // The offset reaches expected.size() only if the result starts with all of `expected`; together
  // with the equal sizes this means equal texts.
  EXPECT_EQ(FirstDifference(result, expected), expected.size());
}

TEST(BlankCommaOnlyLines, StopsAtAnEngineErrorAndLeavesTheRestUnchanged) {
  // A line that opens with more commas than PCRE2's match limit and then holds a letter makes
  // the search end with PCRE2_ERROR_MATCHLIMIT under the library's default limits.
  std::uint32_t match_limit = 0;
  ASSERT_GE(pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &match_limit), 0);
  // The line below takes two bytes per unit of the limit, so this bound keeps it to 100 MB.
  if (match_limit > 50'000'000) GTEST_SKIP() << "match limit " << match_limit << " too high";
  const std::string long_line(2 * std::size_t{match_limit}, ',');
  // The same ",,," line stands on both sides of the long one. The first is blanked before the
  // search fails and the second stays, which shows where the work stopped.
  const std::string text = "x\r\n,,,\r\n" + long_line + "y\r\n,,,\r\nz";
  const std::string expected = "x\r\n\r\n" + long_line + "y\r\n,,,\r\nz";
  const std::string result = BlankCommaOnlyLines(text);
  EXPECT_EQ(result.size(), expected.size());
  EXPECT_EQ(FirstDifference(result, expected), expected.size());
}

TEST(BlankCommaOnlyLines, WorksInPlaceOnTheTextItIsGiven) {
  std::string text;
  for (int row = 0; row < 1000; ++row) text += row % 3 == 0 ? ",,,,,,\r\n" : "1,日本語,x,,,\r\n";
  const std::string expected = ReferenceBlank(text);
  // Taken before the move. The text is far too long for a string's inline storage, so moving it
  // hands over this heap buffer, and blanking never needs more room than the input had.
  const char* const buffer = text.data();
  const std::string result = BlankCommaOnlyLines(std::move(text));
  EXPECT_EQ(result, expected);
  EXPECT_EQ(result.data(), buffer);
}

}  // namespace
}  // namespace dbrefresh
