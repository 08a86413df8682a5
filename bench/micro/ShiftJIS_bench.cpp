// Code page 932 conversion of a sheet-sized Japanese CSV text: the tool's encoding against
// glibc's iconv on the same text, and the cost of making the encoding. DBREFRESH_BENCH_SHEET
// may name a CSV export to convert as well.
#include <iconv.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/micro/SampleSheet.h"
#include "text/CodePage932Encoding.h"
#include "text/IconvHandle.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

constexpr std::array<std::string_view, 16> kNames = {
    "山田太郎", "佐藤花子",   "鈴木一郎", "高橋美咲", "田中健太", "伊藤さくら",
    "渡辺翔",   "中村あおい", "小林大輔", "加藤ゆい", "吉田拓海", "山本結衣",
    "松本蓮",   "井上陽菜",   "木村悠真", "林美羽"};
constexpr std::array<std::string_view, 12> kMaps = {
    "王都アルテナ", "東の森",   "風の谷",         "港町ミナト", "地下水路", "古代遺跡",
    "雪原の村",     "竜の巣窟", "砂漠のオアシス", "魔法学院",   "北方要塞", "はじまりの草原"};
constexpr std::array<std::string_view, 20> kPhrases = {"こんにちは、旅の方。",
                                                       "この先は危険です。",
                                                       "武器と防具を売っています。",
                                                       "宿屋で休んでいきませんか？",
                                                       "北の山に魔物が現れたそうだ。",
                                                       "ようこそ、",
                                                       "の町へ。",
                                                       "薬草を十個集めてきてください。",
                                                       "お礼に金貨を差し上げます。",
                                                       "昔、この地には大きな城がありました。",
                                                       "扉の鍵は村長が持っています。",
                                                       "気をつけて行ってらっしゃい。",
                                                       "今日はいい天気ですね。",
                                                       "魔法の杖を探している。",
                                                       "地図を見せてあげよう。",
                                                       "橋が壊れて渡れません。",
                                                       "東へ進むと港町に着く。",
                                                       "「勇者」の伝説を知っているか？",
                                                       "夜になると幽霊が出るらしい。",
                                                       "（会話終了）"};
// Two of the six entries are empty, so about one row in three ends in an empty cell.
constexpr std::array<std::string_view, 6> kNotes = {
    "", "", "イベント用", "クエスト【薬草集め】", "未使用", "第２章以降"};

// About `size` bytes of an NPC sheet export: mostly Japanese cells, ASCII commas and digits,
// some empty cells, CR LF rows. Every character has a code page 932 form, so plain iconv
// converts it in one call.
std::string JapaneseSheet(std::size_t size) {
  // The fixed seed makes repeated runs of one build convert the same text, so their times can be
  // compared.
  std::mt19937 random(20240601);
  const auto pick = [&random](const auto& pool) { return pool[random() % pool.size()]; };
  std::string sheet = "ID,名前,マップ,X,Y,会話,備考\r\n";
  // The size is tested only between rows, so the last row is always whole and the text ends at or
  // a little past `size`, never inside a character.
  for (int id = 1; sheet.size() < size; ++id) {
    sheet += std::to_string(id) + ',' + std::string(pick(kNames)) + ',' + std::string(pick(kMaps)) +
             ',' + std::to_string(random() % 500) + ',' + std::to_string(random() % 500) + ',';
    // One to three phrases: a remainder of 0 gives one, 2 gives three. The count is drawn once in
    // the loop's initializer; drawing it in the condition would change the limit at each step.
    for (int phrase = 0, count = 1 + static_cast<int>(random() % 3); phrase < count; ++phrase) {
      sheet += pick(kPhrases);
    }
    sheet += ',' + std::string(pick(kNotes)) + "\r\n";
  }
  return sheet;
}

const std::string& Sheet() {
  // Built on the first call and kept for the whole process. Callers fetch it before their timed
  // loop, so the building is not measured.
  static const std::string sheet = JapaneseSheet(20u << 20);
  return sheet;
}

void BM_ShiftJISEncoding(benchmark::State& state) {
  const std::string& sheet = Sheet();
  const TEncoding* encoding = ShiftJISEncoding();
  for (auto _ : state) {
    // The result string is made and freed inside the loop, so its allocation counts towards the
    // time, as it does in BM_PlainIconv.
    std::string bytes = encoding->GetBytes(sheet);
    benchmark::DoNotOptimize(bytes.data());
  }
  // The rate counts UTF-8 bytes read, not the shorter output, which keeps it comparable with the
  // iconv benchmark over the same sheet.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet.size()));
}
BENCHMARK(BM_ShiftJISEncoding)->Unit(benchmark::kMillisecond);

