// What a server says reaches the terminal only as printable, valid UTF-8 text.
#include "text/PrintableText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/Utf8Validation.h"

namespace dbrefresh {
namespace {

TEST(PrintableText, EscapesControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"Not Found", "Not Found"},
      {"", ""},
      {"見つかりません ÄÖ €𝄞", "見つかりません ÄÖ €𝄞"},
      {"\x1b[2J\x1b]0;pwned\x07Not\rFound", "\\x1B[2J\\x1B]0;pwned\\x07Not\\x0DFound"},
      {std::string("a\0b\tc\nd\x7f", 8), "a\\x00b\\x09c\\x0Ad\\x7F"},
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0",
       "\\xC2\\x80\\xC2\\x9B\\xC2\\x9F\xc2\xa0"},  // C1, then NBSP
      {"text/html; charset=\xff\xfe", "text/html; charset=\\xFF\\xFE"},
      {"\xc0\xaf", "\\xC0\\xAF"},                            // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                   // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},          // above U+10FFFF
      {"ab\xe3\x83", "ab\\xE3\\x83"},                        // cut at the end
      {"\xe3\x83x\xe3\x83\x86", "\\xE3\\x83x\xe3\x83\x86"},  // cut, then a whole character
      {"\\x41", "\\x41"},                                    // a backslash stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.given), c.shown) << c.given;
  }
}

TEST(PrintableText, AlwaysGivesOneLineOfValidUtf8) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 2000; ++round) {
    std::string given(random() % 40, '\0');
    for (char& c : given) c = static_cast<char>(random() % 256);
    const std::string shown = PrintableText(given);
    ASSERT_TRUE(IsValidUtf8(shown)) << round;
    for (const char c : shown) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << round;
    }
    ASSERT_EQ(shown.find("\xc2\x80"), std::string::npos);
    if (IsValidUtf8(given) && shown.find('\\') == std::string::npos) {
      EXPECT_EQ(shown, given);
    }
  }
}

}  // namespace
}  // namespace dbrefresh
