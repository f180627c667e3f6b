// IEEE 754 half-precision conversions: exact scalar references and fast row kernels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantera {

// Exact widening of a half (bit pattern) to single precision.
float halfToFloat(std::uint16_t half);
// Single to half, rounding to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t floatToHalf(float value);

// Row kernels with the same results as the scalar functions; they use the processor's
// conversion instructions where it has them.
void halvesToFloats(const std::uint16_t* in, float* out, std::size_t count);
void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count);

// Whether the processor has the AVX and F16C instructions that the fast kernels use.
bool hasF16c();

}  // namespace vantera