// 20 MiB like the sheet above: the output of a text past 32 MiB would be mapped afresh, and
// faulted in, on every run.
void ConvertSampleSheet(benchmark::State& state, sample::SheetText text) {
  const std::string sheet = sample::MakeSampleSheet(std::size_t{20} << 20, text);
  const TEncoding* encoding = ShiftJISEncoding();
  for (auto _ : state) {
    std::string bytes = encoding->GetBytes(sheet);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet.size()));
  state.counters["non_ascii_share"] = sample::NonAsciiShare(sheet);
}

void BM_ShiftJISEncoding_JapaneseSampleSheet(benchmark::State& state) {
  ConvertSampleSheet(state, sample::SheetText::kJapanese);
}
void BM_ShiftJISEncoding_MostlyAsciiSampleSheet(benchmark::State& state) {
  ConvertSampleSheet(state, sample::SheetText::kMostlyAscii);
}
BENCHMARK(BM_ShiftJISEncoding_JapaneseSampleSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShiftJISEncoding_MostlyAsciiSampleSheet)->Unit(benchmark::kMillisecond);
void BM_PlainIconv(benchmark::State& state) {
  // A copy, since iconv wants a pointer to non-const input and Sheet() hands out a const string.
  std::string sheet = Sheet();
  const TIconvHandle converter = OpenIconv("CP932", "UTF-8");
  if (!converter) throw std::runtime_error("no CP932 converter");
  for (auto _ : state) {
    // The input's size is enough room: ASCII stays one byte, and a kana or kanji of three UTF-8
    // bytes becomes two.
    std::string bytes(sheet.size(), '\0');
    // iconv advances both pointers and counts both sizes down, so all four must be set again in
    // each round.
    char* in = sheet.data();
    std::size_t in_left = sheet.size();
    char* out = bytes.data();
    std::size_t out_left = bytes.size();
    // With null buffers iconv only returns the converter to its initial state, so a round does not
    // depend on how the one before it ended.
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    // iconv returns this value for a character it cannot convert, input that ends inside a
    // character, or a full output. The bytes would then be incomplete, so the case is marked as
    // failed and the loop left.
    if (iconv(converter.get(), &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
      state.SkipWithError("iconv rejected the sheet");
      break;
    }
    // out_left is the room not used. Five kanji take 15 bytes in UTF-8 and 10 here, so 5 are left
    // and the size becomes 15 - 5 = 10.
    bytes.resize(bytes.size() - out_left);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet.size()));
}
BENCHMARK(BM_PlainIconv)->Unit(benchmark::kMillisecond);

// Paid once by every run that writes a file.
void BM_MakeEncoding(benchmark::State& state) {
  for (auto _ : state) {
    // Made and destroyed in each round, so both are timed. Handing its address to DoNotOptimize
    // keeps the compiler from dropping the otherwise unused object.
    TCodePage932Encoding encoding("CP932");
    benchmark::DoNotOptimize(&encoding);
  }
}
BENCHMARK(BM_MakeEncoding)->Unit(benchmark::kMillisecond);

// A real export named by DBREFRESH_BENCH_SHEET, converted both ways.
void RegisterSheetFile() {
  const char* const path = std::getenv("DBREFRESH_BENCH_SHEET");
  if (path == nullptr) return;
  // Static because the benchmark runs after this function has returned. The lambda uses it by name
  // without capturing it, whereas the local `readable` has to be captured by value.
  static std::string sheet;
  std::ifstream file(path, std::ios::binary);
  sheet.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit, so both tests are false. An
  // empty file counts as readable.
  const bool readable = file.good() || file.eof();
  const auto convert = [readable](benchmark::State& state) {
    if (!readable) {
      state.SkipWithError("DBREFRESH_BENCH_SHEET cannot be read");
      return;
    }
    const TEncoding* encoding = ShiftJISEncoding();
    for (auto _ : state) {
      std::string bytes = encoding->GetBytes(sheet);
      benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet.size()));
  };
  // Registered at run time because the case exists only when the variable is set; otherwise the
  // results have no entry for it.
  benchmark::RegisterBenchmark("BM_ShiftJISEncoding_SheetFile", convert)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace dbrefresh

// Replaces the library's ready-made main so that the sheet file can be registered first:
// RunSpecifiedBenchmarks runs only what is registered by then. Arguments Initialize does not
// recognize end the program with exit code 1.
int main(int argc, char** argv) {
  dbrefresh::RegisterSheetFile();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
