#include "text/InstructionSet.h"

#include <initializer_list>

#include "base/CpuFeatures.h"

namespace dbrefresh {

// What each set needs of the CPU: the features text/Simd.h compiles its kernels for.
bool CpuCanRun(InstructionSet set) noexcept {
  switch (set) {
    case InstructionSet::kPlain:
      return true;
    case InstructionSet::kSsse3:
      return Cpu().ssse3 && Cpu().popcnt;
    case InstructionSet::kAvx2:
      return Cpu().avx2 && Cpu().popcnt;
  }
  return false;
}

InstructionSet FastestInstructionSet() noexcept {
  for (const InstructionSet set : {InstructionSet::kAvx2, InstructionSet::kSsse3}) {
    if (CpuCanRun(set)) return set;
  }
  return InstructionSet::kPlain;
}

}  // namespace dbrefresh
