// IEEE 754 half-precision conversions: exact scalar references and fast row kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cpu.h"

namespace vantera {

// Exact widening of a half (bit pattern) to single precision.
float halfToFloat(std::uint16_t half);
// Single to half, rounding to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t floatToHalf(float value);

// Row kernels, in the processor's conversion instructions where it has them. floatsToHalves gives
// floatToHalf's bits. halvesToFloats gives halfToFloat's, except that the F16C form sets the
// quiet bit of a signalling NaN (sign and payload kept), as any arithmetic on it would; both
// narrow back to the same half.
void halvesToFloats(const std::uint16_t* in, float* out, std::size_t count);
void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count);

// The forms of the row kernels (base/cpu.h), the scalar one first.
struct HalfRowKernels {
  void (*widen)(const std::uint16_t* in, float* out, std::size_t count) = nullptr;
  void (*narrow)(const float* in, std::uint16_t* out, std::size_t count) = nullptr;
};
std::span<const KernelVariant<HalfRowKernels>> halfRowVariants();

}  // namespace vantera
