#include "base/cpu.h"

#include <cpuid.h>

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
    // The compiler's check includes whether the operating system saves the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx") == 0) return InstructionSet::baseline;
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    constexpr unsigned f16c = 1u << 29;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & f16c) == 0) return InstructionSet::avx;
    return InstructionSet::avxF16c;
  }();
  return set;
}

InstructionSet kernelInstructionSet() {
  return std::min(processorInstructionSet(), kernelLimit().load(std::memory_order_relaxed));
}

InstructionSet limitKernels(InstructionSet set) { return kernelLimit().exchange(set); }

}  // namespace vantera
