// The one point where the processor chooses the kernels that run. Some kernels have forms, beside
// the baseline one every x86-64 processor runs (SSE2), for instruction sets only some processors
// have. Each family of kernels lists its forms in a table of KernelVariant, the baseline first,
// and runs the last one this process may use: the half-float rows (base/half.h), the bicubic
// sampler and the synthesis rows built on it (engine/kernels.h, synthesis.cpp), the patch flow's
// steps (engine/flow.cpp). Every form gives the bytes of the baseline one (the families' comments
// say where a form may differ and why that never shows in the output), so output does not depend
// on the processor; engine/kernels_test.cpp runs every form against its reference.
#pragma once

#include <cstddef>
#include <span>

namespace vantera {

// The instruction sets kernels are built for, each including those before it.
enum class InstructionSet { baseline, avx, avxF16c };

// What the processor and its operating system support, asked once per process.
InstructionSet processorInstructionSet();

// The most the kernels may use: the processor's set, or less while a test holds a KernelLimit
// (base/cpu_testonly.h).
InstructionSet kernelInstructionSet();

// One form of a kernel: what it needs, its name in test reports, and its function or functions.
template <class Kernel>
struct KernelVariant {
  InstructionSet needs = InstructionSet::baseline;
  const char* name = "";
  Kernel kernel{};
};

// The last form in `variants` that `allowed` runs; the first is the baseline one.
template <class Kernel, std::size_t extent>
const Kernel& chooseKernel(std::span<const KernelVariant<Kernel>, extent> variants,
                           InstructionSet allowed = kernelInstructionSet()) {
  const KernelVariant<Kernel>* chosen = variants.data();
  for (const KernelVariant<Kernel>& variant : variants) {
    if (variant.needs <= allowed) chosen = &variant;
  }
  return chosen->kernel;
}

}  // namespace vantera
