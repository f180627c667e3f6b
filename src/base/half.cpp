/*
 * Converts between half and single precision by taking the bit patterns apart, and does the same
 * for whole rows. The two scalar functions handle each class of number in turn: infinities and
 * NaNs, normals, subnormals and zeros. The row functions pick a variant from the table through
 * chooseKernel on each call; the F16C variant converts eight values at a time and leaves the rest
 * of the row to the scalar functions.
 */
#include "base/half.h"

#include <immintrin.h>
#include <bit>

namespace vantera {

float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  // The exponent bias grows from 15 to 127, hence 112: 1.0 is 0x3c00 with exponent 15, which
  // becomes 127.
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal half: normalise into a single-precision normal.
  std::uint32_t shift = 0;
  // Ends because the mantissa is not zero here. 0x0001 takes ten shifts, giving exponent 113 - 10
  // = 103, which is 2^-24.
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    ++shift;
  }
  mantissa &= 0x3ffu;
  return std::bit_cast<float>(sign | ((113 - shift) << 23) | (mantissa << 13));
}

std::uint16_t floatToHalf(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = std::uint16_t((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu;
  const std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent == 0xff) {
    // Setting the quiet bit keeps a NaN whose payload sits only in the 13 dropped bits from
    // turning into infinity.
    return std::uint16_t(sign | 0x7c00u | (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0u));
  }
  const int halfExponent = int(exponent) - 127 + 15;
  if (halfExponent >= 0x1f) return std::uint16_t(sign | 0x7c00u);
  if (halfExponent <= 0) {
    // Such values lie below 2^-25, half the smallest subnormal, so they round to a signed zero.
    if (halfExponent < -10) return sign;
    // Subnormal result: shift the full significand and round to nearest even.
    const std::uint32_t significand = mantissa | 0x800000u;
    // Ranges from 14 to 24. For 2^-24 halfExponent is -9 and the shift 23, which leaves a result
    // of 1.
    const auto shift = std::uint32_t(14 - halfExponent);
    std::uint32_t result = significand >> shift;
    const std::uint32_t remainder = significand & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // A carry out of 0x3ff gives 0x400, the bit pattern of the smallest normal half, so it needs
    // no case of its own.
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0)) ++result;
    return std::uint16_t(sign | result);
  }
  std::uint32_t result = (std::uint32_t(halfExponent) << 10) | (mantissa >> 13);
  const std::uint32_t remainder = mantissa & 0x1fffu;
  // A carry out of the mantissa rolls into the exponent, up to infinity, as it should.
  if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u) != 0)) ++result;
  return std::uint16_t(sign | result);
}

namespace {

void halvesToFloatsScalar(const std::uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

void floatsToHalvesScalar(const float* in, std::uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

__attribute__((target("avx,f16c"))) void halvesToFloatsF16c(const std::uint16_t* in, float* out,
                                                            std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  for (; i < count; ++i) out[i] = halfToFloat(in[i]);
}

__attribute__((target("avx,f16c"))) void floatsToHalvesF16c(const float* in, std::uint16_t* out,
                                                            std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // The rounding mode is fixed in the instruction, so the thread's current mode cannot make
    // these results differ from floatToHalf.
    const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves);
  }
  for (; i < count; ++i) out[i] = floatToHalf(in[i]);
}

constexpr KernelVariant<HalfRowKernels> halfRowKernels[] = {
    {InstructionSet::baseline, "scalar", {halvesToFloatsScalar, floatsToHalvesScalar}},
    {InstructionSet::avxF16c, "f16c", {halvesToFloatsF16c, floatsToHalvesF16c}},
};

}  // namespace

std::span<const KernelVariant<HalfRowKernels>> halfRowVariants() { return halfRowKernels; }

void halvesToFloats(const std::uint16_t* in, float* out, std::size_t count) {
  chooseKernel(halfRowVariants()).widen(in, out, count);
}

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count) {
  chooseKernel(halfRowVariants()).narrow(in, out, count);
}

}  // namespace vantera
