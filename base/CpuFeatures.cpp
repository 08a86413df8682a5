/*
 * Asks the CPU for its vector instructions on the first call and returns that same stored answer
 * afterwards; concurrent first calls wait for it.
 */
#include "base/CpuFeatures.h"

namespace dbrefresh {

const CpuFeatures& Cpu() noexcept {
  static const CpuFeatures features = [] {
    CpuFeatures found;
#if defined(__x86_64__)
    __builtin_cpu_init();
    found.ssse3 = __builtin_cpu_supports("ssse3");
    found.popcnt = __builtin_cpu_supports("popcnt");
    found.avx2 = __builtin_cpu_supports("avx2");
#endif
    return found;
  }();
  return features;
}

}  // namespace dbrefresh
