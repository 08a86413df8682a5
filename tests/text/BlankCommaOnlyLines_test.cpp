#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/InstructionSets.h"
#include "tests/support/WholeText.h"
#include "text/BlankCommaOnlyLines.h"

namespace dbrefresh {
namespace {

using namespace std::string_literals;

constexpr const char* kNel = "\xC2\x85";
constexpr const char* kLineSeparator = "\xE2\x80\xA8";
constexpr const char* kParagraphSeparator = "\xE2\x80\xA9";

struct BlankingCase {
  const char* name;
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
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with("\n") || rest.starts_with("\v") || rest.starts_with("\f") ||
      rest.starts_with("\r")) {
    return 1;
  }
  if (rest.starts_with(kNel)) return 2;
  if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) return 3;
  return 0;
}

std::string ReferenceBlank(std::string_view text) {
  std::string result;
  std::string line;
  const auto finish_line = [&] {
    if (line.find_first_not_of(',') != std::string::npos) result += line;
    line.clear();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t length = BreakLengthAt(text, at); length > 0) {
      finish_line();
      result += text.substr(at, length);
      at += length;
    } else {
      line += text[at];
      ++at;
    }
  }
  finish_line();
  return result;
}

std::string RandomText(std::mt19937& random, std::size_t pieces) {
  static const std::vector<std::string> kAlphabet = {
      ",",
      ",",
      ",",
      ",",
      ",",
      ",",
      ",",
      ",",  // commas, heavily weighted
      "\n",
      "\v",
      "\f",
      "\r",
      "\r\n",
      kNel,
      kLineSeparator,
      kParagraphSeparator,
      "\xEF\xBC\x8C",  // U+FF0C full-width comma
      " ",
      "\t",
      "a",
      "\0"s,
      "\xEF\xBB\xBF",      // U+FEFF
      "\xE3\x81\x82",      // kana a
      "\xF0\x9F\x98\x80",  // a four-byte character
  };
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kAlphabet[random() % kAlphabet.size()];
  return text;
}

TEST(BlankCommaOnlyLines, AgreesWithTheRuleOnRandomTexts) {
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
  const auto [in_actual, in_expected] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return static_cast<std::size_t>(in_actual - actual.begin());
}

TEST(BlankCommaOnlyLines, AgreesWithTheRuleOnOneLargeText) {
  std::mt19937 random(104729);
  const std::string text = RandomText(random, 1'000'000);
  const std::string expected = ReferenceBlank(text);
  ASSERT_LT(expected.size(), text.size());
  const std::string result = BlankCommaOnlyLines(text);
  EXPECT_EQ(result.size(), expected.size());
  EXPECT_EQ(FirstDifference(result, expected), expected.size());
}

TEST(BlankCommaOnlyLines, StopsAtAnEngineErrorAndLeavesTheRestUnchanged) {
  // A line that opens with more commas than PCRE2's match limit and then holds a letter makes
  // the search end with PCRE2_ERROR_MATCHLIMIT under the library's default limits.
  std::uint32_t match_limit = 0;
  ASSERT_GE(pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &match_limit), 0);
  if (match_limit > 50'000'000) GTEST_SKIP() << "match limit " << match_limit << " too high";
  const std::string long_line(2 * std::size_t{match_limit}, ',');
  const std::string text = "x\r\n,,,\r\n" + long_line + "y\r\n,,,\r\nz";
  const std::string expected = "x\r\n\r\n" + long_line + "y\r\n,,,\r\nz";
  const std::string result = BlankCommaOnlyLines(text);
  EXPECT_EQ(result.size(), expected.size());
  EXPECT_EQ(FirstDifference(result, expected), expected.size());
}

