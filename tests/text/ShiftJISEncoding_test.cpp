#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/InstructionSets.h"
#include "tests/support/Utf8Text.h"
#include "text/CodePage932Encoding.h"
#include "text/IconvHandle.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

using test::EncodeUtf8;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool IsSurrogate(char32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

struct TBestFitEntry {
  char32_t code_point;
  std::uint16_t bytes;
};
constexpr TBestFitEntry kBestFit932[] = {
#include "text/BestFit932Table.inc"
};

// What one character should become, worked out the slow way: glibc's converter from UTF-8
// on that character alone; where it rejects or drops it, the best-fit form, else '?'.
class TReferenceConversion {
 public:
  TReferenceConversion() : converter_(OpenIconv("CP932", "UTF-8")) {
    if (!converter_) throw std::runtime_error("glibc has no CP932 converter");
  }

  std::string Of(char32_t code_point) const {
    std::string text = EncodeUtf8(code_point);
    char converted[16];
    char* in = text.data();
    std::size_t in_left = text.size();
    char* out = converted;
    std::size_t out_left = sizeof converted;
    iconv(converter_.get(), nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter_.get(), &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
        out != converted) {
      return std::string(converted, out);
    }
    for (const TBestFitEntry& entry : kBestFit932) {
      if (entry.code_point != code_point) continue;
      if (entry.bytes < 0x100) return Bytes({static_cast<unsigned char>(entry.bytes)});
      return Bytes({static_cast<unsigned char>(entry.bytes >> 8),
                    static_cast<unsigned char>(entry.bytes & 0xFF)});
    }
    return "?";
  }

 private:
  TIconvHandle converter_;
};

std::string CodePointName(char32_t code_point) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return name;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

TEST(ShiftJISEncodingTest, GivesOneSharedObjectWithoutPreamble) {
  const TEncoding* encoding = ShiftJISEncoding();
  ASSERT_NE(encoding, nullptr);
  EXPECT_EQ(ShiftJISEncoding(), encoding);
  EXPECT_TRUE(encoding->GetPreamble().empty());
}

// Every way of converting, each held to the same bytes; the plain one too on a CPU that has
// the vector instructions.
class CodePage932KernelTest : public test::PerInstructionSetTest {
 protected:
  const TCodePage932Encoding& Encoding() const {
    static const TCodePage932Encoding plain("CP932", InstructionSet::kPlain);
    static const TCodePage932Encoding ssse3("CP932", InstructionSet::kSsse3);
    static const TCodePage932Encoding avx2("CP932", InstructionSet::kAvx2);
    switch (GetParam()) {
      case InstructionSet::kPlain:
        return plain;
      case InstructionSet::kSsse3:
        return ssse3;
      case InstructionSet::kAvx2:
        return avx2;
    }
    throw std::logic_error("an instruction set the test does not know");
  }
};

INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, CodePage932KernelTest,
                         ::testing::ValuesIn(test::kEveryInstructionSet), test::InstructionSetName);

TEST_P(CodePage932KernelTest, ConvertsTextToItsCodePage932Bytes) {
  struct TCase {
    const char* what;
    std::string text;
    std::string bytes;
  };
  const TCase cases[] = {
      {"ASCII with backslash and tilde", "Az09,\\~", "Az09,\\~"},
      {"half-width katakana", "ｱﾟ", Bytes({0xB1, 0xDF})},
      {"hiragana", "あ", Bytes({0x82, 0xA0})},
      {"full-width katakana", "ア", Bytes({0x83, 0x41})},
      {"common kanji", "日本語", Bytes({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA})},
      {"NEC special character", "①㈱", Bytes({0x87, 0x40, 0x87, 0x8A})},
      {"IBM extension kanji", "\u9AD9纊", Bytes({0xFB, 0xFC, 0xFA, 0x5C})},
      {"IBM extension roman numeral", "\u2170", Bytes({0xFA, 0x40})},
      {"approximately equal, JIS form", "\u2252", Bytes({0x81, 0xE0})},
      {"wave dash and full-width tilde", "\u301C\uFF5E", Bytes({0x81, 0x60, 0x81, 0x60})},
      {"minus sign and full-width hyphen-minus", "\u2212\uFF0D", Bytes({0x81, 0x7C, 0x81, 0x7C})},
      {"yen sign and overline", "\u00A5\u203E", "\\~"},
      {"best fit to ASCII", "é", "e"},
      {"best fit to a double-byte form", "«ゔ", Bytes({0x81, 0xE1, 0x83, 0x94})},
      {"best fit to a lone byte", "\u0080\uF8F0", Bytes({0x80, 0xA0})},
      {"tag character", "a\U000E0041b", "a?b"},
      {"emoji", "\U0001F600", "?"},
      {"Hangul syllable", "가", "?"},
      {"byte-order mark", "\uFEFFx", "?x"},
      {"CR LF alone", "\r\n", "\r\n"},
      {"empty text", "", ""},
      {"sheet row", "1,東京都,ﾄｳｷｮｳ\r\n",
       Bytes({'1', ',', 0x93, 0x8C, 0x8B, 0x9E, 0x93, 0x73, ',', 0xC4, 0xB3, 0xB7, 0xAE, 0xB3, '\r',
              '\n'})},
  };
  const TEncoding* encoding = &Encoding();
  for (const TCase& test_case : cases) {
    EXPECT_EQ(Hex(encoding->GetBytes(test_case.text)), Hex(test_case.bytes)) << test_case.what;
  }
}

