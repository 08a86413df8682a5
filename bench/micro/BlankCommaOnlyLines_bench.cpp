#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/SampleSheet.h"
#include "text/BlankCommaOnlyLines.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kSheetSize = std::size_t{32} << 20;

void BlankSheet(benchmark::State& state, sample::SheetText text, InstructionSet set) {
  if (!CpuCanRun(set)) {
    state.SkipWithError("this CPU cannot run the kernel");
    return;
  }
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, text);
  std::string copy;
  for (auto _ : state) {
    // The step consumes its text; the copy for the next round is not part of the measure.
    state.PauseTiming();
    copy = sheet;
    state.ResumeTiming();
    copy = CommaOnlyLineBlanker(set).BlankWholeText(std::move(copy));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
  state.counters["removed_share"] =
      1.0 - static_cast<double>(copy.size()) / static_cast<double>(sheet.size());
}

void BM_BlankCommaOnlyLines_JapaneseSheet(benchmark::State& state, InstructionSet set) {
  BlankSheet(state, sample::SheetText::kJapanese, set);
}
void BM_BlankCommaOnlyLines_MostlyAsciiSheet(benchmark::State& state, InstructionSet set) {
  BlankSheet(state, sample::SheetText::kMostlyAscii, set);
}

BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_JapaneseSheet, Avx2, InstructionSet::kAvx2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_JapaneseSheet, Ssse3, InstructionSet::kSsse3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_JapaneseSheet, Plain, InstructionSet::kPlain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_MostlyAsciiSheet, Avx2, InstructionSet::kAvx2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_MostlyAsciiSheet, Ssse3, InstructionSet::kSsse3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlankCommaOnlyLines_MostlyAsciiSheet, Plain, InstructionSet::kPlain)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dbrefresh

BENCHMARK_MAIN();
