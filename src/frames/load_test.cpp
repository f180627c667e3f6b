/*
 * Runs load on real image files and compares the rendered half-float pixels with values worked out
 * separately through the sRGB helpers. The fixture supplies a temporary directory, the image
 * reader and the render context. The placement cases vary image size against frame size, and the
 * other tests cover colour values outside 0 to 1 and paths that cannot be decoded.
 */
#include "frames/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/half.h"
#include "base/srgb.h"
#include "base/work_pool_testonly.h"
#include "frames/buffer.h"
#include "platform/image_files/image_writer_testonly.h"

namespace vantera {
namespace {

namespace fs = std::filesystem;

class LoadTest : public testing::Test {
 protected:
  // mkdtemp overwrites the X characters in the string it is given, so the pattern has to be a
  // mutable local. A fresh directory for each test lets them reuse file names.
  LoadTest() {
    std::string pattern = (fs::temp_directory_path() / "vantera-load-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~LoadTest() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  std::unique_ptr<RenderContext> context_ = makeRenderContext(testPool());
  std::unique_ptr<ImageFiles> images_ = makeImageFiles(testPool());

 private:
  fs::path dir_;
};

// 8-bit R G B A of image pixel (x, y), y counted from the top row.
std::vector<std::uint8_t> codes(int x, int y) {
  // The codes fit a byte only up to x = 6 and y = 4 (250 and 245); the largest image here, 5 by 4,
  // reaches 170 and 185. Red follows the column and green the row, so a shifted or flipped image
  // shows.
  return {std::uint8_t(10 + 40 * x), std::uint8_t(5 + 60 * y), 128, std::uint8_t(200 + x)};
}

void writePattern(const std::string& path, int width, int height) {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto pixel = codes(x, y);
      pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    }
  }
  OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::UINT8);
  // Marks the colour as not multiplied by alpha; the pattern's alpha is below 255, so treating it
  // as multiplied would change the colour codes.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::UINT8, pixels.data()));
}

std::array<float, 4> pixelAt(const PixelBuffer& buffer, std::int64_t x, std::int64_t row) {
  // The row offset is in bytes and uses the buffer's stride, since rows may be padded; it is
  // applied before the cast to halves.
  const auto* halves =
      reinterpret_cast<const std::uint16_t*>(baseAddress(buffer) + std::size_t(row) * buffer.bytesPerRow);
  return {halfToFloat(halves[4 * x]), halfToFloat(halves[4 * x + 1]), halfToFloat(halves[4 * x + 2]),
          halfToFloat(halves[4 * x + 3])};
}

struct PlacementCase {
  const char* name;
  int imageWidth;
  int imageHeight;
  int frameWidth;
  int frameHeight;
};

class PlacementTest : public LoadTest, public testing::WithParamInterface<PlacementCase> {};

// The frame shows the image's bottom-left region, one image pixel per buffer pixel; where the
// image does not reach, the frame is transparent black.
TEST_P(PlacementTest, RendersTheBottomLeftRegionUnscaledInLinearLight) {
  const PlacementCase& c = GetParam();
  const auto path = file("image.png");
  writePattern(path, c.imageWidth, c.imageHeight);
  auto target = buffer(pixelFormatRgbaHalf, c.frameWidth, c.frameHeight);
  ASSERT_TRUE(target.ok());
  ASSERT_EQ(load(*images_, path, *target.value(), *context_, c.frameWidth, c.frameHeight), std::nullopt);

  const auto& linear = srgbSampleToLinearTable();
  for (int row = 0; row < c.frameHeight; ++row) {
    // Bottom edges line up: a 4-row image in a 2-row frame starts at y = 2, while a 1-row image in
    // a 3-row frame gives -2, -1, 0, so only the last row shows it.
    const int y = c.imageHeight - c.frameHeight + row;
    for (int x = 0; x < c.frameWidth; ++x) {
      std::array<float, 4> expected = {0, 0, 0, 0};
      if (y >= 0 && x < c.imageWidth) {
        const auto code = codes(x, y);
        // Times 257 widens 8 bits to 16 (255 becomes 65535) for the table index. The trip through
        // half gives the expected value the buffer's precision, which allows exact comparison.
        for (int k = 0; k < 3; ++k)
          expected[k] = halfToFloat(floatToHalf(linear[std::size_t(code[k]) * 257]));
        expected[3] = halfToFloat(floatToHalf(float(code[3] * 257) / 65535.0f));
      }
      EXPECT_EQ(pixelAt(*target.value(), x, row), expected) << "column " << x << " row " << row;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlacementTest,
    testing::Values(PlacementCase{"SameSize", 3, 2, 3, 2}, PlacementCase{"Larger", 5, 4, 3, 2},
                    PlacementCase{"Smaller", 2, 1, 4, 3}, PlacementCase{"WiderButShorter", 5, 1, 3, 2}),
    [](const testing::TestParamInfo<PlacementCase>& tested) { return tested.param.name; });

TEST_F(LoadTest, KeepsFloatValuesBeyondOne) {
  const auto path = file("bright.exr");
  // There is no alpha channel, yet the loaded pixel must come out opaque.
  const std::vector<float> pixels = {2.0f, 0.5f, -0.25f};
  ASSERT_TRUE(writeImageFile(path, OIIO::ImageSpec(1, 1, 3, OIIO::TypeDesc::HALF), OIIO::TypeDesc::FLOAT,
                             pixels.data()));
  auto target = buffer(pixelFormatRgbaHalf, 1, 1);
  ASSERT_TRUE(target.ok());
  ASSERT_EQ(load(*images_, path, *target.value(), *context_, 1, 1), std::nullopt);
  const auto pixel = pixelAt(*target.value(), 0, 0);
  // Near 4.95, the linear value of 2.0, neighbouring halves are 1/256 apart, hence the wider
  // tolerance here.
  EXPECT_NEAR(pixel[0], srgbToLinear(2.0f), 4e-3);
  EXPECT_GT(pixel[0], 1.0f);
  EXPECT_NEAR(pixel[1], srgbToLinear(0.5f), 1e-3);
  EXPECT_LT(pixel[2], 0.0f);
  EXPECT_EQ(pixel[3], 1.0f);
}

TEST_F(LoadTest, NamesThePathAsWrittenWhenTheFileCannotBeDecoded) {
  auto target = buffer(pixelFormatRgbaHalf, 2, 2);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(load(*images_, "does/not/exist.png", *target.value(), *context_, 2, 2),
            Failure(1, "Bild nicht lesbar: does/not/exist.png"));
  EXPECT_EQ(load(*images_, "", *target.value(), *context_, 2, 2), Failure(1, "Bild nicht lesbar: "));
}

}  // namespace
}  // namespace vantera
