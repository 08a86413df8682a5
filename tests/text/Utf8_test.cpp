/*
 * Checks UTF-8 validation against tables of known good and bad sequences and against a plain
 * decoder that acts as the oracle for random and exhaustive input. The tables go through the
 * one-shot check first and then through the kernel of each instruction set with the text cut into
 * pieces, because the verdict must not depend on where the input is split. Helpers pad a sequence
 * with ASCII or multi-byte text to move it across block boundaries. The last tests hold
 * TUTF8Encoding to returning valid bytes in the same buffer and throwing EEncodingError for the
 * rest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "tests/support/InstructionSets.h"
#include "tests/support/Utf8Text.h"
#include "text/Utf8Encoding.h"
#include "text/Utf8Validation.h"

namespace dbrefresh {
namespace {

using test::EncodeUtf8;

using namespace std::string_literals;

struct NamedBytes {
  const char* name;
  // A std::string rather than a C string, because some sequences contain NUL bytes.
  std::string bytes;
};

// Ill-formed sequences of every kind; the last ones are bytes of other encodings.
const std::vector<NamedBytes>& InvalidSequences() {
  // An entry must stay ill-formed whatever well-formed text surrounds it, since the tests add text
  // on both sides. The cut sequence E3 81 qualifies: well-formed text never starts with a
  // continuation byte, so nothing appended can complete it.
  static const std::vector<NamedBytes> cases = {
      {"overlong two-byte NUL C0 80", "\xC0\x80"},
      {"overlong two-byte C1 BF", "\xC1\xBF"},
      {"overlong three-byte NUL E0 80 80", "\xE0\x80\x80"},
      {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF"},
      {"overlong four-byte F0 80 80 80", "\xF0\x80\x80\x80"},
      {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF"},
      {"surrogate ED A0 80", "\xED\xA0\x80"},
      {"surrogate ED BF BF", "\xED\xBF\xBF"},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80"},
      {"lead F5", "\xF5\x80\x80\x80"},
      {"lead F8 (five-byte form)", "\xF8\x88\x80\x80\x80"},
      {"lead FE", "\xFE"},
      {"lead FF", "\xFF"},
      {"stray continuation 80", "\x80"},
      {"stray continuation BF", "\xBF"},
      {"continuation after a complete sequence", "\xC3\xA9\x80"},
      {"two-byte lead alone", "\xC3"},
      {"three-byte sequence cut after two", "\xE3\x81"},
      {"four-byte sequence cut after three", "\xF0\x9F\x98"},
      {"lead followed by ASCII",
       "\xE3"
       "a\x82"},
      {"three-byte sequence broken by a new lead", "\xE3\x81\xE3\x81\x82"},
      {"lead and its continuations parted by ASCII", "\xE3" + std::string(32, 'a') + "\x81\x82"},
      {"two-byte lead then NUL", "\xC3"s + '\0'},
      {"Shift_JIS hiragana 82 A0", "\x82\xA0"},
      {"Shift_JIS kanji 93 FA 96 7B", "\x93\xFA\x96\x7B"},
      {"Latin-1 e acute", "caf\xE9"},
  };
  return cases;
}

const std::vector<NamedBytes>& ValidSequences() {
  // Entries with NULs need the s suffix: "\0"s holds one byte, while a plain "\0" would convert to
  // an empty string and test nothing new.
  static const std::vector<NamedBytes> cases = {
      {"empty", ""},
      {"NUL", "\0"s},
      {"NULs among text", "a\0b\0\0c"s},
      {"U+007F", "\x7F"},
      {"U+0080", "\xC2\x80"},
      {"U+07FF", "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80"},
      {"U+D7FF below the surrogates", "\xED\x9F\xBF"},
      {"U+E000 above the surrogates", "\xEE\x80\x80"},
      {"U+FEFF byte-order mark", "\xEF\xBB\xBF"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80"},
      {"U+1F600", "\xF0\x9F\x98\x80"},
      {"U+FFFFF", "\xF3\xBF\xBF\xBF"},
      {"U+100000", "\xF4\x80\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
      {"byte-order mark then CSV", "\xEF\xBB\xBFid,name\r\n"},
      {"Japanese", "日本語のテキスト、ｶﾀｶﾅ，全角"},
      {"line and paragraph separators, NEL", "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85"},
  };
  return cases;
}

std::string AsciiRun(std::size_t length) {
  std::string run;
  // The letters cycle through the alphabet, so a run of 28 ends in "ab"; length 0 gives an empty
  // string.
  for (std::size_t i = 0; i < length; ++i) run += static_cast<char>('a' + i % 26);
  return run;
}

TEST(IsValidUtf8, RejectsEveryIllFormedSequenceAtEveryOffsetAfterAscii) {
  for (const NamedBytes& invalid : InvalidSequences()) {
    EXPECT_FALSE(IsValidUtf8(invalid.bytes)) << invalid.name;
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      // Offsets up to 40 carry the sequence across the 16- and 32-byte marks. The tails put it at
      // the very end, one byte before the end, or ahead of more text than a 32-byte block holds.
      for (const std::size_t tail : {0u, 1u, 47u}) {
        const std::string text = AsciiRun(offset) + invalid.bytes + AsciiRun(tail);
        EXPECT_FALSE(IsValidUtf8(text))
            << invalid.name << " after " << offset << " ASCII bytes, followed by " << tail;
      }
    }
  }
}

TEST(IsValidUtf8, RejectsIllFormedSequenceAfterMultiByteText) {
  const std::string japanese = "日本語";
  for (const NamedBytes& invalid : InvalidSequences()) {
    EXPECT_FALSE(IsValidUtf8(japanese + invalid.bytes + japanese)) << invalid.name;
    // Here 33 ASCII bytes, one more than a 32-byte block, part the sequence from the Japanese
    // text, and nothing follows it, so a cut sequence has to be noticed at the end of the input.
    EXPECT_FALSE(IsValidUtf8(japanese + AsciiRun(33) + invalid.bytes)) << invalid.name;
  }
}

TEST(IsValidUtf8, AcceptsWellFormedEdgesAtEveryOffsetAfterAscii) {
  for (const NamedBytes& valid : ValidSequences()) {
    EXPECT_TRUE(IsValidUtf8(valid.bytes)) << valid.name;
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      for (const std::size_t tail : {0u, 1u, 47u}) {
        const std::string text = AsciiRun(offset) + valid.bytes + AsciiRun(tail);
        EXPECT_TRUE(IsValidUtf8(text))
            << valid.name << " after " << offset << " ASCII bytes, followed by " << tail;
      }
    }
  }
}

TEST(IsValidUtf8, SeesTheOneHighByteInAnyPositionOfALongAsciiRun) {
  for (std::size_t position = 0; position < 100; ++position) {
    std::string text = AsciiRun(100);
    text[position] = '\x80';
    EXPECT_FALSE(IsValidUtf8(text)) << "stray byte at " << position;
  }
}

// A decoder written for clarity: decode one code point at a time by the bit patterns of
// RFC 3629, then reject what the decoded value shows to be overlong, a surrogate or too large.
bool ReferenceIsValidUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code_point;
    // The high bits of the lead byte give the length, and the mask keeps its payload bits. Leads
    // such as C0 or F5 pass this step and are caught later by their decoded value; continuation
    // bytes and F8 to FF match no pattern and fail at once.
    if (lead <= 0x7F) {
      length = 1;
      code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the text, and must come before the loop below so
    // that bytes[i + k] stays in range.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E3 81 82 the value goes from 0x3 to 0xC1 and
      // then to 0x3042.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; entry 0 is only a filler. C0 80 decodes to 0 with length 2,
    // which is below 0x80 and therefore overlong.
    const std::uint32_t smallest_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest_for_length[length]) return false;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    // F4 90 80 80 decodes to 0x110000 and fails here, as does lead F5, whose smallest value is
    // 0x140000.
    if (code_point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

// Random text that is mostly well-formed, built of ASCII runs long enough to cross the
// validator's blocks and of characters near every boundary, with an occasional damage: a random
// byte, a dropped byte or a changed byte.
std::string NearlyValidText(std::mt19937& random, unsigned max_pieces = 12) {
  static const std::uint32_t kBoundaries[] = {0x7F,   0x80,    0x7FF,   0x800,    0xD7FF, 0xE000,
                                              0xFEFF, 0xFFFF,  0x10000, 0x10FFFF, 0x3042, 0x65E5,
                                              0xFF0C, 0x1F600, 0x85,    0x2028};
  std::string text;
  // Gives 0 to max_pieces - 1 pieces, so the text may be empty; max_pieces must not be 0, as it is
  // the divisor.
  const int pieces = static_cast<int>(random() % max_pieces);
  for (int piece = 0; piece < pieces; ++piece) {
    switch (random() % 4) {
      case 0:
        text += AsciiRun(random() % 40);
        break;
      case 1:
        text += EncodeUtf8(kBoundaries[random() % std::size(kBoundaries)]);
        break;
      case 2: {
        const std::uint32_t code_point = 0x80 + random() % (0x110000 - 0x80);
        // A surrogate has no well-formed UTF-8 form, so such a draw adds nothing and leaves damage
        // to the step after the loop.
        if (code_point < 0xD800 || code_point > 0xDFFF) text += EncodeUtf8(code_point);
        break;
      }
      default:
        text += "日本語,";
        break;
    }
  }
  // An empty text has no position to damage, and its size would be a zero divisor.
  if (!text.empty()) {
    const std::size_t at = random() % text.size();
    // Half of the draws change nothing. The others may still leave the text valid, for example
    // when an ASCII letter is dropped, so callers have to ask the reference decoder for the
    // expected verdict.
    switch (random() % 6) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        text.erase(at, 1);
        break;
      case 2:
        text.insert(at, 1, static_cast<char>(0x80 + random() % 0x80));
        break;
      default:
        break;  // left well-formed
    }
  }
  return text;
}

TEST(IsValidUtf8, AgreesWithReferenceDecoderOnRandomNearlyValidText) {
  // The fixed seed produces the same texts on every run, so the round number in a failure message
  // is enough to find the text again.
  std::mt19937 random(20240611);
  int valid_seen = 0;
  int invalid_seen = 0;
  for (int round = 0; round < 200000; ++round) {
    const std::string text = NearlyValidText(random);
    const bool expected = ReferenceIsValidUtf8(text);
    ASSERT_EQ(IsValidUtf8(text), expected) << "round " << round << ", " << text.size() << " bytes";
    (expected ? valid_seen : invalid_seen) += 1;
  }
  // Both answers must be well represented for the comparison to mean anything.
  EXPECT_GT(valid_seen, 50000);
  EXPECT_GT(invalid_seen, 20000);
}

// A body checked as it arrives: the pieces split characters anywhere, even into single bytes.
TEST(Utf8Validator, FedInRandomPiecesAgreesWithReferenceDecoder) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 50000; ++round) {
    const std::string text = NearlyValidText(random);
    Utf8Validator validator;
    size_t at = 0;
    while (at < text.size()) {
      // A piece has at least one byte, or the loop would not end, and never more than what is
      // left. About a quarter of the draws are single bytes, which split any multi-byte character
      // they meet.
      const size_t piece =
          std::min<size_t>(text.size() - at, random() % 4 == 0 ? 1 : 1 + random() % 40);
      validator.Feed(std::string_view(text).substr(at, piece));
      at += piece;
    }
    // An empty text feeds nothing, and the untouched validator must then count as complete, since
    // the reference accepts empty input.
    ASSERT_EQ(validator.IsComplete(), ReferenceIsValidUtf8(text))
        << "round " << round << ", " << text.size() << " bytes";
  }
}

TEST(IsValidUtf8, AgreesWithReferenceDecoderOnEveryShortSequence) {
  // Every string of one to four bytes drawn from the bytes where the rules change.
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                            0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                            0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // With 25 byte values this comes to 25 + 625 + 15,625 + 390,625 strings; one more length would
  // multiply the work by 25.
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < length; ++k) combinations *= bytes.size();
    for (std::size_t index = 0; index < combinations; ++index) {
      std::string text;
      // Reads index as a base-25 number, lowest digit first, so each index yields a different
      // string. For length 2, index 28 has the digits 3 and 1, giving the bytes 80 41.
      for (std::size_t rest = index, k = 0; k < length; ++k, rest /= bytes.size()) {
        text += static_cast<char>(bytes[rest % bytes.size()]);
      }
      ASSERT_EQ(IsValidUtf8(text), ReferenceIsValidUtf8(text)) << testing::PrintToString(text);
    }
  }
}

// Valid text of exactly `length` bytes, nearly all of it characters of two to four bytes, so
// that what follows it starts at a chosen place of the validator's blocks.
std::string MultiByteRun(std::size_t length) {
  static const char* const kCharacters[] = {"日", "😀", "é", "本", "語", "\xF4\x8F\xBF\xBF", "ｶ"};
  std::string run;
  for (std::size_t next = 0; run.size() < length; ++next) {
    const std::string_view character = kCharacters[next % std::size(kCharacters)];
    const std::size_t left = length - run.size();
    if (character.size() <= left) {
      run += character;
    } else {
      // Fills the gap when the next character is too long, so the run hits the length exactly
      // without cutting a character. Length 6 takes 日 (3 bytes), has no room for the four-byte
      // emoji, and ends with é and a.
      run += left >= 2 ? "é" : "a";
    }
  }
  return run;
}

// The text cut at `cuts` (ascending places inside it) and fed piece by piece.
bool KernelAccepts(InstructionSet set, std::string_view text,
                   const std::vector<std::size_t>& cuts) {
  // Cuts {2, 5} in a text of 8 bytes give the pieces 0-2, 2-5 and 5-8; no cuts give the whole text
  // as one piece. Descending cuts would make cut - from wrap around. The pieces are views, so the
  // text must outlive the call.
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return IsValidUtf8InPiecesWith(set, pieces);
}

// Each way of checking must give the answers of the reference decoder, whatever the pieces. Long
// texts put errors and characters across the 16- and 32-byte blocks of the vector kernels and
// across the places where a piece's blocks end and the automaton takes over again.
using Utf8KernelTest = test::PerInstructionSetTest;

// Texts that put a sequence after `offset` bytes of multi-byte text, followed by text that puts
// the sequence's neighbours into the kernels' blocks as well, cut into two pieces near it.
template <typename Check>
void ForEachPlacementAndCut(const std::string& sequence, Check check) {
  // The sequence ends the text, is followed by dense multi-byte text, or is followed by a long
  // ASCII stretch that later returns to multi-byte characters.
  const std::string tails[] = {"", MultiByteRun(70), AsciiRun(70) + MultiByteRun(10)};
  for (std::size_t offset = 0; offset <= 70; ++offset) {
    for (const std::string& tail : tails) {
      const std::string text = MultiByteRun(offset) + sequence + tail;
      check(text, std::vector<std::size_t>{}, offset);
      // The cuts run from three bytes before the sequence to three bytes after it: offset 10 with
      // a three-byte sequence gives 7 to 16. Near the start they begin at 1, and the loop stops
      // short of the text's size, so neither piece is empty.
      const std::size_t first_cut = offset > 3 ? offset - 3 : 1;
      const std::size_t last_cut = offset + sequence.size() + 3;
      for (std::size_t cut = first_cut; cut <= last_cut && cut < text.size(); ++cut) {
        check(text, {cut}, offset);
      }
    }
  }
}

TEST_P(Utf8KernelTest, RejectsEveryIllFormedSequenceAtEveryOffsetInMultiByteText) {
  for (const NamedBytes& invalid : InvalidSequences()) {
    ForEachPlacementAndCut(
        invalid.bytes,
        [&](const std::string& text, const std::vector<std::size_t>& cuts, std::size_t offset) {
          // A failed ASSERT leaves only this lambda, so the remaining placements and cuts still
          // run and report.
          ASSERT_FALSE(KernelAccepts(GetParam(), text, cuts))
              << invalid.name << " after " << offset << " bytes of " << text.size() << ", cut at "
              << testing::PrintToString(cuts);
        });
  }
}

TEST_P(Utf8KernelTest, AcceptsWellFormedEdgesAtEveryOffsetInMultiByteText) {
  for (const NamedBytes& valid : ValidSequences()) {
    ForEachPlacementAndCut(
        valid.bytes,
        [&](const std::string& text, const std::vector<std::size_t>& cuts, std::size_t offset) {
          ASSERT_TRUE(KernelAccepts(GetParam(), text, cuts))
              << valid.name << " after " << offset << " bytes of " << text.size() << ", cut at "
              << testing::PrintToString(cuts);
        });
  }
}

// Pieces of one fixed size end every run of blocks at another place of the characters, leaving
// one, two or three bytes of a character of two, three or four bytes for the next piece.
TEST_P(Utf8KernelTest, AgreesWithReferenceDecoderInPiecesOfEverySize) {
  const std::string text = MultiByteRun(150) + AsciiRun(40) + MultiByteRun(150);
  std::vector<std::string> texts = {text};
  for (const std::size_t at : {31u, 64u, 100u, 170u, 250u}) {
    // Position 170 falls in the ASCII stretch, which covers bytes 150 to 189, so dropping that
    // byte leaves the text valid. The expected verdict therefore comes from the reference decoder
    // rather than from the kind of damage.
    texts.push_back(text.substr(0, at) + text.substr(at + 1));  // a byte dropped
    std::string stray = text;
    stray.insert(at, 1, '\x80');
    texts.push_back(stray);
  }
  texts.push_back(text + "\xE6\x97");  // ends inside a character
  for (const std::string& sample : texts) {
    const bool expected = ReferenceIsValidUtf8(sample);
    for (std::size_t size = 1; size <= 100; ++size) {
      std::vector<std::size_t> cuts;
      // The cuts stay below the sample's size so that the last piece is not empty; size 100 cuts
      // the undamaged 340-byte text at 100, 200 and 300.
      for (std::size_t cut = size; cut < sample.size(); cut += size) cuts.push_back(cut);
      ASSERT_EQ(KernelAccepts(GetParam(), sample, cuts), expected)
          << "text " << (&sample - texts.data()) << " in pieces of " << size;
    }
  }
}

TEST_P(Utf8KernelTest, AgreesWithReferenceDecoderOnLongRandomTextInRandomPieces) {
  std::mt19937 random(20250302);
  int valid_seen = 0;
  int invalid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = NearlyValidText(random, 80);
    std::vector<std::size_t> cuts;
    // Drawn once per text, so all its pieces follow one pattern: single bytes, up to 4, 40 or 200
    // bytes, or the whole text at once.
    const unsigned kind = random() % 5;
    for (std::size_t at = 0;;) {
      const std::size_t sizes[] = {1, 1 + random() % 4, 1 + random() % 40, 1 + random() % 200,
                                   text.size()};
      at += sizes[kind];
      // The last kind reaches the end on its first step and records no cut. An empty text stops
      // here too, so the loop ends even when the step is 0.
      if (at >= text.size()) break;
      cuts.push_back(at);
    }
    const bool expected = ReferenceIsValidUtf8(text);
    ASSERT_EQ(KernelAccepts(GetParam(), text, cuts), expected)
        << "round " << round << ", " << text.size() << " bytes in " << cuts.size() + 1 << " pieces";
    (expected ? valid_seen : invalid_seen) += 1;
  }
  // Lower bounds on both verdicts, so a generator that drifted to nearly all valid or nearly all
  // invalid text fails instead of passing on one-sided evidence.
  EXPECT_GT(valid_seen, 5000);
  EXPECT_GT(invalid_seen, 2000);
}

INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, Utf8KernelTest,
                         testing::ValuesIn(test::kEveryInstructionSet), test::InstructionSetName);

TEST(TUTF8Encoding, ReturnsValidBytesUnchanged) {
  const TUTF8Encoding& encoding = TUTF8Encoding::Instance();
  EXPECT_EQ(&encoding, &TUTF8Encoding::Instance());
  for (const NamedBytes& valid : ValidSequences()) {
    EXPECT_EQ(encoding.GetString(valid.bytes), valid.bytes) << valid.name;
  }
}

TEST(TUTF8Encoding, HandsBackTheSameBufferWithoutCopying) {
  // The body must be too long for the string's internal buffer. At over 1,000 bytes its characters
  // live on the heap and a move passes the pointer along, whereas a short string would change
  // address even when moved.
  std::string body = "\xEF\xBB\xBF" + AsciiRun(1000) + "日本語\r\n";
  // Copied before the call, because body is moved from afterwards and can no longer serve for the
  // comparison.
  const std::string expected = body;
  const char* const buffer = body.data();
  const std::string text = TUTF8Encoding::Instance().GetString(std::move(body));
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.data(), buffer);
}

TEST(TUTF8Encoding, RejectsInvalidBytesWithThePlatformMessage) {
  for (const NamedBytes& invalid : InvalidSequences()) {
    try {
      (void)TUTF8Encoding::Instance().GetString("id,name\r\n" + invalid.bytes + "\r\n");
      // Reached only if GetString returns normally. An exception of an unrelated type passes the
      // handler below and fails the test through the framework.
      ADD_FAILURE() << invalid.name << " was accepted";
    } catch (const EEncodingError& error) {
      EXPECT_STREQ(error.ClassName(), "EEncodingError");
      EXPECT_EQ(error.Message(),
                "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
    }
  }
}

}  // namespace
}  // namespace dbrefresh
