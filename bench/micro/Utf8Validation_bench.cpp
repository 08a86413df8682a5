#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/SampleSheet.h"
#include "platform/Utf8Validation.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kSheetSize = std::size_t{32} << 20;

void ValidateSheet(benchmark::State& state, sample::SheetText text) {
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, text);
  for (auto _ : state) {
    const bool valid = IsValidUtf8(sheet);
    if (!valid) state.SkipWithError("sample sheet is not valid UTF-8");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
  state.counters["non_ascii_share"] = sample::NonAsciiShare(sheet);
}

void BM_IsValidUtf8_MostlyAsciiSheet(benchmark::State& state) {
  ValidateSheet(state, sample::SheetText::kMostlyAscii);
}
void BM_IsValidUtf8_JapaneseSheet(benchmark::State& state) {
  ValidateSheet(state, sample::SheetText::kJapanese);
}

BENCHMARK(BM_IsValidUtf8_MostlyAsciiSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsValidUtf8_JapaneseSheet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dbrefresh

BENCHMARK_MAIN();
