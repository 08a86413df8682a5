/*
 * Times the removal of comma-only lines from a generated 32 MiB sheet, for two kinds of text and
 * three instruction sets. The registered cases all pass through BlankSheet, which makes the sheet
 * before timing starts. One blanker then serves every round: each round clears the output, feeds
 * the sheet block by block and ends with Finish.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "bench/micro/SampleSheet.h"
#include "sheets/BlockQueue.h"
#include "text/BlankCommaOnlyLines.h"

namespace dbrefresh {
namespace {

constexpr std::size_t kSheetSize = std::size_t{32} << 20;

// The sheet fed in the blocks the tool receives a body in, the output gathered into one buffer
// kept from round to round, as the next step would take it.
void BlankSheet(benchmark::State& state, sample::SheetText text, InstructionSet set) {
  // Running a kernel the CPU lacks could end the whole program with an illegal instruction;
  // skipping marks this case alone, and the others still run.
  if (!CpuCanRun(set)) {
    state.SkipWithError("this CPU cannot run the kernel");
    return;
  }
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, text);
  const std::string_view rest(sheet);
  std::string blanked;
  blanked.reserve(sheet.size());
  const auto take = [&blanked](std::string_view bytes) { blanked.append(bytes); };
  CommaOnlyLineBlanker blanker(set);
  for (auto _ : state) {
    blanked.clear();
    // substr cuts the last block short when the sheet's size is no multiple of kBlockSize.
    for (std::size_t at = 0; at < sheet.size(); at += BlockQueue::kBlockSize) {
      blanker.Feed(rest.substr(at, BlockQueue::kBlockSize), take);
    }
    blanker.Finish(take);
    benchmark::DoNotOptimize(blanked.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
  // Taken from the last round's output: 24 MiB left of 32 MiB would give 1 - 24/32 = 0.25.
  state.counters["removed_share"] =
      1.0 - static_cast<double>(blanked.size()) / static_cast<double>(sheet.size());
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
