#include "base/cpu.h"

#include <algorithm>
#include <atomic>

namespace vantera {
namespace {

// Lowered only by tests, while no kernel runs; the kernels read it once per row or stage.
std::atomic<InstructionSet>& kernelLimit() {
  static std::atomic<InstructionSet> limit{InstructionSet::avxF16c};
  return limit;
}

}  // namespace

InstructionSet processorInstructionSet() {
  static const InstructionSet set = [] {
    // The compiler's checks include whether the operating system saves the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx") == 0) return InstructionSet::baseline;
    if (__builtin_cpu_supports("f16c") == 0) return InstructionSet::avx;
    return InstructionSet::avxF16c;
  }();
  return set;
}

InstructionSet kernelInstructionSet() {
  return std::min(processorInstructionSet(), kernelLimit().load(std::memory_order_relaxed));
}

InstructionSet limitKernels(InstructionSet set) { return kernelLimit().exchange(set); }

}  // namespace vantera