// Every character alone, against the slow reference; also checks that no character's bytes
// are longer than its UTF-8 form, which the conversion relies on to size its result once.
TEST_P(CodePage932KernelTest, EveryCodePointConvertsAsGlibcAndBestFitSay) {
  const TEncoding* encoding = &Encoding();
  const TReferenceConversion reference;
  std::vector<std::string> mismatches;
  std::size_t longer_than_utf8 = 0;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (IsSurrogate(code_point)) continue;
    const std::string text = EncodeUtf8(code_point);
    const std::string expected = reference.Of(code_point);
    if (expected.size() > text.size()) ++longer_than_utf8;
    const std::string actual = encoding->GetBytes(text);
    if (actual != expected && mismatches.size() < 10) {
      mismatches.push_back(CodePointName(code_point) + ": " + Hex(actual) + " instead of " +
                           Hex(expected));
    }
  }
  EXPECT_EQ(longer_than_utf8, 0u);
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
}

// Long mixed text: ASCII runs of every length around the eight-byte steps, characters of
// every UTF-8 length, rejected and dropped characters, all back to back.
TEST_P(CodePage932KernelTest, MixedTextConvertsAsItsCharactersDo) {
  const TReferenceConversion reference;
  std::mt19937 random(932);
  const auto pick = [&random](char32_t first, char32_t last) {
    return first + static_cast<char32_t>(random() % (last - first + 1));
  };
  std::string text;
  std::string expected;
  for (int piece = 0; piece < 20000; ++piece) {
    const int ascii_run = static_cast<int>(random() % 20);
    for (int i = 0; i < ascii_run; ++i) {
      const char32_t ascii = pick(0x00, 0x7F);
      text += EncodeUtf8(ascii);
      expected += reference.Of(ascii);
    }
    const int other_run = static_cast<int>(random() % 6);
    for (int i = 0; i < other_run; ++i) {
      char32_t code_point;
      switch (random() % 5) {
        case 0:
          code_point = pick(0x3000, 0x30FF);
          break;  // kana and punctuation
        case 1:
          code_point = pick(0x4E00, 0x9FFF);
          break;  // kanji
        case 2:
          code_point = pick(0x80, 0x7FF);
          break;  // two-byte UTF-8
        case 3:
          code_point = pick(0xE000, 0xFFFF);
          break;  // private use, full-width forms
        default:
          code_point = pick(0xE0000, 0xE007F);
          break;  // tags
      }
      if (random() % 50 == 0) code_point = pick(0x10000, 0x10FFFF);
      text += EncodeUtf8(code_point);
      expected += reference.Of(code_point);
    }
  }
  const std::string actual = Encoding().GetBytes(text);
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected)
      << "first difference at byte "
      << std::distance(actual.begin(),
                       std::mismatch(actual.begin(), actual.end(), expected.begin()).first);
}

// Outside the UTF-8 contract, but the conversion must still stay inside the text: each
// incomplete or stray byte becomes '?'. The text sits in a buffer of its exact size so that
// the address sanitizer sees any read past its end.
TEST_P(CodePage932KernelTest, IncompleteSequencesStayInsideTheText) {
  struct TCase {
    std::string text;
    std::string bytes;
  };
  const TCase cases[] = {
      {Bytes({'a', 0xE3, 0x81}), "a??"},
      {Bytes({0xF0, 0x9F, 0x98}), "???"},
      {Bytes({0xC3}), "?"},
      {Bytes({0x80, 'b', 0xFF}), "?b?"},
  };
  for (const TCase& test_case : cases) {
    const std::vector<char> exact(test_case.text.begin(), test_case.text.end());
    EXPECT_EQ(Encoding().GetBytes(std::string_view(exact.data(), exact.size())), test_case.bytes)
        << Hex(test_case.text);
  }
}