TEST(BlankCommaOnlyLines, HoldsBackOnlyWhatTheNextPieceDecides) {
  struct HoldCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string out_before_finish;  // what Feed has given for all the pieces
    std::string out;                // after Finish
  };
  const std::vector<HoldCase> cases = {
      {"a finished line goes out at once", {"1,a\r\n"}, "1,a\r\n", "1,a\r\n"},
      {"opening commas wait for what follows", {"1,a\r\n,,,"}, "1,a\r\n", "1,a\r\n"},
      {"held commas go out before a letter", {",,,", ",,b\r\n"}, ",,,,,b\r\n", ",,,,,b\r\n"},
      {"held commas go before a break", {",,,", ",,\r", "\n"}, "\r\n", "\r\n"},
      {"a cut NEL waits, then ends the line", {",,\xC2", "\x85x"}, "\xC2\x85x", "\xC2\x85x"},
      {"a cut U+2028 waits over three pieces",
       {",,\xE2", "\x80", "\xA8"},
       "\xE2\x80\xA8",
       "\xE2\x80\xA8"},
      {"a cut U+2020 turns out no break",
       {",,\xE2", "\x80", "\xA0"},
       ",,\xE2\x80\xA0",
       ",,\xE2\x80\xA0"},
      {"a cut character in a long line goes out when known",
       {"ab\xE3", "\x81\x82"},
       "ab\xE3\x81\x82",
       "ab\xE3\x81\x82"},
      {"a text that ends inside a character keeps its line", {",,\xC2"}, "", ",,\xC2"},
  };
  for (const HoldCase& c : cases) {
    CommaOnlyLineBlanker blanker;
    std::string out;
    const auto take = [&out](std::string_view bytes) { out += bytes; };
    for (const std::string& piece : c.pieces) blanker.Feed(piece, take);
    EXPECT_EQ(out, c.out_before_finish) << c.name;
    blanker.Finish(take);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// What the tool did before the scan: PCRE2 with the same pattern, options and newline
// convention, JIT-compiled, matched once per match from the end of the previous one, with the
// kept stretches moved down in place, stopping at the first engine error.
class Pcre2Blanker {
 public:
  Pcre2Blanker() {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^,+$"), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_MULTILINE, &error_code, &error_offset,
                              context.get()));
    jit_ = code_ && pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
    if (code_) match_data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }

  // The limit falls one comma lower in the interpreter: only JIT code is the reference.
  bool Ready() const { return code_ && match_data_ && jit_; }

  std::string Blank(std::string text) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const PCRE2_SIZE length = text.size();
    const PCRE2_SIZE* const offsets = pcre2_get_ovector_pointer(match_data_.get());
    PCRE2_SIZE search_start = 0;
    PCRE2_SIZE kept_start = 0;
    PCRE2_SIZE write = 0;
    while (search_start < length) {
      if (pcre2_match(code_.get(), subject, length, search_start, PCRE2_NO_UTF_CHECK,
                      match_data_.get(), nullptr) < 0) {
        break;
      }
      std::memmove(text.data() + write, text.data() + kept_start, offsets[0] - kept_start);
      write += offsets[0] - kept_start;
      kept_start = offsets[1];
      search_start = offsets[1];
    }
    std::memmove(text.data() + write, text.data() + kept_start, length - kept_start);
    text.resize(write + (length - kept_start));
    return text;
  }

 private:
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_data_{
      nullptr, &pcre2_match_data_free};
  bool jit_ = false;
};

const Pcre2Blanker& Oracle() {
  static const Pcre2Blanker oracle;
  return oracle;
}

// What a blanker hands over for a text fed in pieces, and whether every hand-over stayed
// within its bound: a block of commas, or the piece it came from and a cut break.
struct HandedOver {
  std::string text;
  std::size_t largest = 0;        // the largest hand-over
  std::size_t largest_piece = 0;  // the largest piece fed

  bool WithinBound() const {
    return largest <= std::max(CommaOnlyLineBlanker::kCommaBlock, largest_piece + 2);
  }
};

// The text fed to a blanker in the pieces that `cuts` (offsets, any order) make, into `out`
// (whose buffer is used again).
void BlankInPieces(InstructionSet set, std::string_view text, std::vector<std::size_t> cuts,
                   HandedOver& out) {
  std::sort(cuts.begin(), cuts.end());
  out.text.clear();
  out.largest = 0;
  out.largest_piece = 0;
  CommaOnlyLineBlanker blanker(set);
  const auto take = [&out](std::string_view bytes) {
    out.text += bytes;
    out.largest = std::max(out.largest, bytes.size());
  };
  std::size_t from = 0;
  const auto feed = [&](std::size_t to) {
    out.largest_piece = std::max(out.largest_piece, to - from);
    blanker.Feed(text.substr(from, to - from), take);
    from = to;
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(text.size());
  blanker.Finish(take);
}

std::string BlankInPieces(InstructionSet set, std::string_view text,
                          std::vector<std::size_t> cuts) {
  HandedOver out;
  BlankInPieces(set, text, std::move(cuts), out);
  EXPECT_TRUE(out.WithinBound()) << out.largest << " bytes handed over at once";
  return out.text;
}

// Cuts every `size` bytes, as a body arrives.
std::vector<std::size_t> EveryNBytes(std::size_t text_size, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = size; at < text_size; at += size) cuts.push_back(at);
  return cuts;
}

