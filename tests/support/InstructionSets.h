#pragma once
// Test suites run once per instruction set of the text kernels, each held to the same answers.
#include <gtest/gtest.h>

#include "text/InstructionSet.h"

namespace dbrefresh::test {

inline constexpr InstructionSet kEveryInstructionSet[] = {
    InstructionSet::kPlain, InstructionSet::kSsse3, InstructionSet::kAvx2};

inline const char* NameOf(InstructionSet set) {
  switch (set) {
    case InstructionSet::kPlain:
      return "Plain";
    case InstructionSet::kSsse3:
      return "Ssse3";
    case InstructionSet::kAvx2:
      return "Avx2";
  }
  return "Unknown";
}

// A suite with the set as its parameter; the sets this CPU cannot run are skipped. Instantiate
// with INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, Suite,
// testing::ValuesIn(test::kEveryInstructionSet), test::InstructionSetName).
class PerInstructionSetTest : public testing::TestWithParam<InstructionSet> {
 protected:
  void SetUp() override {
    if (!CpuCanRun(GetParam())) GTEST_SKIP() << "this CPU cannot run " << NameOf(GetParam());
  }
};

inline std::string InstructionSetName(const testing::TestParamInfo<InstructionSet>& info) {
  return NameOf(info.param);
}

}  // namespace dbrefresh::test