// Long texts take the block conversion, which finds characters by bit masks and decodes 16 at a
// time: every BMP character there, at shifting offsets, both packed (blocks of Japanese) and
// spread out (blocks of mostly ASCII).
TEST_P(CodePage932KernelTest, EveryCodePointInLongTextConvertsAsAlone) {
  struct TLayout {
    const char* what;
    const char* separator;  // after each character
    int every;              // ...whose code point is a multiple of this
  };
  const TLayout layouts[] = {
      {"packed", "", 1},
      {"packed, a comma now and then", ",", 7},
      {"packed, CR LF now and then", "\r\n", 5},
      {"spread out", ", 12345, \"some text\", 678,", 1},
  };
  const TReferenceConversion reference;
  std::vector<std::string> forms(0x10000);
  for (char32_t code_point = 0; code_point < 0x10000; ++code_point) {
    if (!IsSurrogate(code_point)) forms[code_point] = reference.Of(code_point);
  }
  for (const TLayout& layout : layouts) {
    std::string text;
    std::string expected;
    for (char32_t code_point = 0; code_point < 0x10000; ++code_point) {
      if (IsSurrogate(code_point)) continue;
      text += EncodeUtf8(code_point);
      expected += forms[code_point];
      if (code_point % layout.every == 0) {
        text += layout.separator;
        expected += layout.separator;
      }
      // Characters beyond the BMP, which take four bytes, now and then.
      if (code_point % 97 == 0) {
        text += EncodeUtf8(0x1F600 + code_point % 50);
        expected += '?';
      }
    }
    const std::string actual = Encoding().GetBytes(text);
    ASSERT_EQ(actual.size(), expected.size()) << layout.what;
    const auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin()).first;
    EXPECT_TRUE(difference == actual.end()) << layout.what << ": first difference at byte "
                                            << std::distance(actual.begin(), difference);
  }
}

// Blocks read a little past themselves: every length of a sheet's text, each in a buffer of its
// exact size, so that the address sanitizer sees any read past the end.
TEST_P(CodePage932KernelTest, EveryLengthOfASheetConverts) {
  const std::u32string_view rows[] = {
      U"12,山田太郎,ｳｪﾙｶﾑ,\"「こんにちは」\",,3\r\n",
      U"13,×÷,αβ,Ωの町へ。\r\n",
  };
  const TReferenceConversion reference;
  for (const std::u32string_view row : rows) {
    std::string text;
    std::string expected;
    for (std::size_t i = 0; text.size() < 600; ++i) {
      const char32_t code_point = row[i % row.size()];
      text += EncodeUtf8(code_point);
      expected += reference.Of(code_point);
      const std::vector<char> exact(text.begin(), text.end());
      EXPECT_EQ(Hex(Encoding().GetBytes(std::string_view(exact.data(), exact.size()))),
                Hex(expected))
          << text.size() << " bytes";
    }
  }
}

// Outside the UTF-8 contract, long texts too must stay inside the text's size.
TEST_P(CodePage932KernelTest, LongTextsOfAnyBytesStayInsideTheText) {
  std::mt19937 random(932932);
  const unsigned char often[] = {'a',  ',',  0x80, 0xBF, 0xC2, 0xDF,
                                 0xE3, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::vector<char> exact(random() % 700);
    for (char& byte : exact) {
      byte =
          static_cast<char>(round % 2 == 0 ? random() % 256 : often[random() % std::size(often)]);
    }
    const std::string separate = Encoding().GetBytes(std::string_view(exact.data(), exact.size()));
    ASSERT_LE(separate.size(), exact.size()) << "round " << round;
  }
}

void ExitZeroIfRacingFirstCallsAgree() {
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  const TEncoding* results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start, &results, i] {
      start.arrive_and_wait();
      results[i] = ShiftJISEncoding();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TEncoding* result : results) {
    if (result == nullptr || result != results[0]) std::exit(1);
  }
  std::exit(0);
}

// The slot is empty only in a process where nothing has asked for the encoding yet, so the
// race runs in a freshly started copy of this test binary.
TEST(ShiftJISEncodingDeathTest, RacingFirstCallsInAFreshProcessGetOneObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitZeroIfRacingFirstCallsAgree(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dbrefresh