std::vector<std::size_t> RandomCuts(std::mt19937& random, std::size_t size, std::size_t count) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(random() % (size + 1));
  return cuts;
}

// Lines of up to `max_line` characters from the alphabet less its breaks, each ended by a
// random break, so that the search for breaks runs over long stretches too.
std::string RandomLongLines(std::mt19937& random, std::size_t lines, std::size_t max_line) {
  static const std::vector<std::string> kBreaks = {
      "\n", "\v", "\f", "\r", "\r\n", kNel, kLineSeparator, kParagraphSeparator};
  static const std::vector<std::string> kCharacters = {",",
                                                       ",",
                                                       ",",
                                                       ",",
                                                       "\xEF\xBC\x8C",
                                                       " ",
                                                       "a",
                                                       "\0"s,
                                                       "\xEF\xBB\xBF",
                                                       "\xE3\x81\x82",
                                                       "\xF0\x9F\x98\x80",
                                                       "\xC2\xA9",
                                                       "\xE2\x80\xA0",
                                                       "\xE2\x81\x80",
                                                       "\xE3\x80\x80"};
  std::string text;
  for (std::size_t line = 0; line < lines; ++line) {
    const bool comma_only = random() % 3 == 0;
    const std::size_t length = random() % (max_line + 1);
    for (std::size_t i = 0; i < length; ++i) {
      text += comma_only ? std::string(",") : kCharacters[random() % kCharacters.size()];
    }
    if (random() % 16 != 0) text += kBreaks[random() % kBreaks.size()];
  }
  return text;
}

class BlankerKernelTest : public test::PerInstructionSetTest {
 protected:
  void SetUp() override {
    PerInstructionSetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Oracle().Ready()) << "PCRE2 JIT is needed as the reference";
  }

  // The scan equals the reference on `text` as one piece and in the pieces `cuts` make.
  void ExpectLikeReference(const std::string& text, const std::vector<std::size_t>& cuts,
                           const std::string& what) {
    const std::string expected = Oracle().Blank(text);
    const std::string whole = BlankCommaOnlyLines(text, GetParam());
    ASSERT_EQ(whole.size(), expected.size()) << what;
    ASSERT_EQ(FirstDifference(whole, expected), expected.size()) << what;
    ExpectPiecesLike(expected, text, cuts, what);
  }

  // The same for the pieces alone, given PCRE2's result.
  void ExpectPiecesLike(const std::string& expected, const std::string& text,
                        const std::vector<std::size_t>& cuts, const std::string& what) {
    BlankInPieces(GetParam(), text, cuts, pieces_);
    ASSERT_EQ(pieces_.text.size(), expected.size()) << what;
    ASSERT_EQ(FirstDifference(pieces_.text, expected), expected.size()) << what;
    ASSERT_TRUE(pieces_.WithinBound()) << what << ": " << pieces_.largest << " bytes at once";
  }

 private:
  HandedOver pieces_;  // its buffer serves one text after another
};

TEST_P(BlankerKernelTest, EqualsPcre2OnShortTextsCutAtEveryPlace) {
  std::mt19937 random(2718);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomText(random, random() % 16);
    const std::string expected = Oracle().Blank(text);
    ASSERT_EQ(BlankCommaOnlyLines(text, GetParam()), expected) << testing::PrintToString(text);
    // Every split in two, and one byte at a time.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(BlankInPieces(GetParam(), text, {cut}), expected)
          << "cut at " << cut << ": " << testing::PrintToString(text);
    }
    std::vector<std::size_t> every_byte(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) every_byte[i] = i;
    ASSERT_EQ(BlankInPieces(GetParam(), text, every_byte), expected)
        << "byte by byte: " << testing::PrintToString(text);
  }
}

TEST_P(BlankerKernelTest, EqualsPcre2OnRandomTextsInRandomPieces) {
  std::mt19937 random(31337);
  for (int round = 0; round < 2000; ++round) {
    const bool long_lines = round % 2 == 0;
    const std::string text = long_lines ? RandomLongLines(random, 1 + random() % 12, 120)
                                        : RandomText(random, random() % 200);
    ExpectLikeReference(text, RandomCuts(random, text.size(), random() % 10),
                        "round " + std::to_string(round) + ": " + testing::PrintToString(text));
  }
}

