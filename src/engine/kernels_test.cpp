// Every form of every kernel that has forms for some processors only (base/cpu.h), run by this
// processor against its reference over sizes and misaligned memory, from random inputs of fixed
// seeds: the row conversions and the bicubic sampler against their scalar references, and the
// stages that are compiled once per instruction set (the patch flow, the synthesis' rows, with
// the preparation and estimate before them) against their baseline form. Where output bytes
// follow, the forms must agree to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/case_name_testonly.h"
#include "base/cpu.h"
#include "base/cpu_testonly.h"
#include "base/half.h"
#include "base/work_pool_testonly.h"
#include "engine/engine.h"
#include "engine/flow.h"
#include "engine/kernels.h"
#include "engine/shared.h"

namespace vantera {
namespace {

std::string setName(InstructionSet set) {
  switch (set) {
    case InstructionSet::baseline:
      return "baseline";
    case InstructionSet::avx:
      return "avx";
    case InstructionSet::avxF16c:
      return "avxF16c";
  }
  return "unknown";
}

// Where the memory a kernel reads or writes starts past an aligned allocation [elements].
constexpr std::size_t misalignments[] = {0, 1, 2, 3, 5, 7};

constexpr std::uint16_t guardHalf = 0x5a5a;
constexpr std::uint32_t guardBits = 0x5a5a5a5au;

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

std::string hex(std::uint32_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", bits);
  return text;
}

// Floats a narrowing must round right: any bit pattern (NaN, infinity, subnormal, huge), exact
// halves, ties halfway between neighbouring halves, and values about the half subnormal range.
float narrowingInput(std::mt19937& random) {
  const auto bits = std::uint32_t(random());
  const auto half = std::uint16_t(bits >> 16);
  switch (bits % 5) {
    case 0:
      return std::bit_cast<float>(std::uint32_t(random()));
    case 1:
      return halfToFloat(half);
    case 2:
      return 0.5f * (halfToFloat(half & 0x7bfeu) + halfToFloat(std::uint16_t((half & 0x7bfeu) + 1)));
    case 3:
      return std::ldexp(float(bits & 0xffffu) / 65536.0f - 0.5f, -int((bits >> 16) % 30));
    default:
      return std::ldexp(float(bits & 0xffffu), int((bits >> 16) % 8));
  }
}

// halfRowVariants against halfToFloat and floatToHalf, value by value, with nothing written
// outside the row. The F16C widening may only set the quiet bit of a NaN.
testing::AssertionResult halfRowsMatch(const KernelVariant<HalfRowKernels>& variant, std::size_t count,
                                       std::mt19937& random) {
  for (const std::size_t in : misalignments) {
    for (const std::size_t out : misalignments) {
      std::vector<std::uint16_t> halves(in + count + 8);
      for (std::uint16_t& h : halves) h = std::uint16_t(random());
      std::vector<float> widened(out + count + 8, std::bit_cast<float>(guardBits));
      variant.kernel.widen(halves.data() + in, widened.data() + out, count);
      std::vector<float> floats(in + count + 8);
      for (float& f : floats) f = narrowingInput(random);
      std::vector<std::uint16_t> narrowed(out + count + 8, guardHalf);
      variant.kernel.narrow(floats.data() + in, narrowed.data() + out, count);
      for (std::size_t i = 0; i < widened.size(); ++i) {
        const bool inside = i >= out && i < out + count;
        const std::uint32_t expected = inside ? bitsOf(halfToFloat(halves[in + i - out])) : guardBits;
        const std::uint32_t actual = bitsOf(widened[i]);
        const bool quietened = inside && std::isnan(widened[i]) && (expected | 0x00400000u) == actual;
        if (actual != expected && !quietened)
          return testing::AssertionFailure()
                 << "widening at " << i << " of " << count << " (offsets " << in << ", " << out
                 << "): " << hex(actual) << " for " << hex(expected);
        const std::uint16_t expectedHalf = inside ? floatToHalf(floats[in + i - out]) : guardHalf;
        if (narrowed[i] != expectedHalf)
          return testing::AssertionFailure()
                 << "narrowing at " << i << " of " << count << " (offsets " << in << ", " << out
                 << "): " << hex(narrowed[i]) << " for " << hex(expectedHalf);
      }
    }
  }
  return testing::AssertionSuccess();
}

// Halves a sampled picture may hold: mostly values in [-1, 2], also large, tiny and subnormal
// ones, infinities and NaNs.
std::uint16_t sampledHalf(std::mt19937& random) {
  const auto bits = std::uint32_t(random());
  if (bits % 16 == 0) return std::uint16_t(bits >> 16);
  return floatToHalf(float(bits >> 8) / 16777216.0f * 3.0f - 1.0f);
}

// Where a sample is taken on a picture of `side` pixels: anywhere in and around it, on pixels,
// far outside and not at all (NaN, infinity).
float samplePlace(std::mt19937& random, std::int64_t side) {
  const auto bits = std::uint32_t(random());
  const float span = float(side + 6);
  switch (bits % 8) {
    case 0:
      return float(int(bits >> 8) % int(side + 2) - 1);
    case 1:
      return bits % 3 == 0 ? std::nanf("") : (bits % 3 == 1 ? INFINITY : -1e9f);
    default:
      return float(bits >> 8) / 16777216.0f * span - 3.0f;
  }
}

bool sameOrBothNan(float expected, float actual) {
  return bitsOf(expected) == bitsOf(actual) || (std::isnan(expected) && std::isnan(actual));
}

// A form of sampleRgbaPair against sampleRgbaReference on pictures whose rows start anywhere
// and lie any number of values apart. Which NaN comes out where two meet is the only freedom:
// the compiler may add them in either order, and every NaN becomes the same output sample.
testing::AssertionResult rgbaPairsMatch(const KernelVariant<RgbaPairSampler>& variant, std::int64_t width,
                                        std::int64_t height, std::mt19937& random) {
  for (const std::size_t padding : {std::size_t(0), std::size_t(1), std::size_t(6)}) {
    for (const std::size_t offset : misalignments) {
      const std::size_t stride = std::size_t(width) * 4 + padding;
      std::vector<std::uint16_t> memoryA(offset + stride * std::size_t(height));
      std::vector<std::uint16_t> memoryB(memoryA.size());
      for (std::uint16_t& h : memoryA) h = sampledHalf(random);
      for (std::uint16_t& h : memoryB) h = sampledHalf(random);
      const HalfImage a{memoryA.data() + offset, width, height, stride};
      const HalfImage b{memoryB.data() + offset, width, height, stride};
      for (int k = 0; k < 64; ++k) {
        const float x[2] = {samplePlace(random, width), samplePlace(random, width)};
        const float y[2] = {samplePlace(random, height), samplePlace(random, height)};
        float expected[8];
        sampleRgbaReference(a, x[0], y[0], expected);
        sampleRgbaReference(b, x[1], y[1], expected + 4);
        __m128 colourA;
        __m128 colourB;
        variant.kernel.sample(a, b, _mm_setr_ps(x[0], y[0], x[1], y[1]), colourA, colourB);
        float actual[8];
        _mm_storeu_ps(actual, colourA);
        _mm_storeu_ps(actual + 4, colourB);
        for (int c = 0; c < 8; ++c) {
          if (!sameOrBothNan(expected[c], actual[c]))
            return testing::AssertionFailure()
                   << "channel " << c % 4 << " of " << (c < 4 ? "a" : "b") << " at (" << x[c / 4] << ", "
                   << y[c / 4] << "), stride " << stride << ", offset " << offset << ": " << actual[c]
                   << " for " << expected[c];
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

// Smooth random texture: a lattice of random values every `cell` pixels, bilinearly joined, so
// that the flow finds motion in it.
struct Lattice {
  int cell = 5;
  int columns = 0;
  std::vector<float> values;

  Lattice(std::int64_t width, std::int64_t height, std::mt19937& random) {
    columns = int(width) / cell + 8;
    values.resize(std::size_t(columns) * std::size_t(int(height) / cell + 8));
    for (float& v : values) v = float(random() >> 8) / 16777216.0f;
  }
  // At (x, y), both at least -2 cells.
  float at(float x, float y) const {
    const float u = x / float(cell) + 2.0f;
    const float v = y / float(cell) + 2.0f;
    const auto i = std::size_t(u);
    const auto j = std::size_t(v);
    const float fx = u - float(i);
    const float fy = v - float(j);
    const auto value = [&](std::size_t ii, std::size_t jj) { return values[jj * std::size_t(columns) + ii]; };
    const float top = value(i, j) * (1 - fx) + value(i + 1, j) * fx;
    const float bottom = value(i, j + 1) * (1 - fx) + value(i + 1, j + 1) * fx;
    return top * (1 - fy) + bottom * fy;
  }
};

struct Flows {
  std::vector<float> forward;
  std::vector<float> backward;
};

// The patch flow between a texture and the texture moved, the grey rows starting misaligned.
Flows flowsOf(std::int64_t width, std::int64_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  const Lattice lattice(width, height, random);
  constexpr std::size_t offset = 3;
  std::vector<float> a(offset + std::size_t(width * height));
  std::vector<float> b(a.size());
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      const std::size_t at = offset + std::size_t(y * width + x);
      a[at] = 255.0f * lattice.at(float(x), float(y));
      b[at] = 255.0f * lattice.at(float(x) - 2.6f, float(y) + 1.3f);
    }
  }
  const WorkPool& pool = testPool();
  FlowPyramid pyramidA;
  FlowPyramid pyramidB;
  buildFlowPyramid(pool, packedPlane<const float>(a.data() + offset, width, height), pyramidA);
  buildFlowPyramid(pool, packedPlane<const float>(b.data() + offset, width, height), pyramidB);
  Plane<float> forward;
  Plane<float> backward;
  patchFlows(pool, pyramidA, pyramidB, FlowSearch{}, forward, backward);
  return {std::move(forward.elements), std::move(backward.elements)};
}

testing::AssertionResult flowsMatch(InstructionSet set, std::int64_t width, std::int64_t height) {
  const auto seed = std::uint32_t(width * 7919 + height);
  const Flows expected = [&] {
    const KernelLimit limit(InstructionSet::baseline);
    return flowsOf(width, height, seed);
  }();
  const KernelLimit limit(set);
  const Flows actual = flowsOf(width, height, seed);
  if (actual.forward != expected.forward) return testing::AssertionFailure() << "forward flow differs";
  if (actual.backward != expected.backward) return testing::AssertionFailure() << "backward flow differs";
  return testing::AssertionSuccess();
}

// The motion of a pair of frames longer than the motion resolution: a textured ball of 14 pixels
// moving far over a texture that pans, so that the ball's own motion is found on the fine grey
// pictures (on `pool`'s threads); and whether the forward motion at the ball's first place is the
// ball's.
struct FineFlows {
  Flows flows;
  bool ballFound = false;
};

FineFlows fineFlowsOf(std::int64_t width, std::int64_t height, std::uint32_t seed, const WorkPool& pool) {
  std::mt19937 random(seed);
  const Lattice back(width, height, random);
  const Lattice ball(width, height, random);
  constexpr float ballX = 60.0f;
  constexpr float ballY = 30.0f;
  constexpr float moveX = 30.0f;
  constexpr float moveY = 8.0f;
  const auto frame = [&](float t) {
    std::vector<float> pixels(std::size_t(width * height * 4));
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        const float u = float(x) - (ballX + moveX * t);
        const float v = float(y) - (ballY + moveY * t);
        const bool inside = u * u + v * v < 49.0f;
        for (int c = 0; c < 4; ++c) {
          const float value = inside ? 0.1f + 0.8f * ball.at(2.0f * u + 20.0f, 2.0f * v + 20.0f)
                                     : 0.2f + 0.5f * back.at(float(x) - 2.0f * t + float(5 * c), float(y));
          pixels[std::size_t((y * width + x) * 4 + c)] = c == 3 ? 1.0f : value;
        }
      }
    }
    return pixels;
  };
  const std::vector<float> a = frame(0);
  const std::vector<float> b = frame(1);
  const MotionEstimate motion =
      estimateMotion(pool, packedPlane(a.data(), width, height, 4), packedPlane(b.data(), width, height, 4));
  FineFlows made{{motion.forward.elements, motion.backward.elements}, false};
  if (motion.forward.width * 2 > width + 1) return made;
  // The ball's centre in motion pixels, and its move in them.
  const Vec2 there = sampleField(motion.forward, ballX / 2.0f, ballY / 2.0f);
  made.ballFound = squaredLength(there.x - moveX / 2.0f, there.y - moveY / 2.0f) < 1.0f;
  return made;
}

// The reference on one thread: the search's passes share out its patches differently on every core.
testing::AssertionResult fineFlowsMatch(InstructionSet set, std::int64_t width, std::int64_t height) {
  const auto seed = std::uint32_t(width * 31 + height);
  const FineFlows expected = [&] {
    const KernelLimit limit(InstructionSet::baseline);
    const WorkPool one(1);
    return fineFlowsOf(width, height, seed, one);
  }();
  if (!expected.ballFound) return testing::AssertionFailure() << "the ball's motion is not found";
  const KernelLimit limit(set);
  const FineFlows actual = fineFlowsOf(width, height, seed, testPool());
  if (actual.flows.forward != expected.flows.forward)
    return testing::AssertionFailure() << "forward flow differs";
  if (actual.flows.backward != expected.flows.backward)
    return testing::AssertionFailure() << "backward flow differs";
  return testing::AssertionSuccess();
}

// What a pair of frames becomes: both prepared, the motion between them, and the frame at a
// phase as floats and as halves, each written band by band into misaligned, padded memory.
struct Synthesized {
  std::vector<std::uint16_t> encodedA;
  std::vector<float> grey;
  std::vector<float> forward;
  std::vector<std::int32_t> rankA;
  std::vector<float> floats;
  std::vector<std::uint16_t> halves;
  PairKind kind = PairKind::blend;
  std::size_t edges = 0;     // motion pixels at motion edges
  std::size_t farEdges = 0;  // of them, those whose own motion is in doubt
};

Synthesized synthesized(std::int64_t width, std::int64_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  const Lattice lattice(width, height, random);
  constexpr std::size_t offset = 5;
  const std::size_t stride = std::size_t(width) * 4 + 3;
  const auto frame = [&](float dx, float dy) {
    std::vector<std::uint16_t> halves(offset + stride * std::size_t(height));
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        // A block in the middle moves against the rest, so that the frames have motion edges.
        const bool block = std::abs(x - width / 2) < width / 5 && std::abs(y - height / 2) < height / 5;
        const float u = float(x) + (block ? -dx : dx);
        const float v = float(y) + (block ? -dy : dy);
        for (int c = 0; c < 4; ++c) {
          const float value = c == 3 ? 1.0f : lattice.at(u + float(7 * c), v + float(3 * c));
          halves[offset + std::size_t(y) * stride + std::size_t(x * 4 + c)] = floatToHalf(value);
        }
      }
    }
    // A few values a frame from a file may also hold: NaNs quiet and signalling, infinities,
    // the largest half.
    constexpr std::uint16_t unusual[] = {0x7e00, 0x7d01, 0xfe12, 0x7c00, 0xfc00, 0x7bff};
    for (std::size_t k = 0; k < std::size_t(width * height) / 200; ++k) {
      const auto bits = std::uint32_t(random());
      const std::size_t x = (bits >> 8) % std::size_t(width);
      const std::size_t y = (bits >> 20) % std::size_t(height);
      halves[offset + y * stride + 4 * x + bits % 4] = unusual[(bits >> 2) % 6];
    }
    return halves;
  };
  const std::vector<std::uint16_t> memoryA = frame(0, 0);
  const std::vector<std::uint16_t> memoryB = frame(3.4f, -1.7f);
  const WorkPool& pool = testPool();
  PreparedFrame a;
  PreparedFrame b;
  prepareFrame(pool, HalfImage{memoryA.data() + offset, width, height, stride}, a);
  prepareFrame(pool, HalfImage{memoryB.data() + offset, width, height, stride}, b);
  const MotionEstimate motion = estimateMotion(pool, a, b);
  Synthesized made{{a.encoded.elements.begin(), a.encoded.elements.end()},
                   a.grey.elements,
                   motion.forward.elements,
                   motion.rankA.elements,
                   {},
                   {},
                   motion.kind};
  if (motion.kind != PairKind::motion) return made;
  const PhaseMotion through = phaseMotion(pool, motion, a, 0.37f);
  made.edges = std::size_t(std::count_if(through.edges.elements.begin(), through.edges.elements.end(),
                                         [](std::uint8_t e) { return e != 0; }));
  made.farEdges = std::size_t(std::count_if(through.edges.elements.begin(), through.edges.elements.end(),
                                            [](std::uint8_t e) { return (e & farEdge) != 0; }));
  made.floats.assign(offset + stride * std::size_t(height), std::bit_cast<float>(guardBits));
  made.halves.assign(made.floats.size(), guardHalf);
  for (std::int64_t top = 0; top < height; top += 13) {
    const std::int64_t rows = std::min<std::int64_t>(13, height - top);
    const std::size_t at = offset + std::size_t(top) * stride;
    synthesizeRows(pool, through, a, b, top, MutableFloatImage{made.floats.data() + at, width, rows, stride});
    synthesizeRows(pool, through, a, b, top, MutableHalfImage{made.halves.data() + at, width, rows, stride});
  }
  return made;
}

// The same bits, but for which NaN stands where both hold one: every NaN becomes the same
// output sample.
bool alike(const std::vector<float>& expected, const std::vector<float>& actual) {
  return std::equal(expected.begin(), expected.end(), actual.begin(), actual.end(), sameOrBothNan);
}

bool alike(const std::vector<std::uint16_t>& expected, const std::vector<std::uint16_t>& actual) {
  const auto isNan = [](std::uint16_t h) { return (h & 0x7fffu) > 0x7c00u; };
  return std::equal(expected.begin(), expected.end(), actual.begin(), actual.end(),
                    [&](std::uint16_t e, std::uint16_t a) { return e == a || (isNan(e) && isNan(a)); });
}

testing::AssertionResult synthesisMatches(InstructionSet set, std::int64_t width, std::int64_t height) {
  const auto seed = std::uint32_t(width * 104729 + height);
  const Synthesized expected = [&] {
    const KernelLimit limit(InstructionSet::baseline);
    return synthesized(width, height, seed);
  }();
  if (expected.kind != PairKind::motion) return testing::AssertionFailure() << "no motion between the frames";
  if (expected.edges == 0) return testing::AssertionFailure() << "no motion edges";
  if (expected.farEdges == 0) return testing::AssertionFailure() << "no doubtful motion at motion edges";
  const KernelLimit limit(set);
  const Synthesized actual = synthesized(width, height, seed);
  if (!alike(expected.encodedA, actual.encodedA))
    return testing::AssertionFailure() << "prepared colours differ";
  if (!alike(expected.grey, actual.grey)) return testing::AssertionFailure() << "grey pictures differ";
  if (!alike(expected.forward, actual.forward)) return testing::AssertionFailure() << "motion differs";
  if (actual.rankA != expected.rankA) return testing::AssertionFailure() << "ranks differ";
  if (!alike(expected.floats, actual.floats)) return testing::AssertionFailure() << "float frame differs";
  if (!alike(expected.halves, actual.halves)) return testing::AssertionFailure() << "half frame differs";
  return testing::AssertionSuccess();
}

// One case of the sweep: a family, the instruction set its form is chosen for, and a size.
struct SweepCase {
  std::string name;
  std::function<testing::AssertionResult()> check;
  InstructionSet needs = InstructionSet::baseline;
};

void PrintTo(const SweepCase& sweepCase, std::ostream* out) { *out << sweepCase.name; }

std::string sizeName(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  // Every count up to a few vector widths, so that every tail is met, then long rows.
  std::vector<std::size_t> counts;
  for (std::size_t count = 0; count <= 40; ++count) counts.push_back(count);
  for (const std::size_t count : {63u, 64u, 65u, 127u, 1000u, 4099u}) counts.push_back(count);
  for (const KernelVariant<HalfRowKernels>& variant : halfRowVariants()) {
    for (const std::size_t count : counts) {
      cases.push_back({std::string("halfRows_") + variant.name + "_" + std::to_string(count),
                       [&variant, count] {
                         std::mt19937 random(std::uint32_t(count) + 1);
                         return halfRowsMatch(variant, count, random);
                       },
                       variant.needs});
    }
  }
  // From single pixels, where every tap is a clamped one, to pictures where most are inside.
  const std::pair<std::int64_t, std::int64_t> pictures[] = {{1, 1},  {2, 1},   {1, 2},   {2, 2},  {3, 3},
                                                            {4, 4},  {5, 4},   {4, 7},   {7, 9},  {16, 16},
                                                            {17, 5}, {31, 33}, {200, 3}, {3, 120}};
  for (const KernelVariant<RgbaPairSampler>& variant : sampleRgbaPairVariants) {
    for (const auto& [width, height] : pictures) {
      cases.push_back({std::string("rgbaPair_") + variant.name + "_" + sizeName(width, height),
                       [&variant, width, height] {
                         std::mt19937 random(std::uint32_t(width * 131 + height));
                         return rgbaPairsMatch(variant, width, height, random);
                       },
                       variant.needs});
    }
  }
  // From the smallest picture the search takes to several levels of its pyramid.
  const std::pair<std::int64_t, std::int64_t> flowSizes[] = {{8, 8},   {9, 8},   {8, 15},  {16, 16},
                                                             {17, 23}, {40, 31}, {64, 64}, {121, 77}};
  // From the smallest frame that has motion, odd sizes included.
  const std::pair<std::int64_t, std::int64_t> frameSizes[] = {
      {32, 32}, {33, 35}, {47, 32}, {64, 41}, {97, 65}};
  // Frames whose motion is found at half their size, odd sizes included.
  const std::pair<std::int64_t, std::int64_t> fineSizes[] = {{768, 72}, {801, 75}};
  for (const InstructionSet set : allInstructionSets) {
    for (const auto& [width, height] : flowSizes) {
      cases.push_back({"flow_" + setName(set) + "_" + sizeName(width, height),
                       [set, width, height] { return flowsMatch(set, width, height); }, set});
    }
    for (const auto& [width, height] : frameSizes) {
      cases.push_back({"synthesis_" + setName(set) + "_" + sizeName(width, height),
                       [set, width, height] { return synthesisMatches(set, width, height); }, set});
    }
    for (const auto& [width, height] : fineSizes) {
      cases.push_back({"fineMotion_" + setName(set) + "_" + sizeName(width, height),
                       [set, width, height] { return fineFlowsMatch(set, width, height); }, set});
    }
  }
  return cases;
}

class KernelSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(KernelSweep, MatchesTheReference) {
  if (GetParam().needs > processorInstructionSet())
    GTEST_SKIP() << "the processor lacks " << setName(GetParam().needs);
  EXPECT_TRUE(GetParam().check());
}

INSTANTIATE_TEST_SUITE_P(Forms, KernelSweep, testing::ValuesIn(sweepCases()), caseName);

// The dispatch takes the last form the instruction set allows, the baseline one at least.
TEST(KernelDispatch, ChoosesTheLastFormTheSetAllows) {
  constexpr KernelVariant<int> variants[] = {{InstructionSet::baseline, "baseline", 1},
                                             {InstructionSet::avx, "avx", 2},
                                             {InstructionSet::avxF16c, "f16c", 3}};
  constexpr KernelVariant<int> sparse[] = {{InstructionSet::baseline, "baseline", 1},
                                           {InstructionSet::avxF16c, "f16c", 3}};
  EXPECT_EQ(chooseKernel(std::span(variants), InstructionSet::baseline), 1);
  EXPECT_EQ(chooseKernel(std::span(variants), InstructionSet::avx), 2);
  EXPECT_EQ(chooseKernel(std::span(variants), InstructionSet::avxF16c), 3);
  EXPECT_EQ(chooseKernel(std::span(sparse), InstructionSet::avx), 1);
  EXPECT_EQ(chooseKernel(std::span(sparse), InstructionSet::avxF16c), 3);
}

TEST(KernelDispatch, ALimitHoldsTheKernelsBackWhileItLives) {
  const InstructionSet processor = processorInstructionSet();
  EXPECT_EQ(kernelInstructionSet(), processor);
  {
    const KernelLimit limit(InstructionSet::baseline);
    EXPECT_EQ(kernelInstructionSet(), InstructionSet::baseline);
    {
      const KernelLimit looser(InstructionSet::avxF16c);
      EXPECT_EQ(kernelInstructionSet(), processor);
    }
    EXPECT_EQ(kernelInstructionSet(), InstructionSet::baseline);
  }
  EXPECT_EQ(kernelInstructionSet(), processor);
}

}  // namespace
}  // namespace vantera
