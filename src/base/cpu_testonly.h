// Running the kernel forms a processor with fewer instruction sets would run, on any processor.
#pragma once

#include "base/cpu.h"

namespace vantera {

// Sets the most the kernels may use and returns what it was; defined beside the dispatch.
InstructionSet limitKernels(InstructionSet set);

// Holds the kernels to at most `set` while it lives. Made and dropped only while no kernel runs.
class KernelLimit {
 public:
  explicit KernelLimit(InstructionSet set) : previous_(limitKernels(set)) {}
  ~KernelLimit() { limitKernels(previous_); }
  KernelLimit(const KernelLimit&) = delete;
  KernelLimit& operator=(const KernelLimit&) = delete;

 private:
  InstructionSet previous_;
};

// Every instruction set, from the baseline up.
inline constexpr InstructionSet allInstructionSets[] = {InstructionSet::baseline, InstructionSet::avx,
                                                        InstructionSet::avxF16c};

}  // namespace vantera