// A run of commas that opens a line and fills blocks of hand-over, cut near where it starts,
// where it ends and where a block of it ends, or fed in pieces of a few fixed sizes: only the
// byte after it decides whether it goes.
TEST_P(BlankerKernelTest, EqualsPcre2OnLongRunsOfCommasWhereverTheyAreCut) {
  constexpr std::size_t kBlock = CommaOnlyLineBlanker::kCommaBlock;
  const std::vector<std::string> befores = {"", "a\r\n"};
  const std::vector<std::string> afters = {"",
                                           "x",
                                           "\r\n",
                                           "\n,,\n",
                                           kNel,
                                           kLineSeparator,
                                           "\xC2\xA9" /* led like NEL */,
                                           "\xE2\x80\xA0" /* led like U+2028 */,
                                           "\xE3\x81\x82",
                                           "\0"s};
  std::string text;
  for (const std::size_t commas : {kBlock, 2 * kBlock + 1}) {
    for (const std::string& before : befores) {
      for (const std::string& after : afters) {
        text = before + std::string(commas, ',') + after;
        const std::size_t start = before.size();
        const std::size_t end = start + commas;
        std::vector<std::size_t> cuts;
        for (const std::size_t at : {start, end}) {
          for (std::size_t near = at - std::min<std::size_t>(at, 65); near <= at + 3; ++near) {
            if (near <= text.size()) cuts.push_back(near);
          }
        }
        for (std::size_t block = start + kBlock; block < end; block += kBlock) {
          cuts.insert(cuts.end(), {block - 1, block, block + 1});
        }
        const std::string what = std::to_string(commas) + " commas after " +
                                 testing::PrintToString(before) + ", then " +
                                 testing::PrintToString(after);
        ExpectLikeReference(text, cuts, what + ", cut at all those places");
        const std::string expected = Oracle().Blank(text);
        for (const std::size_t cut : cuts) {
          ExpectPiecesLike(expected, text, {cut}, what + ", cut at " + std::to_string(cut));
        }
        for (const std::size_t size : {std::size_t{7}, std::size_t{4096}, kBlock + 3}) {
          ExpectPiecesLike(expected, text, EveryNBytes(text.size(), size),
                           what + ", in pieces of " + std::to_string(size));
        }
      }
    }
  }
}

// Buffers for the texts around the match limit, kept from one text to the next: under the
// sanitizers, fresh pages for them cost far more than the scan.
struct LongTextBuffers {
  std::string text;
  std::string expected;
  std::string result;
  HandedOver pieces;
};

// Every kernel the CPU can run equals PCRE2 on `buffers.text`, whole and in the pieces `cuts`
// make; returns PCRE2's result.
const std::string& ExpectEveryKernelLikeReference(LongTextBuffers& buffers,
                                                  const std::vector<std::size_t>& cuts,
                                                  const std::string& what) {
  const std::string& text = buffers.text;
  std::string& expected = buffers.expected;
  std::string& result = buffers.result;
  expected.assign(text);
  expected = Oracle().Blank(std::move(expected));
  for (const InstructionSet set : test::kEveryInstructionSet) {
    if (!CpuCanRun(set)) continue;
    const std::string with = what + " (" + test::NameOf(set) + ")";
    result = BlankCommaOnlyLines(text, set);
    EXPECT_EQ(result.size(), expected.size()) << with;
    EXPECT_EQ(FirstDifference(result, expected), expected.size()) << with;

    BlankInPieces(set, text, cuts, buffers.pieces);
    const std::string& pieces = buffers.pieces.text;
    EXPECT_EQ(pieces.size(), expected.size()) << with << ", in pieces";
    EXPECT_EQ(FirstDifference(pieces, expected), expected.size()) << with << ", in pieces";
    EXPECT_TRUE(buffers.pieces.WithinBound())
        << with << ": " << buffers.pieces.largest << " bytes handed over at once";
  }
  return expected;
}

// The engine limit: a line that opens with more than 10,000,000 commas and goes on with
// anything but a break ends the step; from that line on the text stays as it is. The texts are
// long, so each is made and matched once for all kernels.
TEST(BlankCommaOnlyLines, EqualsPcre2AroundTheMatchLimit) {
  ASSERT_TRUE(Oracle().Ready()) << "PCRE2 JIT is needed as the reference";
  constexpr std::size_t kLimit = 10'000'000;
  struct After {
    const char* name;
    std::string text;
    bool is_break;
  };
  const std::vector<After> afters = {
      {"letter", "y", false},
      {"NUL", "\0"s, false},
      {"kana", "\xE3\x81\x82", false},
      {"U+FF0C", "\xEF\xBC\x8C", false},
      {"U+FEFF", "\xEF\xBB\xBF", false},
      {"four bytes", "\xF0\x9F\x98\x80", false},
      {"U+2020, led like U+2028", "\xE2\x80\xA0", false},
      {"U+00A9, led like NEL", "\xC2\xA9", false},
      {"CR LF", "\r\n", true},
      {"NEL", kNel, true},
      {"U+2029", kParagraphSeparator, true},
  };
  std::mt19937 random(65537);
  LongTextBuffers buffers;
  int stopped = 0;
  for (const std::size_t commas : {kLimit, kLimit + 1}) {
    for (const After& after : afters) {
      // Comma-only lines before (emptied either way) and after (kept if the step stops).
      const std::string head = RandomText(random, 20) + "\r\n,,,\xE2\x80\xA8";
      std::string& text = buffers.text;
      text.assign(head);
      text.append(commas, ',');
      text += after.text + RandomText(random, 20) + "\n,,\v,,,";
      const std::size_t run_end = head.size() + commas;
      // Cuts in the run, at its ends, inside the character after it and between CR and LF.
      const std::vector<std::size_t> cuts = {head.size() + 1, head.size() + commas / 2,
                                             run_end - 1,     run_end,
                                             run_end + 1,     run_end + 2};
      const std::string what = std::to_string(commas) + " commas, then " + after.name;
      const std::string& expected = ExpectEveryKernelLikeReference(buffers, cuts, what);
      const bool stops = commas > kLimit && !after.is_break;
      EXPECT_EQ(expected.ends_with(",,\v,,,"), stops) << what;
      stopped += stops ? 1 : 0;
    }
  }
  EXPECT_EQ(stopped, 8);
}

TEST(BlankCommaOnlyLines, EqualsPcre2WhenTheLimitIsPassedAfterLongLines) {
  ASSERT_TRUE(Oracle().Ready()) << "PCRE2 JIT is needed as the reference";
  constexpr std::size_t kLimit = 10'000'000;
  // A long line within the limit, a comma-only line past it, and then one past it that stops.
  LongTextBuffers buffers;
  buffers.text = "a\n" + std::string(kLimit, ',') + "z\r" + std::string(kLimit + 5, ',') +
                 "\r\n,,\n" + std::string(kLimit + 1, ',') + "\xE3\x81\x82\n,,,\n";
  std::mt19937 random(4099);
  const std::string& expected = ExpectEveryKernelLikeReference(
      buffers, RandomCuts(random, buffers.text.size(), 40), "three long lines");
  EXPECT_TRUE(expected.ends_with("\xE3\x81\x82\n,,,\n"));
  EXPECT_EQ(expected.size(), buffers.text.size() - (kLimit + 5) - 2);
}

// The run that passes the limit fed in pieces of the size the tool reads, the count reaching
// the limit and passing it right at the end of a piece too.
TEST(BlankCommaOnlyLines, EqualsPcre2WhenARunPassesTheLimitOverManyPieces) {
  ASSERT_TRUE(Oracle().Ready()) << "PCRE2 JIT is needed as the reference";
  constexpr std::size_t kLimit = 10'000'000;
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  const std::string head = "id\r\n,,\r\n";
  const std::string tail = "\n,,,\n";
  LongTextBuffers buffers;
  for (const std::size_t commas : {kLimit, kLimit + 1}) {
    for (const std::string after : {"x", "\r\n", "\xE3\x81\x82"}) {
      buffers.text = head + std::string(commas, ',') + after + tail;
      std::vector<std::size_t> cuts = EveryNBytes(buffers.text.size(), kPiece);
      const std::size_t start = head.size();
      cuts.insert(cuts.end(), {start + kLimit - 1, start + kLimit, start + kLimit + 1});
      const std::string what =
          std::to_string(commas) + " commas, then " + testing::PrintToString(after) + ", in pieces";
      const std::string& expected = ExpectEveryKernelLikeReference(buffers, cuts, what);
      EXPECT_TRUE(expected.starts_with("id\r\n\r\n")) << what;
      const bool stops = commas > kLimit && after != "\r\n";
      EXPECT_EQ(expected.ends_with(",,,\n"), stops) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, BlankerKernelTest,
                         testing::ValuesIn(test::kEveryInstructionSet), test::InstructionSetName);

}  // namespace
}  // namespace dbrefresh
