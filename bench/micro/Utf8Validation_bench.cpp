/*
 * Times UTF-8 checking of generated 32 MiB sheets in three ways: the whole text in one call, a
 * validator fed piece by piece, and each instruction set's kernel by itself. The sheets are made
 * before the timed loops. Each round also looks at the verdict, so a kernel that wrongly rejects
 * the text shows up as an error rather than as a good time.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bench/micro/SampleSheet.h"
#include "text/Utf8Validation.h"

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

// The sheet as the download hands it over: pieces of the given size that split characters.
void BM_Utf8Validator_JapaneseSheetInPieces(benchmark::State& state) {
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, sample::SheetText::kJapanese);
  const std::string_view bytes = sheet;
  const auto piece_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A new validator for each round: it carries state from piece to piece, and a round must start
    // at the beginning of a text.
    Utf8Validator validator;
    for (std::size_t at = 0; at < bytes.size(); at += piece_size) {
      validator.Feed(bytes.substr(at, piece_size));
    }
    // Asked only after the last piece, since an earlier piece may rightly end inside a character.
    // With three-byte characters, a piece of 1000 bytes can hold 333 and the first byte of the
    // next.
    const bool valid = validator.IsComplete();
    if (!valid) state.SkipWithError("sample sheet is not valid UTF-8");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
}

// Each way of checking on its own, for CPUs that lack the fastest one.
void BM_Utf8Kernel_JapaneseSheet(benchmark::State& state) {
  const auto set = static_cast<InstructionSet>(state.range(0));
  // Tested before the sheet is generated, so a set this CPU lacks costs no time and is reported as
  // skipped instead of crashing the run.
  if (!CpuCanRun(set)) {
    state.SkipWithError("this CPU cannot run the kernel");
    return;
  }
  const std::string sheet = sample::MakeSampleSheet(kSheetSize, sample::SheetText::kJapanese);
  // The function takes a list of pieces; a single piece holding everything leaves no piece
  // boundaries in the measurement.
  const std::string_view whole[] = {sheet};
  for (auto _ : state) {
    const bool valid = IsValidUtf8InPiecesWith(set, whole);
    if (!valid) state.SkipWithError("sample sheet is not valid UTF-8");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sheet.size()));
  // The benchmark's name shows the set only as its enum number, so the label spells it out.
  state.SetLabel(set == InstructionSet::kAvx2    ? "avx2"
                 : set == InstructionSet::kSsse3 ? "ssse3"
                                                 : "scalar");
}

BENCHMARK(BM_IsValidUtf8_MostlyAsciiSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsValidUtf8_JapaneseSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Validator_JapaneseSheetInPieces)
    ->Arg(1000)
    ->Arg(16 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Kernel_JapaneseSheet)
    ->Arg(static_cast<int>(InstructionSet::kPlain))
    ->Arg(static_cast<int>(InstructionSet::kSsse3))
    ->Arg(static_cast<int>(InstructionSet::kAvx2))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dbrefresh

BENCHMARK_MAIN();
