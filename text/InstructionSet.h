#pragma once
// The instruction sets the text kernels are compiled for, and the one way to choose among them.
namespace dbrefresh {

// Each kernel of the text steps (the UTF-8 check, the code page 932 conversion, the search for
// line breaks) has a plain version and one for each set below, all giving the same answers.
enum class InstructionSet {
  kPlain,  // plain C++
  kSsse3,  // SSSE3 and POPCNT, 16 bytes a vector
  kAvx2,   // AVX2 and POPCNT, 32 bytes a vector
};

// Whether this CPU can run the kernels compiled for `set`.
bool CpuCanRun(InstructionSet set) noexcept;

// The widest set this CPU can run: what the text steps take unless told otherwise. A step told
// to take a set the CPU cannot run takes the plain kernel.
InstructionSet FastestInstructionSet() noexcept;

}  // namespace dbrefresh
