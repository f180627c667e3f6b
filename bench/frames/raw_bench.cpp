// raw of a 1080p working buffer against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

#include "base/half.h"
#include "base/work_pool_testonly.h"
#include "frames/buffer.h"
#include "frames/rgba16.h"

namespace vantera {
namespace {

constexpr std::int64_t width = 1920;
constexpr std::int64_t height = 1080;

// The buffer is filled once per benchmark, before the timed loop, so making the test picture costs
// the figures nothing.
PixelBufferRef filledBuffer() {
  auto made = buffer(pixelFormatRgbaHalf, width, height);
  PixelBufferRef target = std::move(made.value());
  for (std::int64_t y = 0; y < height; ++y) {
    // Rows are found through bytesPerRow rather than width * 8, so the fill stays right when rows
    // carry padding.
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*target) + std::size_t(y) * target->bytesPerRow);
    // Values run from 0 to 1.199, so some lie above 1: in row 0, i = 171 gives 1.197 and i = 172
    // wraps to 0.004.
    for (std::int64_t i = 0; i < width * 4; ++i) row[i] = floatToHalf(float((i * 7 + y) % 1200) / 1000.0f);
  }
  return target;
}

void rawOf1080p(benchmark::State& state) {
  auto source = filledBuffer();
  for (auto _ : state) {
    // The result lives for one pass only, so its release is timed along with the conversion.
    auto frame = raw(*source, testPool());
    benchmark::DoNotOptimize(frame.value().data.get());
  }
  // Four 16-bit channels make 8 bytes a pixel, or 16,588,800 bytes per iteration.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * width * height * 8);
}

void memcpyOf1080p(benchmark::State& state) {
  auto source = filledBuffer();
  const std::size_t bytes = std::size_t(width * height * 8);
  for (auto _ : state) {
    // A fresh destination per frame, as raw makes one.
    ByteString frame = allocateBytes(bytes);
    std::memcpy(frame.data.get(), baseAddress(*source), bytes);
    benchmark::DoNotOptimize(frame.data.get());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * width * height * 8);
}

BENCHMARK(rawOf1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memcpyOf1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantera
