// Image files through the built tool: the decoder travels inside the binary, no variable of the
// environment changes what it does, and non-finite samples change nothing but themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/image_files/claim_bytes_testonly.h"
#include "support/tool_testonly.h"

namespace vantera {
namespace {

namespace fs = std::filesystem;

std::string order(const std::string& a, const std::string& b, const std::string& out) {
  return R"({"width": 64, "height": 48, "jobs": [{"a": ")" + a + R"(", "b": ")" + b +
         R"(", "phases": [0.5], "out": ")" + out + R"("}]})";
}

float gradient(std::int32_t x, std::int32_t y, int k) {
  return k == 3 ? 1.0f : float(x + y + 10 * k) / 150.0f;
}

// Still images of every kind the tool reads that the test can make without a library: an EXR
// and a GIF written here, PNG and JPEG by ffmpeg when it is installed.
std::vector<std::string> makeImages(const std::string& dir) {
  std::vector<std::string> names = {"a.exr", "a.gif"};
  writeFile(dir + "/a.exr", textOf(exrOf(64, 48, gradient)));
  writeFile(dir + "/a.gif", textOf(gifClaiming(64, 48)));
  if (runShell("command -v ffmpeg >/dev/null 2>&1") == 0) {
    for (const char* name : {"a.png", "a.jpg", "a.bmp", "a.tif", "a.webp"}) {
      if (runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -y " + dir + "/" + name) ==
          0) {
        names.emplace_back(name);
      }
    }
  }
  return names;
}

// A copy of the binary alone in a folder of its own decodes every image the built one does.
TEST(ImagesEndToEnd, DecodeWithTheBinaryAloneInAnotherFolder) {
  const std::string dir = makeTempDirectory();
  const std::string alone = dir + "/elsewhere";
  fs::create_directory(alone);
  fs::copy_file(VANTERA_TOOL, alone + "/vantera-interp");
  const auto names = makeImages(dir);
  for (const auto& name : names) {
    writeFile(dir + "/order.json", order(dir + "/" + name, dir + "/" + name, dir + "/out.raw"));
    ToolOptions options;
    options.tool = alone + "/vantera-interp";
    const ToolRun run = runToolWith({dir + "/order.json"}, options);
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.out, "done 0\n") << name;
    EXPECT_EQ(fs::file_size(dir + "/out.raw"), std::uintmax_t(64 * 48 * 8)) << name;
  }
}

// Variables that the libraries inside the tool read (plugin folders, diagnostics, CPU features,
// memory limits) change nothing: no plugin offered through them is loaded, nothing is printed.
TEST(ImagesEndToEnd, TakeNoSettingFromTheEnvironment) {
  const std::string dir = makeTempDirectory();
  const std::string plugins = dir + "/plugins";
  fs::create_directory(plugins);
  for (const char* name : {"png.imageio.so", "jpeg.imageio.so", "openexr.imageio.so", "libheif-marker.so",
                           "opencv_core_parallel_tbb.so", "libopencv_core_parallel_tbb.so"}) {
    fs::copy_file(VANTERA_MARKER_PLUGIN, plugins + "/" + name);
  }
  ToolOptions options;
  options.environment = {"OIIO_LIBRARY_PATH=" + plugins,
                         "LIBHEIF_PLUGIN_PATH=" + plugins,
                         "OPENCV_CORE_PLUGIN_PATH=" + plugins,
                         "OPENCV_PARALLEL_BACKEND=tbb",
                         "OPENCV_CPU_DISABLE=AVX2,NOSUCHFEATURE",
                         "OPENCV_LOG_LEVEL=VERBOSE",
                         "TBB_VERSION=1",
                         "JPEGMEM=1"};
  const ToolRun probe = runToolWith({"--check"}, options);
  EXPECT_TRUE(probe.out == "ok\n" || probe.out == "nicht unterstützt\n") << probe.out;
  EXPECT_EQ(probe.err, "");

  for (const auto& name : makeImages(dir)) {
    writeFile(dir + "/order.json", order(dir + "/" + name, dir + "/" + name, dir + "/out.raw"));
    const ToolRun run = runToolWith({dir + "/order.json"}, options);
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, "done 0\n") << name;
    EXPECT_EQ(run.err, "") << name;
  }

  writeFile(dir + "/plan.json", R"({"width": 4, "height": 2, "zoom": 1, "frames": [
      {"src": 0, "phase": 0, "tx": 0, "ty": 0}, {"src": 0, "phase": 0.5, "tx": 0, "ty": 0}]})");
  options.input = std::string(2 * 4 * 2 * 8, char(0x40));
  const ToolRun retime = runToolWith({"--retime", dir + "/plan.json"}, options);
  EXPECT_EQ(retime.status, 0);
  EXPECT_EQ(retime.err, "f 1\nf 2\n");
}

// NaN and infinite samples in an image become finite as it loads: the in-between frames are
// those of the same image with the loaded values in their place, no pixel turns transparent and
// no value spreads beyond the pixels that held them.
TEST(ImagesEndToEnd, KeepNonFiniteSamplesFromSpreading) {
  const std::string dir = makeTempDirectory();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float largest = 1.055f * std::pow(65504.0f, 1.0f / 2.4f) - 0.055f;
  auto inBox = [](std::int32_t x, std::int32_t y) { return x >= 20 && x < 40 && y >= 15 && y < 25; };
  auto hostile = [&](std::int32_t x, std::int32_t y, int k) {
    if (inBox(x, y) && k < 3) return x < 30 ? nan : inf;
    return gradient(x, y, k);
  };
  auto loaded = [&](std::int32_t x, std::int32_t y, int k) {
    if (inBox(x, y) && k < 3) return x < 30 ? 0.0f : largest;
    return gradient(x, y, k);
  };
  writeFile(dir + "/hostile.exr", textOf(exrOf(64, 48, hostile)));
  writeFile(dir + "/loaded.exr", textOf(exrOf(64, 48, loaded)));
  writeFile(
      dir + "/other.exr",
      textOf(exrOf(64, 48, [](std::int32_t x, std::int32_t y, int k) { return gradient(x + 3, y + 1, k); })));
  writeFile(dir + "/hostile.json", order(dir + "/hostile.exr", dir + "/other.exr", dir + "/hostile.raw"));
  writeFile(dir + "/loaded.json", order(dir + "/loaded.exr", dir + "/other.exr", dir + "/loaded.raw"));
  ASSERT_EQ(runTool({dir + "/hostile.json"}).status, 0);
  ASSERT_EQ(runTool({dir + "/loaded.json"}).status, 0);
  const std::string frame = readFile(dir + "/hostile.raw");
  ASSERT_EQ(frame.size(), std::size_t(64 * 48 * 8));
  EXPECT_TRUE(frame == readFile(dir + "/loaded.raw"));
  int transparent = 0;
  for (std::size_t at = 6; at < frame.size(); at += 8) {
    std::uint16_t alpha = 0;
    std::memcpy(&alpha, frame.data() + at, 2);
    transparent += alpha != 65535 ? 1 : 0;
  }
  EXPECT_EQ(transparent, 0);
}

}  // namespace
}  // namespace vantera
