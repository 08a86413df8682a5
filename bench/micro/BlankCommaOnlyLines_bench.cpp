#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/SampleSheet.h"
#include "sheets/BlankCommaOnlyLines.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kSheetSize = std::size_t{32} << 20;

void BlankSheet(benchmark::State& state, sample::SheetText text) {
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, text);
  std::string copy;
  for (auto _ : state) {
    // The step consumes its text; the copy for the next round is not part of the measure.
    state.PauseTiming();
    copy = sheet;
    state.ResumeTiming();
    copy = BlankCommaOnlyLines(std::move(copy));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
  state.SetLabel(CommaOnlyLineMatchingUsesJit() ? "PCRE2 JIT" : "PCRE2 interpreter");
  state.counters["removed_share"] =
      1.0 - static_cast<double>(copy.size()) / static_cast<double>(sheet.size());
}

void BM_BlankCommaOnlyLines_JapaneseSheet(benchmark::State& state) {
  BlankSheet(state, sample::SheetText::kJapanese);
}
void BM_BlankCommaOnlyLines_MostlyAsciiSheet(benchmark::State& state) {
  BlankSheet(state, sample::SheetText::kMostlyAscii);
}

BENCHMARK(BM_BlankCommaOnlyLines_JapaneseSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlankCommaOnlyLines_MostlyAsciiSheet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dbrefresh

BENCHMARK_MAIN();
