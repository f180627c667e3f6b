// Loading a 1080p image file into a working buffer (decode, widen to RGBA, render to linear half
// floats), and decoding it into an image alone, against OpenImageIO decoding the same file in
// its native layout (the peer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/work_pool_testonly.h"
#include "frames/buffer.h"
#include "frames/load.h"
#include "platform/image_files/image_files.h"
#include "platform/image_files/image_writer_testonly.h"

namespace vantera {
namespace {

namespace fs = std::filesystem;

constexpr int width = 1920;
constexpr int height = 1080;

// Owns a temporary folder holding one synthetic picture in four encodings; the folder lives
// exactly as long as the object.
struct Files {
  fs::path dir;
  Files() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a mutable
    // string.
    std::string pattern = (fs::temp_directory_path() / "vantera-load-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // Smooth gradients with fine detail, roughly what a frame of video compresses like.
    std::vector<float> pixels(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float* p = &pixels[(std::size_t(y) * width + std::size_t(x)) * 3];
        p[0] = float(x) / width;
        // Detail grows downwards: the top row is constant at 0.5, while the last row runs through
        // about 33 periods. The largest x * y is 2,070,601, well within int.
        p[1] = 0.5f + 0.5f * std::sin(float(x * y) * 1e-4f);
        // Blocks of 7 x 5 pixels step through 64 levels from 0 to 1, then wrap: in the top row, x
        // = 447 gives 1 and x = 448 gives 0.
        p[2] = float((x / 7 + y / 5) % 64) / 63.0f;
      }
    }
    write("frame8.png", OIIO::TypeDesc::UINT8, pixels);
    write("frame16.png", OIIO::TypeDesc::UINT16, pixels);
    write("frame.jpg", OIIO::TypeDesc::UINT8, pixels);
    write("frame.exr", OIIO::TypeDesc::HALF, pixels);
  }
  ~Files() { fs::remove_all(dir); }
  void write(const char* name, OIIO::TypeDesc format, const std::vector<float>& pixels) const {
    writeImageFile((dir / name).string(), OIIO::ImageSpec(width, height, 3, format), OIIO::TypeDesc::FLOAT,
                   pixels.data());
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// The files are written on the first call and removed at program exit. Each benchmark calls this
// before its timing loop, so writing them is not measured.
const Files& files() {
  static const Files made;
  return made;
}

// Indexed by the benchmark argument; the DenseRange(0, 3) registrations below must follow any
// change in length.
const char* const names[] = {"frame8.png", "frame16.png", "frame.jpg", "frame.exr"};

void loadIntoWorkingBuffer(benchmark::State& state) {
  const std::string path = files().path(names[state.range(0)]);
  state.SetLabel(names[state.range(0)]);
  const auto context = makeRenderContext(testPool());
  const auto images = makeImageFiles(testPool());
  // Allocated once outside the loop, so the timing covers loading into an existing buffer.
  auto target = buffer(pixelFormatRgbaHalf, width, height);
  for (auto _ : state) {
    if (load(*images, path, *target.value(), *context, width, height)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(baseAddress(*target.value()));
  }
}

void decodeIntoImage(benchmark::State& state) {
  const std::string path = files().path(names[state.range(0)]);
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) {
    const auto image = imageFromFile(path, testPool());
    if (!image) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(image->pixels.data);
  }
}

void decodeAloneWithOpenImageIO(benchmark::State& state) {
  const std::string path = files().path(names[state.range(0)]);
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) {
    // Opening belongs inside the loop: the other two benchmarks also start from a path each time,
    // so header parsing counts for all.
    auto input = OIIO::ImageInput::open(path);
    const OIIO::ImageSpec& spec = input->spec();
    // Passing true sizes the buffer for the file's own sample type, and TypeUnknown below asks for
    // no conversion. The 8-bit picture takes 6,220,800 bytes, the 16-bit one twice that.
    std::vector<std::byte> pixels(spec.image_bytes(true));
    input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeUnknown, pixels.data());
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Wall-clock time is used because the main thread's CPU time would miss work done on pool threads.
BENCHMARK(loadIntoWorkingBuffer)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeIntoImage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeAloneWithOpenImageIO)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantera
