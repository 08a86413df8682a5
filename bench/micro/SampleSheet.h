#pragma once
// Generated CSV exports of a sheet for the micro-benchmarks. The same size and kind always give
// the same bytes (the generator is the header's own, not a library's).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbrefresh::sample {

enum class SheetText {
  kJapanese,    // text cells in Japanese, as the tool's sheets are
  kMostlyAscii  // text cells in English with an occasional Japanese word
};

class SheetRandom {
 public:
  explicit SheetRandom(std::uint64_t seed) : state_(seed) {}
  // xorshift64*: small, fast and the same everywhere.
  std::uint32_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
  }
  std::uint32_t Below(std::uint32_t bound) { return Next() % bound; }

 private:
  std::uint64_t state_;
};

inline constexpr std::array<std::string_view, 16> kJapaneseWords = {
    "村長",       "ようこそ", "旅の方",     "この村は",   "森の入口", "ポーション",
    "ゴブリン",   "魔法使い", "武器屋",     "宿屋の主人", "クエスト", "報酬",
    "ありがとう", "東の洞窟", "気をつけて", "です。"};
inline constexpr std::array<std::string_view, 16> kEnglishWords = {
    "elder", "welcome",   "traveller", "village", "forest", "potion", "goblin",  "wizard",
    "smith", "innkeeper", "quest",     "reward",  "thanks", "cave",   "careful", "east"};

// Quoted text of a few words; about one cell in five holds a line break of its own.
inline void AppendTextCell(std::string& sheet, SheetRandom& random, SheetText text) {
  sheet += '"';
  const std::uint32_t words = 2 + random.Below(8);
  for (std::uint32_t i = 0; i < words; ++i) {
    const bool japanese = text == SheetText::kJapanese || random.Below(40) == 0;
    if (!japanese && i > 0) sheet += ' ';
    sheet += japanese ? kJapaneseWords[random.Below(16)] : kEnglishWords[random.Below(16)];
    if (i + 1 < words && random.Below(12) == 0) sheet += '\n';
  }
  sheet += '"';
}

// A CSV export of about `size` bytes: rows of eight cells ended by CR LF, about a third of them
// empty rows (seven commas), the others an id, a name, coordinates, a quoted text, a flag, an
// empty cell and a number.
inline std::string MakeSampleSheet(std::size_t size, SheetText text) {
  SheetRandom random(0x5EED5EED12345ull);
  std::string sheet;
  sheet.reserve(size + 1024);
  sheet += "id,name,x,y,text,flag,note,value\r\n";
  std::uint32_t id = 1000;
  while (sheet.size() < size) {
    if (random.Below(3) == 0) {
      sheet += ",,,,,,,\r\n";
      continue;
    }
    sheet += std::to_string(id++);
    sheet += ',';
    AppendTextCell(sheet, random, text);
    sheet +=
        ',' + std::to_string(random.Below(500)) + ',' + std::to_string(random.Below(500)) + ',';
    AppendTextCell(sheet, random, text);
    sheet += ',' + std::to_string(random.Below(2)) + ",," + std::to_string(random.Below(100000)) +
             "\r\n";
  }
  return sheet;
}

// Share of bytes that belong to multi-byte characters.
inline double NonAsciiShare(std::string_view sheet) {
  std::size_t non_ascii = 0;
  for (const char byte : sheet) non_ascii += static_cast<unsigned char>(byte) >= 0x80;
  return sheet.empty() ? 0.0 : static_cast<double>(non_ascii) / static_cast<double>(sheet.size());
}

}  // namespace dbrefresh::sample
