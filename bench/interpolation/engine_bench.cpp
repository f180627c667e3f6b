// The engine's stages on one 1080p pair of a textured picture moved by a few pixels: preparing a
// frame, estimating the motion and making one in-between frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/half.h"
#include "base/work_pool_testonly.h"
#include "engine/engine.h"

namespace vantera {
namespace {

constexpr std::int64_t width = 1920;
constexpr std::int64_t height = 1080;

// Smooth stripes and rings that the flow can follow, offset by `shift` pixels to the right.
std::vector<float> picture(float shift) {
  std::vector<float> pixels(std::size_t(width * height * 4));
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      // Sampling at x - shift moves the content right: the rings centred on x = 900 at shift 0 are
      // centred on 906 at shift 6.
      const float u = float(x) - shift;
      const float v = float(y);
      float* p = &pixels[std::size_t((y * width + x) * 4)];
      // Each colour channel stays between 0.1 and 0.9, as the waves swing by at most 0.4 around
      // 0.5.
      p[0] = 0.5f + 0.4f * std::sin(u * 0.05f) * std::cos(v * 0.031f);
      p[1] = 0.5f + 0.4f * std::sin(std::hypot(u - 900.0f, v - 500.0f) * 0.07f);
      p[2] = 0.5f + 0.4f * std::cos((u + v) * 0.023f);
      p[3] = 1.0f;
    }
  }
  return pixels;
}

// The images only point into a and b, so the vectors must be declared first and outlive them. A
// copied Pair would still point into the original's pixels. The last image field is the row stride
// in floats, here 7680, not in bytes.
struct Pair {
  std::vector<float> a = picture(0.0f);
  std::vector<float> b = picture(6.0f);
  FloatImage imageA{a.data(), width, height, std::size_t(width) * 4};
  FloatImage imageB{b.data(), width, height, std::size_t(width) * 4};
};

// Built on the first call and then shared, so the benchmarks read the same pixels and the views
// stay valid until exit.
const Pair& pair() {
  static const Pair made;
  return made;
}

// The pool follows the benchmark's argument and must be asked for with the same state in setup and
// loop, so one run keeps to one thread count.
const WorkPool& poolOf(const benchmark::State& state) {
  static const WorkPool one(1);
  return state.range(0) == 1 ? one : testPool();
}

void prepare(benchmark::State& state) {
  std::vector<std::uint16_t> halves(pair().a.size());
  floatsToHalves(pair().a.data(), halves.data(), halves.size());
  // Declared outside the loop, so each iteration prepares into the same object instead of a new
  // one.
  PreparedFrame frame;
  for (auto _ : state)
    prepareFrame(poolOf(state), HalfImage{halves.data(), width, height, std::size_t(width) * 4}, frame);
}

void estimate(benchmark::State& state) {
  const PreparedFrame a = prepareFrame(poolOf(state), pair().imageA);
  const PreparedFrame b = prepareFrame(poolOf(state), pair().imageB);
  // Both frames are prepared above, so only the motion estimate is timed.
  for (auto _ : state) benchmark::DoNotOptimize(estimateMotion(poolOf(state), a, b));
}

void phase(benchmark::State& state) {
  const PreparedFrame a = prepareFrame(poolOf(state), pair().imageA);
  const PreparedFrame b = prepareFrame(poolOf(state), pair().imageB);
  const MotionEstimate motion = estimateMotion(poolOf(state), a, b);
  // Only the step from a finished estimate to the motion at phase 0.5, midway between the frames,
  // is timed.
  for (auto _ : state) benchmark::DoNotOptimize(phaseMotion(poolOf(state), motion, a, 0.5f));
}

void synthesize(benchmark::State& state) {
  const PreparedFrame a = prepareFrame(poolOf(state), pair().imageA);
  const PreparedFrame b = prepareFrame(poolOf(state), pair().imageB);
  const MotionEstimate motion = estimateMotion(poolOf(state), a, b);
  // Everything up to the halfway motion is done once here, leaving synthesis alone in the loop.
  const PhaseMotion through = phaseMotion(poolOf(state), motion, a, 0.5f);
  // Into half floats, as the tool makes its frames.
  std::vector<std::uint16_t> out(std::size_t(width * height * 4));
  for (auto _ : state) {
    synthesizeRows(poolOf(state), through, a, b, 0,
                   MutableHalfImage{out.data(), width, height, std::size_t(width) * 4});
  }
}

// Argument 1: one thread; 0: every core.
BENCHMARK(prepare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is reported because the work can run on pool threads, which the calling thread's CPU
// time would miss.
BENCHMARK(estimate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(phase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(synthesize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantera
