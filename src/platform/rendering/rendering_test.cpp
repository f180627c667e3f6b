/*
 * Checks rendering by writing source coordinates into the colours, so an output pixel reveals
 * which source pixel it came from. The render helper draws an image into a new half-float buffer
 * with bounds at the origin, and Rendered reads single channels back as floats. Expected colours
 * go through the same decoding table and half rounding as the renderer's output, which is why most
 * comparisons can be exact.
 */
#include "platform/rendering/rendering.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <vector>

#include "base/half.h"
#include "base/srgb.h"
#include "base/work_pool_testonly.h"

namespace vantera {
namespace {

// A w × h RGBA16 bitmap whose red channel encodes the column and green the row.
std::vector<std::uint16_t> gradientBitmap(std::int64_t w, std::int64_t h) {
  std::vector<std::uint16_t> samples(std::size_t(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint16_t* p = &samples[std::size_t((y * w + x) * 4)];
      // Counting from 1 keeps the first column distinct from transparent black. The product must
      // fit 16 bits, so columns and rows may number at most 65; the widest bitmap here has 37 and
      // reaches 37000.
      p[0] = std::uint16_t(1000 * (x + 1));
      p[1] = std::uint16_t(1000 * (y + 1));
      p[2] = 500;
      p[3] = 65535;
    }
  }
  return samples;
}

struct Rendered {
  PixelBufferRef buffer;
  float at(std::int64_t x, std::int64_t y, int channel) const {
    const std::uint16_t* row = planeOf<const std::uint16_t>(*buffer).row(y);
    return halfToFloat(row[4 * x + channel]);
  }
};

Rendered render(const Image& image, std::int64_t w, std::int64_t h) {
  Rendered out{createPixelBuffer(w, h, pixelFormatRgbaHalf)};
  // An empty status means success. Bounds and target have the same size, so one unit of image
  // space is one output pixel.
  EXPECT_EQ(makeRenderContext(testPool())->render(image, *out.buffer, {0, 0, double(w), double(h)}),
            std::nullopt);
  return out;
}

// The round trip through half applies the rounding that a stored pixel has undergone; the plain
// table value could differ in its low bits.
float linearOf(std::uint16_t sample) { return halfToFloat(floatToHalf(srgbSampleToLinearTable()[sample])); }

Image bitmapImage(const std::vector<std::uint16_t>& samples, std::int64_t w, std::int64_t h) {
  // The image borrows the samples, so the vector must outlive every render of it. A row is w
  // pixels of 8 bytes without padding.
  return imageFromBitmap(reinterpret_cast<const std::byte*>(samples.data()), w, h, std::size_t(w) * 8);
}

TEST(Rendering, UntransformedBitmapDecodesEverySampleExactly) {
  const auto samples = gradientBitmap(37, 5);
  const auto out = render(bitmapImage(samples, 37, 5), 37, 5);
  for (std::int64_t y = 0; y < 5; ++y) {
    for (std::int64_t x = 0; x < 37; ++x) {
      EXPECT_EQ(out.at(x, y, 0), linearOf(std::uint16_t(1000 * (x + 1))));
      EXPECT_EQ(out.at(x, y, 1), linearOf(std::uint16_t(1000 * (y + 1))));
      EXPECT_EQ(out.at(x, y, 3), 1.0f);
    }
  }
}

// Image space has y pointing up: a translation by +2 in y moves the picture towards row 0.
TEST(Rendering, IntegerTranslationMovesPixelsWithoutBlurAndClampsEdges) {
  const auto samples = gradientBitmap(8, 6);
  const Image image = transformed(clampedToExtent(bitmapImage(samples, 8, 6)), makeTranslation(3, 2));
  const auto out = render(image, 8, 6);
  for (std::int64_t y = 0; y < 6; ++y) {
    for (std::int64_t x = 0; x < 8; ++x) {
      // Output (1, 4) would read source (-2, 6), which clamping turns into (0, 5): red encodes
      // 1000 and green 6000.
      const std::int64_t sx = std::max<std::int64_t>(x - 3, 0);
      const std::int64_t sy = std::min<std::int64_t>(y + 2, 5);
      EXPECT_EQ(out.at(x, y, 0), linearOf(std::uint16_t(1000 * (sx + 1)))) << x << "," << y;
      EXPECT_EQ(out.at(x, y, 1), linearOf(std::uint16_t(1000 * (sy + 1)))) << x << "," << y;
    }
  }
}

// Whole-pixel moves take a table-only path; it must give the resampling path's bytes, which a
// zoom of exactly 1 about a centre off the pixel grid still takes.
TEST(Rendering, WholePixelMovesMatchTheResamplingPath) {
  const auto samples = gradientBitmap(13, 9);
  for (const bool clamp : {false, true}) {
    // No move, a move that leaves part of the image in view, and one of -20 that pushes the 13
    // columns wholly out of view. In the last case a clamped image shows only its edge column and
    // an unclamped one nothing.
    for (const auto& [dx, dy] : {std::pair{0, 0}, {3, -2}, {-20, 4}}) {
      Image image = bitmapImage(samples, 13, 9);
      if (clamp) image = clampedToExtent(image);
      const auto fast = render(transformed(image, makeTranslation(dx, dy)), 13, 9);
      // The offsets 0.3 and 0.7 cancel again below except for rounding. Such a residue does no
      // harm: a tap fraction of about 1e-16 adds nothing visible, and one just below 1 becomes
      // 1.0f.
      Affine viaZoom = scaled(makeTranslation(0.3 + dx, 0.7 + dy), 1, 1);
      viaZoom = translated(viaZoom, -0.3, -0.7);
      viaZoom.a = std::nextafter(1.0, 2.0);  // off the whole-pixel path, same samples
      const auto reference = render(transformed(image, viaZoom), 13, 9);
      for (std::int64_t y = 0; y < 9; ++y) {
        for (std::int64_t x = 0; x < 13; ++x) {
          for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(fast.at(x, y, c), reference.at(x, y, c))
                << x << "," << y << "," << c << " clamp " << clamp;
          }
        }
      }
    }
  }
}

TEST(Rendering, ZoomAboutTheCentreKeepsTheCentrePixel) {
  const auto samples = gradientBitmap(9, 7);
  // The centre of 9 x 7 is (4.5, 3.5), which is also the centre of pixel (4, 3), so that pixel
  // maps onto itself.
  Affine zoom = scaled(makeTranslation(4.5, 3.5), 2, 2);
  zoom = translated(zoom, -4.5, -3.5);
  const auto out = render(transformed(clampedToExtent(bitmapImage(samples, 9, 7)), zoom), 9, 7);
  EXPECT_EQ(out.at(4, 3, 0), linearOf(5000));
  EXPECT_EQ(out.at(4, 3, 1), linearOf(4000));
  // Half a source pixel from the centre: an even mix of two neighbours.
  EXPECT_NEAR(out.at(5, 3, 0), (linearOf(5000) + linearOf(6000)) / 2, 2e-3);
}

TEST(Rendering, UnclampedSmallerImageSitsBottomLeftOnTransparentBlack) {
  const auto samples = gradientBitmap(3, 2);
  const auto out = render(bitmapImage(samples, 3, 2), 5, 4);
  for (std::int64_t y = 0; y < 4; ++y) {
    for (std::int64_t x = 0; x < 5; ++x) {
      // Image space starts at the bottom, so the two source rows land on output rows 2 and 3; row
      // 3 shows source row 1, encoded as 2000.
      const bool inside = x < 3 && y >= 2;
      EXPECT_EQ(out.at(x, y, 3), inside ? 1.0f : 0.0f) << x << "," << y;
      if (inside) {
        EXPECT_EQ(out.at(x, y, 1), linearOf(std::uint16_t(1000 * (y - 2 + 1))));
      }
    }
  }
}

TEST(Rendering, CropLeavesTransparentOutside) {
  const auto samples = gradientBitmap(4, 4);
  // The crop spans x from 1 up to but not including 3. Pixel centres decide: 1.5 and 2.5 are
  // inside, 0.5 and 3.5 outside.
  const auto out = render(cropped(bitmapImage(samples, 4, 4), {1, 0, 2, 4}), 4, 4);
  EXPECT_EQ(out.at(0, 0, 3), 0.0f);
  EXPECT_EQ(out.at(1, 0, 3), 1.0f);
  EXPECT_EQ(out.at(3, 3, 3), 0.0f);
}

TEST(Rendering, NonFiniteAndHugeTransformsSampleTheClampedEdge) {
  const auto samples = gradientBitmap(4, 3);
  // Such shifts give coordinates that cannot be converted to an integer index. They must be
  // bounded first, so that the render reads an edge pixel and yields a finite colour.
  for (const double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    const auto out = render(
        transformed(clampedToExtent(bitmapImage(samples, 4, 3)), makeTranslation(value, -value)), 4, 3);
    for (std::int64_t x = 0; x < 4; ++x) EXPECT_TRUE(std::isfinite(out.at(x, 0, 0)));
  }
}

TEST(Rendering, HalfBufferSourceIsTakenAsLinear) {
  auto source = createPixelBuffer(2, 1, pixelFormatRgbaHalf);
  auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*source));
  // These values are exact in half precision, so equality holds. -0.5 and 2.0 would change if the
  // source were limited to 0 to 1, and 0.25 if it were decoded as sRGB.
  const float values[8] = {-0.5f, 0.25f, 2.0f, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f};
  floatsToHalves(values, row, 8);
  const auto out = render(imageFromBuffer(*source), 2, 1);
  // Index i splits into pixel and channel: i = 5 is channel 1 of pixel 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.at(i / 4, 0, i % 4), values[i]);
}

TEST(Render, RefusesATargetThatIsNotHalfFloat) {
  const std::uint16_t sample[4] = {0, 0, 0, 65535};
  // The image itself is valid, which leaves the target's format as the reason for refusal.
  const Image image = imageFromBitmap(reinterpret_cast<const std::byte*>(sample), 1, 1, 8);
  auto bgra = createPixelBuffer(1, 1, pixelFormatBgra);
  EXPECT_EQ(makeRenderContext(testPool())->render(image, *bgra, {0, 0, 1, 1}),
            Failure(1, "Bildpuffer nicht lesbar"));
}

}  // namespace
}  // namespace vantera
