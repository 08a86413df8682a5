#pragma once
// The vector instructions of the CPU the tool runs on, which pick the kernels of the text
// steps. All false on a CPU that is not x86-64.
namespace dbrefresh {

struct CpuFeatures {
  bool ssse3 = false;
  bool popcnt = false;
  bool avx2 = false;
};

// Read once, on first use.
const CpuFeatures& Cpu() noexcept;

}  // namespace dbrefresh
