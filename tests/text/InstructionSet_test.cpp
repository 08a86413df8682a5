#include <gtest/gtest.h>

#include "tests/support/InstructionSets.h"
#include "text/InstructionSet.h"
#include "text/Simd.h"

namespace dbrefresh {
namespace {

// The text steps take the widest set the CPU runs, and every CPU runs the plain kernels.
TEST(InstructionSetTest, FastestIsTheWidestTheCpuRuns) {
  const InstructionSet fastest = FastestInstructionSet();
  EXPECT_TRUE(CpuCanRun(fastest));
  EXPECT_TRUE(CpuCanRun(InstructionSet::kPlain));
  if (CpuCanRun(InstructionSet::kAvx2)) {
    EXPECT_EQ(fastest, InstructionSet::kAvx2);
  } else if (CpuCanRun(InstructionSet::kSsse3)) {
    EXPECT_EQ(fastest, InstructionSet::kSsse3);
  } else {
    EXPECT_EQ(fastest, InstructionSet::kPlain);
  }
}

int PlainVersion() { return 0; }
int Ssse3Version() { return 1; }
int Avx2Version() { return 2; }

// Every kernel picks its version by this one rule: the set's own where the CPU runs it, else
// the plain one.
TEST(InstructionSetTest, EachSetPicksItsOwnVersionWhereTheCpuRunsIt) {
  for (const InstructionSet set : test::kEveryInstructionSet) {
    const int own = set == InstructionSet::kAvx2 ? 2 : set == InstructionSet::kSsse3 ? 1 : 0;
    const auto picked = simd::Pick<int (*)()>(set, PlainVersion, Ssse3Version, Avx2Version);
    EXPECT_EQ(picked(), CpuCanRun(set) ? own : 0) << test::NameOf(set);
  }
}

}  // namespace
}  // namespace dbrefresh
