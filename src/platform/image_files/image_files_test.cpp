/*
 * Checks that imageFromFile turns still-image files of many formats into RGBA samples, and that it
 * refuses broken, oversized or misnamed input. A typical test builds a file inside a TempDir,
 * through writeImageFile, through libpng or from hand-laid bytes. It then decodes the file on
 * testPool() and compares samples through decodedSample. Most of the checks are tables of cases
 * run by one parameterised test body, so a new case is usually one more table row. Two tests touch
 * process-wide state: the budget test lowers the address-space limit, in a forked child, and the
 * last test redirects standard error and must restore it. The layout-bounds cases need no file and
 * call layoutWithinBounds directly.
 */
#include "platform/image_files/image_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/half.h"
#include "base/srgb.h"
#include "base/work_pool_testonly.h"
#include "platform/image_files/claim_bytes_testonly.h"
#include "platform/image_files/image_writer_testonly.h"
#include "platform/image_files/tiff_bytes_testonly.h"

#if defined(__SANITIZE_ADDRESS__)
// The HEVC encoder that writes the HEIC case keeps a block; the slow unwinder lets the
// suppression see its frame.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265_encoder_open\n"; }
// The second option, print_suppressions=0, stops LeakSanitizer from listing the suppressions it
// matched when the process ends.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
#endif

namespace vantera {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object. Pass it by reference: a copy would share
// the path, and its destructor would remove the directory while the original still uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place with a unique suffix, so it needs a writable
    // buffer rather than a literal. It returns that same buffer, which path_ copies before
    // `pattern` goes away.
    std::string pattern = (fs::temp_directory_path() / "vantera-images-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Runs on early returns too, so a failed ASSERT leaves nothing behind. A process that ends
  // through _exit skips it, which the budget test relies on.
  ~TempDir() { fs::remove_all(path_); }
  // Joins the names only. Nothing is created, so the result may also stand for a file that must
  // not exist.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes have been handed to the
  // system before the function returns and a decoder may open the file at once. Write errors are
  // not reported.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators take raw bytes without skipping white space. A file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decoded sample of pixel `index`, channel `k`, on the scale 0 … 1 for integer samples.
float decodedSample(const Image& image, std::int64_t index, int k) {
  // `index` counts pixels row by row over the decoded width, not the width of the file. In a kept
  // part 5 pixels wide, index 13 is row 2, column 3. Going through row() leaves room for padding
  // between rows, and both sample types hold four channels per pixel, so channel k sits at 4 * x +
  // k.
  const ImagePixels& p = image.pixels;
  const std::byte* row = p.row(index / p.width);
  const std::int64_t x = index % p.width;
  if (p.sampleType == SampleType::float32) return reinterpret_cast<const float*>(row)[4 * x + k];
  // This is the same division as in w(), so a stored 16-bit code and its expected value come out
  // as the same float and can be compared with EXPECT_EQ.
  return float(reinterpret_cast<const std::uint16_t*>(row)[4 * x + k]) / 65535.0f;
}

// Names the cases of a parameterised suite by their `name` field. GoogleTest needs such names to
// be unique within a suite and made of letters, digits and underscores.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

// Half a step of the 16-bit scale. Neighbouring codes lie 1/65535 apart, so a sample that is off
// by a single code already fails, while float rounding passes.
constexpr float exact = 0.5f / 65535.0f;

// One file to write and what must come back. `file` carries the extension that selects the written
// format, and `channels` and `format` describe the stored samples rather than the decoded ones,
// which are four channels of `decodedType`.
struct DecodeCase {
  const char* name;
  const char* file;
  int width;
  int height;
  int channels;
  OIIO::TypeDesc format;
  // One value per channel of every pixel, or of one pixel repeated over the whole image.
  std::vector<float> written;
  // R G B A of every pixel, or of one pixel when all are the same.
  std::vector<float> expected;
  SampleType decodedType;
  // The largest absolute difference allowed per sample, on the 0 … 1 scale. Zero demands equality.
  float tolerance;
  // Null leaves the compression attribute unset, and with it the writer's own choice.
  const char* compression = nullptr;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesStoredSamplesAsSrgbRgba) {
  const DecodeCase& c = GetParam();
  const TempDir dir;
  const std::int64_t count = std::int64_t(c.width) * c.height;
  std::vector<float> written = c.written;
  // A list holding just one pixel is repeated over the image. The copies are taken from c.written,
  // because inserting a vector's own range into itself would read through iterators that the
  // insertion invalidates. For a 1 × 1 image the loop has nothing to add.
  if (written.size() == std::size_t(c.channels)) {
    for (std::int64_t i = 1; i < count; ++i)
      written.insert(written.end(), c.written.begin(), c.written.end());
  }
  // Catches a table row whose list is neither one pixel nor the full image, which would otherwise
  // make the writer read past the end of the vector.
  ASSERT_EQ(written.size(), std::size_t(count * c.channels));
  OIIO::ImageSpec spec(c.width, c.height, c.channels, c.format);
  // Alpha is the last channel in both layouts: index 3 for RGBA and index 1 for grey with alpha.
  if (c.channels == 4 || c.channels == 2) spec.alpha_channel = c.channels - 1;
  if (c.compression != nullptr) spec.attribute("compression", c.compression);
  // Straight alpha, as the decoder reads it back.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  // The decoder ignores what the file says about its colours.
  spec.attribute("oiio:ColorSpace", "Linear");
  const auto path = dir.file(c.file);
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::FLOAT, written.data()));

  const auto image = imageFromFile(path, testPool());
  ASSERT_TRUE(image);
  const ImagePixels& p = image->pixels;
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  EXPECT_EQ(p.sampleType, c.decodedType);
  // A decoded pixel takes 16 bytes as four floats or 8 bytes as four 16-bit integers. Only a lower
  // bound is checked, since rows may be padded.
  EXPECT_GE(p.stride, std::size_t(c.width) * (c.decodedType == SampleType::float32 ? 16 : 8));
  EXPECT_TRUE(p.owner);
  // Four expected values stand for every pixel. For a 1 × 1 image the two readings agree, because
  // 4 * i + k is then just k.
  const bool uniform = c.expected.size() == 4;
  for (std::int64_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) {
      const float expected = c.expected[std::size_t(uniform ? k : 4 * i + k)];
      EXPECT_NEAR(decodedSample(*image, i, k), expected, c.tolerance) << "pixel " << i << " channel " << k;
    }
  }
}

// An 8-bit code on the 0 … 1 scale. As 65535 is 255 × 257, such a value has an exact 16-bit code:
// v(51) is 0.2, which is 51 × 257 = 13107 on the 16-bit scale. Lossless 8-bit cases can therefore
// use the tight tolerance.
constexpr float v(int code) { return float(code) / 255.0f; }
// A 16-bit code on the 0 … 1 scale.
constexpr float w(int code) { return float(code) / 65535.0f; }

// The expected lists spell out the conversion rules: grey is copied into R, G and B, and a missing
// alpha becomes 1. Integer files decode to 16-bit samples, while float and half files stay float
// and must match exactly. The lossy formats store one flat colour and get a margin of a few 8-bit
// codes, v(3) being about 0.012. In TiffFloat the stored 1e6 is expected back as
// linearToSrgb(65504), the upper bound, while -0.5 and 2.5 pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeTest,
    testing::Values(DecodeCase{"Png8Rgb",
                               "a.png",
                               2,
                               2,
                               3,
                               OIIO::TypeDesc::UINT8,
                               {1, 0, 0, 0, 1, 0, 0, 0, 1, v(51), v(102), v(204)},
                               {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, v(51), v(102), v(204), 1},
                               SampleType::uint16,
                               exact},
                    DecodeCase{"Png16Rgba",
                               "a.png",
                               2,
                               1,
                               4,
                               OIIO::TypeDesc::UINT16,
                               {w(1000), w(40000), w(65535), w(32768), w(1), w(2), w(3), w(0)},
                               {w(1000), w(40000), w(65535), w(32768), w(1), w(2), w(3), w(0)},
                               SampleType::uint16,
                               exact},
                    DecodeCase{"PngGrey",
                               "a.png",
                               2,
                               2,
                               1,
                               OIIO::TypeDesc::UINT8,
                               {0, v(51), v(153), 1},
                               {0, 0, 0, 1, v(51), v(51), v(51), 1, v(153), v(153), v(153), 1, 1, 1, 1, 1},
                               SampleType::uint16,
                               exact},
                    // Alpha is not multiplied into the colour.
                    DecodeCase{"PngGreyAlpha",
                               "a.png",
                               2,
                               1,
                               2,
                               OIIO::TypeDesc::UINT8,
                               {v(200), v(128), v(10), 0},
                               {v(200), v(200), v(200), v(128), v(10), v(10), v(10), 0},
                               SampleType::uint16,
                               exact},
                    DecodeCase{"PngRgbaStraight",
                               "a.png",
                               1,
                               1,
                               4,
                               OIIO::TypeDesc::UINT8,
                               {v(200), v(100), v(50), v(128)},
                               {v(200), v(100), v(50), v(128)},
                               SampleType::uint16,
                               exact},
                    DecodeCase{"Jpeg",
                               "a.jpg",
                               16,
                               16,
                               3,
                               OIIO::TypeDesc::UINT8,
                               {v(100), v(150), v(50)},
                               {v(100), v(150), v(50), 1},
                               SampleType::uint16,
                               v(3),
                               "jpeg:100"},
                    DecodeCase{"JpegGrey",
                               "a.jpg",
                               16,
                               16,
                               1,
                               OIIO::TypeDesc::UINT8,
                               {v(77)},
                               {v(77), v(77), v(77), 1},
                               SampleType::uint16,
                               v(2),
                               "jpeg:100"},
                    DecodeCase{"Tiff16Grey",
                               "a.tif",
                               2,
                               1,
                               1,
                               OIIO::TypeDesc::UINT16,
                               {w(12345), w(54321)},
                               {w(12345), w(12345), w(12345), 1, w(54321), w(54321), w(54321), 1},
                               SampleType::uint16,
                               exact},
                    // Float samples keep values outside 0 … 1, up to the colour whose linear light
                    // is the largest half.
                    DecodeCase{"TiffFloat",
                               "a.tif",
                               2,
                               1,
                               3,
                               OIIO::TypeDesc::FLOAT,
                               {-0.5f, 2.5f, 0.25f, 1, 0, 1e6f},
                               {-0.5f, 2.5f, 0.25f, 1, 1, 0, linearToSrgb(65504.0f), 1},
                               SampleType::float32,
                               0},
                    DecodeCase{"ExrHalfRgba",
                               "a.exr",
                               2,
                               1,
                               4,
                               OIIO::TypeDesc::HALF,
                               {0.25f, 1.5f, -0.125f, 0.5f, 4, 0, 1, 1},
                               {0.25f, 1.5f, -0.125f, 0.5f, 4, 0, 1, 1},
                               SampleType::float32,
                               0},
                    DecodeCase{"ExrFloatGrey",
                               "a.exr",
                               1,
                               1,
                               1,
                               OIIO::TypeDesc::FLOAT,
                               {3.75f},
                               {3.75f, 3.75f, 3.75f, 1},
                               SampleType::float32,
                               0},
                    DecodeCase{"Bmp",
                               "a.bmp",
                               3,
                               2,
                               3,
                               OIIO::TypeDesc::UINT8,
                               {1, 0, 0, 0, 1, 0, 0, 0, 1, v(10), v(20), v(30), v(40), v(50), v(60), v(70),
                                v(80), v(90)},
                               {1,     0,     0,     1, 0,     1,     0,     1, 0,     0,     1,     1,
                                v(10), v(20), v(30), 1, v(40), v(50), v(60), 1, v(70), v(80), v(90), 1},
                               SampleType::uint16,
                               exact},
                    DecodeCase{"WebpRgba",
                               "a.webp",
                               16,
                               16,
                               4,
                               OIIO::TypeDesc::UINT8,
                               {v(100), v(150), v(50), 1},
                               {v(100), v(150), v(50), 1},
                               SampleType::uint16,
                               v(3)},
                    DecodeCase{"Avif",
                               "a.avif",
                               16,
                               16,
                               4,
                               OIIO::TypeDesc::UINT8,
                               {v(100), v(150), v(50), 1},
                               {v(100), v(150), v(50), 1},
                               SampleType::uint16,
                               v(6)},
                    DecodeCase{"Heic",
                               "a.heic",
                               16,
                               16,
                               4,
                               OIIO::TypeDesc::UINT8,
                               {v(100), v(150), v(50), 1},
                               {v(100), v(150), v(50), 1},
                               SampleType::uint16,
                               v(6)}),
    caseName<DecodeCase>);

// Orientation 6 asks a viewer to turn the picture by a quarter, which would make it 1 × 3. The
// test demands the stored 3 × 1 layout with its samples in file order.
TEST(ImageFromFile, AppliesNoOrientationTag) {
  const TempDir dir;
  const auto path = dir.file("turned.tif");
  OIIO::ImageSpec spec(3, 1, 1, OIIO::TypeDesc::UINT8);
  spec.attribute("Orientation", 6);
  const std::array<std::uint8_t, 3> pixels = {10, 20, 30};
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::UINT8, pixels.data()));
  const auto image = imageFromFile(path, testPool());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.width, 3);
  ASSERT_EQ(image->pixels.height, 1);
  // Widening from 8 to 16 bits multiplies by 257, so 10 becomes 2570 and 255 would become 65535.
  // Both sides then divide the same integer by 65535, which is why plain equality holds.
  for (int x = 0; x < 3; ++x)
    EXPECT_EQ(decodedSample(*image, x, 0), float(pixels[std::size_t(x)] * 257) / 65535.0f);
}

TEST(ImageFromFile, TakesTheDataWindowAsTheImage) {
  const TempDir dir;
  const auto path = dir.file("window.exr");
  OIIO::ImageSpec spec(2, 1, 1, OIIO::TypeDesc::FLOAT);
  // Places the 2 × 1 data window at (5, 7) within a 20 × 20 display window. The decoded image must
  // be 2 × 1, with neither padding up to the display window nor an offset.
  spec.x = 5;
  spec.y = 7;
  spec.full_width = 20;
  spec.full_height = 20;
  const std::array<float, 2> pixels = {0.25f, 2.0f};
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::FLOAT, pixels.data()));
  const auto image = imageFromFile(path, testPool());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.width, 2);
  ASSERT_EQ(image->pixels.height, 1);
  // Reads green of the first pixel and blue of the second, so this also checks that the single
  // grey channel was copied to the others.
  EXPECT_EQ(decodedSample(*image, 0, 1), 0.25f);
  EXPECT_EQ(decodedSample(*image, 1, 2), 2.0f);
}

// A tiled RGB file to write. `tile` is the side of the square tiles in pixels, and `tolerance`
// bounds the worst sample of the whole image.
struct TiledCase {
  const char* name;
  const char* file;
  int width;
  int height;
  int tile;
  OIIO::TypeDesc format;
  float tolerance;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const TiledCase& c, std::ostream* out) { *out << c.name; }

class TiledTest : public testing::TestWithParam<TiledCase> {};

// Tiled files come in whole bands of tiles, edge tiles and images of several bands included.
TEST_P(TiledTest, DecodesEveryPixel) {
  const TiledCase& c = GetParam();
  const TempDir dir;
  OIIO::ImageSpec spec(c.width, c.height, 3, c.format);
  spec.tile_width = c.tile;
  spec.tile_height = c.tile;
  std::vector<float> written(std::size_t(c.width) * std::size_t(c.height) * 3);
  // A pattern that shows misplaced pixels. Since 251 is prime, 251 consecutive samples all differ:
  // sample 6 is 222/250, and sample 7 wraps to 8/250. A tile or row copied to the wrong place
  // therefore does not match what was written there.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = float((i * 37) % 251) / 250.0f;
  ASSERT_TRUE(writeImageFile(dir.file(c.file), spec, OIIO::TypeDesc::FLOAT, written.data()));
  const auto image = imageFromFile(dir.file(c.file), testPool());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.width, c.width);
  ASSERT_EQ(image->pixels.height, c.height);
  // Gathers one worst error instead of asserting per sample. The largest case has 1031 × 1030
  // pixels of four channels, about 4.2 million comparisons, and a misplaced band would otherwise
  // print a failure for nearly each of them.
  float worst = 0;
  for (std::int64_t i = 0; i < std::int64_t(c.width) * c.height; ++i) {
    for (int k = 0; k < 3; ++k) {
      worst = std::max(worst, std::abs(decodedSample(*image, i, k) - written[std::size_t(3 * i + k)]));
    }
    // The file has three channels, so alpha must be filled in as 1.
    worst = std::max(worst, std::abs(decodedSample(*image, i, 3) - 1.0f));
  }
  EXPECT_LE(worst, c.tolerance);
}

// The sizes are not multiples of the tile side, so tiles at the right and bottom edges are partly
// empty: 37 × 21 in tiles of 16 leaves 5 columns and 5 rows, and 1031 × 1030 in tiles of 64 leaves
// 7 and 6. The tolerances follow the stored type. Writing to 8 bits rounds by up to half a code,
// 0.5/255, half floats round by less than 1e-3 in this range, and 32-bit floats lose nothing.
INSTANTIATE_TEST_SUITE_P(
    Tiles, TiledTest,
    testing::Values(TiledCase{"Tiff16", "a.tif", 37, 21, 16, OIIO::TypeDesc::UINT16, exact},
                    TiledCase{"ExrHalf", "a.exr", 37, 21, 16, OIIO::TypeDesc::HALF, 1e-3f},
                    TiledCase{"TiffOfTwoBands", "b.tif", 1031, 1030, 64, OIIO::TypeDesc::UINT8,
                              0.5f / 255.0f + exact},
                    TiledCase{"ExrOfTwoBands", "b.exr", 1031, 1030, 64, OIIO::TypeDesc::FLOAT, 0.0f}),
    caseName<TiledCase>);

// One combination of PNG header settings. `transparency` adds a tRNS chunk, meaning an alpha list
// for palette images and a transparent colour key for grey and RGB ones.
struct PngLayoutCase {
  const char* name;
  int colorType;
  int bitDepth;
  bool transparency;
  bool interlaced;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const PngLayoutCase& c, std::ostream* out) { *out << c.name; }

// Writes a 13 × 7 PNG of random samples in the layout of `c`, with libpng itself, which writes
// the layouts (palettes, low bit depths, transparency, interlacing) that OpenImageIO does not.
bool writePng(const std::string& path, const PngLayoutCase& c) {
  constexpr int width = 13;
  constexpr int height = 7;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  // The header has to be set before the row size is asked for below, because libpng derives that
  // size from the width, bit depth and colour type given here.
  png_set_IHDR(png, info, width, height, c.bitDepth, c.colorType,
               c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A fixed seed, so the same file is written on each run and a failure can be repeated.
  std::mt19937 random(11);
  std::array<png_color, 16> palette{};
  std::array<png_byte, 16> paletteAlpha{};
  for (std::size_t i = 0; i < palette.size(); ++i) {
    // Values inside braces are evaluated left to right, so the three random draws land in red,
    // green and blue in the same order under different compilers.
    palette[i] = {png_byte(random()), png_byte(random()), png_byte(random())};
    paletteAlpha[i] = png_byte(random());
  }
  // A palette may not have more entries than the bit depth can index: 4 at 2 bits, 16 at 4 bits.
  // At 8 bits it is held to the 16 colours made above.
  const int entries = std::min(16, 1 << c.bitDepth);
  if (c.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), entries);
  png_color_16 key{};
  // The key for grey and RGB images. Setting all four members lets a single call serve both, as
  // libpng takes `gray` or the three colours according to the colour type.
  key.red = key.green = key.blue = key.gray = 1;
  if (c.transparency) {
    // One call covers the three kinds of transparency: palette images use the alpha list, grey and
    // RGB images use the key. It must come before png_write_info, which writes the chunk.
    png_set_tRNS(png, info, paletteAlpha.data(), entries, &key);
  }
  png_write_info(png, info);
  // Rows are packed to whole bytes. Thirteen pixels take 2 bytes at 1 bit each, 4 bytes at 2 bits
  // and 78 bytes as 16-bit RGB.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_byte> image(rowBytes * height);
  // Palette indices stay within the palette; small values make the transparent key occur.
  // Packed indices below the palette's length; for a palette of 4 bits or fewer every packed
  // value is one.
  const unsigned below = c.colorType != PNG_COLOR_TYPE_PALETTE ? 3
                         : c.bitDepth == 8                     ? unsigned(entries)
                                                               : 256;
  // Outside palettes the bytes are 0, 1 or 2. An 8-bit RGB pixel then equals the key (1, 1, 1)
  // about once in 27, so both transparent and opaque pixels are likely among the 91.
  for (auto& byte : image) byte = png_byte(random() % below);
  // png_write_image takes the whole picture as row pointers, because an interlaced file goes over
  // the rows once per pass. For such a file it handles the passes itself.
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[std::size_t(y)] = image.data() + std::size_t(y) * rowBytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes reach the file in fclose, so its result also tells whether they could
  // be written.
  return std::fclose(file) == 0;
}

class PngLayoutTest : public testing::TestWithParam<PngLayoutCase> {};

// Every PNG layout decodes to the samples OpenImageIO's own reader gives for it.
TEST_P(PngLayoutTest, DecodesAsOpenImageIoReadsIt) {
  const TempDir dir;
  const auto path = dir.file("a.png");
  ASSERT_TRUE(writePng(path, GetParam()));
  OIIO::ImageSpec hints;
  // Without this hint OpenImageIO multiplies alpha into the colour, and its samples could not be
  // compared with the straight alpha that imageFromFile gives.
  hints.attribute("oiio:UnassociatedAlpha", 1);
  const auto input = OIIO::ImageInput::open(path, &hints);
  ASSERT_TRUE(input);
  const OIIO::ImageSpec& spec = input->spec();
  std::vector<std::uint16_t> theirs(std::size_t(spec.width) * std::size_t(spec.height) *
                                    std::size_t(spec.nchannels));
  ASSERT_TRUE(input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, theirs.data()));
  input->close();

  const auto image = imageFromFile(path, testPool());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.width, spec.width);
  ASSERT_EQ(image->pixels.height, spec.height);
  ASSERT_EQ(image->pixels.sampleType, SampleType::uint16);
  const int n = spec.nchannels;
  for (std::int64_t i = 0; i < std::int64_t(spec.width) * spec.height; ++i) {
    const std::uint16_t* p = theirs.data() + i * n;
    // Widens the reference pixel to RGBA by its channel count n. With n = 1 it becomes p0 p0 p0
    // 65535, with n = 2 it becomes p0 p0 p0 p1, and three or four channels are taken as they are,
    // with 65535 for a missing alpha.
    const std::array<std::uint16_t, 4> expected = {p[0], n >= 3 ? p[1] : p[0], n >= 3 ? p[2] : p[0],
                                                   n == 2   ? p[1]
                                                   : n == 4 ? p[3]
                                                            : std::uint16_t(65535)};
    for (int k = 0; k < 4; ++k) {
      // Turns the float back into its 16-bit code. A float's 24-bit precision keeps the error of
      // dividing and multiplying by 65535 far below half a code, so rounding recovers the integer
      // and the comparison is exact.
      EXPECT_EQ(std::lround(decodedSample(*image, i, k) * 65535.0f), expected[std::size_t(k)])
          << "pixel " << i << " channel " << k;
    }
  }
}

// Covers each PNG colour type, depths from 1 to 16 bits, both forms of transparency and
// interlacing. The interlaced 2-bit palette case combines sub-byte pixels, a palette and alpha.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngLayoutTest,
    testing::Values(PngLayoutCase{"Palette", PNG_COLOR_TYPE_PALETTE, 8, false, false},
                    PngLayoutCase{"PaletteWithAlpha", PNG_COLOR_TYPE_PALETTE, 8, true, false},
                    PngLayoutCase{"PaletteOf4Bits", PNG_COLOR_TYPE_PALETTE, 4, false, false},
                    PngLayoutCase{"Grey1Bit", PNG_COLOR_TYPE_GRAY, 1, false, false},
                    PngLayoutCase{"Grey2BitsWithKey", PNG_COLOR_TYPE_GRAY, 2, true, false},
                    PngLayoutCase{"Grey16WithKey", PNG_COLOR_TYPE_GRAY, 16, true, false},
                    PngLayoutCase{"RgbWithKey", PNG_COLOR_TYPE_RGB, 8, true, false},
                    PngLayoutCase{"Rgb16WithKey", PNG_COLOR_TYPE_RGB, 16, true, false},
                    PngLayoutCase{"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
                    PngLayoutCase{"InterlacedRgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true},
                    PngLayoutCase{"InterlacedPalette", PNG_COLOR_TYPE_PALETTE, 2, true, true},
                    PngLayoutCase{"InterlacedGrey16", PNG_COLOR_TYPE_GRAY, 16, false, true}),
    caseName<PngLayoutCase>);

TEST(ImageFromFile, KeepsPixelsAliveThroughTheOwner) {
  const TempDir dir;
  const auto path = dir.file("a.png");
  OIIO::ImageSpec spec(1, 1, 3, OIIO::TypeDesc::UINT8);
  const std::array<std::uint8_t, 3> pixels = {1, 2, 3};
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::UINT8, pixels.data()));
  ImagePixels kept;
  {
    const auto image = imageFromFile(path, testPool());
    ASSERT_TRUE(image);
    // Copies the pixel description out of an image that is destroyed at the end of this block.
    // From then on the memory is held by the copy's owner alone.
    kept = image->pixels;
  }
  // Sample 2 is the blue of the only pixel, 3 widened to 771. If the copy did not share ownership,
  // this would read freed memory.
  EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(kept.data)[2], 3 * 257);
}

// A BMP whose header claims `width` × `height` 24-bit pixels, followed by a few bytes.
std::vector<std::uint8_t> bmpClaiming(std::uint32_t width, std::uint32_t height) {
  // The header comes to 54 bytes: 14 for the file header and 40 for the image header. With the 16
  // filler bytes the file is 70 bytes long, so the size and offset fields are truthful and only
  // the picture size can be a lie. At 100000 × 100000 it claims some 30 GB of pixels.
  std::vector<std::uint8_t> out = {'B', 'M'};
  auto put32 = [&](std::uint32_t value) {
    // BMP stores its numbers with the lowest byte first, so 70 becomes 46 00 00 00 in hexadecimal.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
  };
  auto put16 = [&](std::uint16_t value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
  };
  put32(70);
  put32(0);
  put32(54);
  put32(40);
  put32(width);
  put32(height);
  put16(1);
  put16(24);
  for (int i = 0; i < 6; ++i) put32(0);
  // A few bytes of pixel data, so that the file goes on past its header but ends long before the
  // claimed rows.
  out.resize(out.size() + 16, 0x7f);
  return out;
}

// A noisy image, so that every part of its file carries pixels.
void writeNoise(const std::string& path, int channels, const OIIO::TypeDesc& format) {
  // The ASSERT below needs a function that returns void. When it fails it leaves only this helper:
  // the test is marked as failed, but the caller carries on with a file that may be missing.
  const int size = 64;
  std::mt19937 random(7);
  std::vector<float> pixels(std::size_t(size * size * channels));
  for (auto& value : pixels) value = float(random() % 256) / 255.0f;
  ASSERT_TRUE(writeImageFile(path, OIIO::ImageSpec(size, size, channels, format), OIIO::TypeDesc::FLOAT,
                             pixels.data()));
}

void truncate(const std::string& path, double kept) {
  auto bytes = readBytes(path);
  // `kept` is a fraction from 0 to 1, and the new length is rounded down: half of 1001 bytes is
  // 500. A value above 1 would lengthen the file with zeros instead.
  bytes.resize(std::size_t(double(bytes.size()) * kept));
  writeBytes(path, bytes);
}

// A file is decoded by what it holds, not by the name it was given.
TEST(ImageFromFile, DecodesAFileUnderAnotherFormatsName) {
  const TempDir dir;
  writeNoise(dir.file("a.jpg"), 3, OIIO::TypeDesc::UINT8);
  writeNoise(dir.file("a.png"), 3, OIIO::TypeDesc::UINT8);
  writeNoise(dir.file("a.exr"), 3, OIIO::TypeDesc::HALF);
  // The files are written under their own extensions first, since the writer goes by the name, and
  // only then renamed. The three new names cover another image format, a movie and no extension.
  std::filesystem::rename(dir.file("a.jpg"), dir.file("jpeg.png"));
  std::filesystem::rename(dir.file("a.png"), dir.file("png.mp4"));
  std::filesystem::rename(dir.file("a.exr"), dir.file("exr"));
  for (const char* name : {"jpeg.png", "png.mp4", "exr"}) {
    const auto image = imageFromFile(dir.file(name), testPool());
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->pixels.width, 64) << name;
  }
}

// An input that must give no image. `make` is a plain function pointer, so the lambdas in the
// table cannot capture and get what they need from `dir`. It runs inside the test body, so the
// files vanish with that test's directory.
struct BadCase {
  const char* name;
  // Makes the input inside `dir` and gives its path.
  std::string (*make)(const TempDir& dir);
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

// Keeps the first half of a noise file. The start still announces a 64 × 64 image, so the decoder
// begins its work and has to notice that pixels are missing instead of returning a partly filled
// picture.
std::string truncatedCopy(const TempDir& dir, const char* name, int channels, const OIIO::TypeDesc& format) {
  auto path = dir.file(name);
  writeNoise(path, channels, format);
  truncate(path, 0.5);
  return path;
}

class BadInputTest : public testing::TestWithParam<BadCase> {};

// Passing means an empty result. A crash or a decode that does not return fails the run as well,
// which matters for the endless device, the pipe and the headers that overstate their size.
TEST_P(BadInputTest, GivesNoImage) {
  const TempDir dir;
  const std::string path = GetParam().make(dir);
  EXPECT_FALSE(imageFromFile(path, testPool()));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    testing::Values(
        BadCase{"Directory", [](const TempDir& dir) { return dir.path().string(); }},
        BadCase{"DevNull", [](const TempDir&) { return std::string("/dev/null"); }},
        BadCase{"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }},
        BadCase{"Fifo",
                [](const TempDir& dir) {
                  // Opening a pipe for reading normally blocks until a writer appears, and here
                  // none does. The decoder must turn the path down without waiting on it.
                  auto path = dir.file("pipe.png");
                  ::mkfifo(path.c_str(), 0600);
                  return path;
                }},
        BadCase{"Missing", [](const TempDir& dir) { return dir.file("missing.png"); }},
        BadCase{"EmptyPath", [](const TempDir&) { return std::string(); }},
        BadCase{"NulInsidePath",
                [](const TempDir& dir) {
                  // The part before the NUL names a readable image. Code that hands the path on as
                  // a C string would stop there and decode real.png, whereas the full name, NUL
                  // included, names no file.
                  const auto path = dir.file("real.png");
                  writeNoise(path, 3, OIIO::TypeDesc::UINT8);
                  return path + std::string(1, '\0') + ".png";
                }},
        BadCase{"EmptyFile",
                [](const TempDir& dir) {
                  writeBytes(dir.file("empty.png"), {});
                  return dir.file("empty.png");
                }},
        BadCase{"TruncatedPng",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.png", 3, OIIO::TypeDesc::UINT8); }},
        BadCase{"TruncatedJpeg",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.jpg", 3, OIIO::TypeDesc::UINT8); }},
        BadCase{"TruncatedTiff",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.tif", 3, OIIO::TypeDesc::UINT16); }},
        BadCase{"TruncatedExr",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.exr", 4, OIIO::TypeDesc::HALF); }},
        BadCase{"TruncatedBmp",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.bmp", 3, OIIO::TypeDesc::UINT8); }},
        BadCase{"TruncatedWebp",
                [](const TempDir& dir) { return truncatedCopy(dir, "cut.webp", 3, OIIO::TypeDesc::UINT8); }},
        BadCase{"RandomBytes",
                [](const TempDir& dir) {
                  std::mt19937 random(3);
                  std::vector<std::uint8_t> bytes(4096);
                  for (auto& b : bytes) b = std::uint8_t(random());
                  writeBytes(dir.file("noise.png"), bytes);
                  return dir.file("noise.png");
                }},
        BadCase{"CorruptPngData",
                [](const TempDir& dir) {
                  auto path = dir.file("bad.png");
                  writeNoise(path, 3, OIIO::TypeDesc::UINT8);
                  auto bytes = readBytes(path);
                  // The damage starts at byte 60, after the 8-byte signature and the 25-byte
                  // header chunk. The file is still recognised as a PNG with plausible dimensions,
                  // and the fault shows only in what follows.
                  for (std::size_t i = 60; i < bytes.size(); i += 7) bytes[i] ^= 0x5a;
                  writeBytes(path, bytes);
                  return path;
                }},
        BadCase{"PngCutInsideItsHeader",
                [](const TempDir& dir) {
                  const auto path = dir.file("short.png");
                  writeNoise(path, 3, OIIO::TypeDesc::UINT8);
                  auto bytes = readBytes(path);
                  // Sixty bytes hold the signature and the header chunk, 33 bytes together, and
                  // little more, so the size is known but the pixels are absent.
                  bytes.resize(60);
                  writeBytes(path, bytes);
                  return path;
                }},
        BadCase{"PngSignatureThenJunk",
                [](const TempDir& dir) {
                  // The 8 signature bytes are followed by 200 bytes of filler, so the format is
                  // recognised but no header chunk follows.
                  std::vector<std::uint8_t> bytes(208, 'x');
                  const char* signature = "\x89PNG\r\n\x1a\n";
                  for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = std::uint8_t(signature[i]);
                  writeBytes(dir.file("junk.png"), bytes);
                  return dir.file("junk.png");
                }},
        BadCase{"PngWithoutEnd",
                [](const TempDir& dir) {
                  auto path = dir.file("open.png");
                  writeNoise(path, 3, OIIO::TypeDesc::UINT8);
                  auto bytes = readBytes(path);
                  // The closing IEND chunk takes 12 bytes: length, type and checksum of 4 each,
                  // with no data. Every pixel is still present, and the file must be refused all
                  // the same.
                  bytes.resize(bytes.size() - 12);
                  writeBytes(path, bytes);
                  return path;
                }},
        BadCase{"HugePngHeader",
                [](const TempDir& dir) {
                  writeBytes(dir.file("huge.png"), pngClaiming(100000, 100000));
                  return dir.file("huge.png");
                }},
        BadCase{"PngHeaderOverTheLimit",
                [](const TempDir& dir) {
                  // One column more than 16384 × 16384. That is 268,451,840 pixels against
                  // 268,435,456, the same border that the LargestImage and OnePixelTooMany layout
                  // cases check without a file.
                  writeBytes(dir.file("over.png"), pngClaiming(16385, 16384));
                  return dir.file("over.png");
                }},
        BadCase{"HugeBmpHeader",
                [](const TempDir& dir) {
                  writeBytes(dir.file("huge.bmp"), bmpClaiming(100000, 100000));
                  return dir.file("huge.bmp");
                }},
        // Headers that lie about their layout: a strip of 2^30 rows made the decoder allocate
        // some 48 GB, one of nearly 2^31 rows made it count rows around forever.
        BadCase{"TiffStripOfAGigaRow",
                [](const TempDir& dir) {
                  writeBytes(dir.file("giga.tif"), tiffClaiming({.rowsPerStrip = 1u << 30}));
                  return dir.file("giga.tif");
                }},
        BadCase{"TiffStripRowsNear31Bits",
                [](const TempDir& dir) {
                  writeBytes(dir.file("rows.tif"), tiffClaiming({.rowsPerStrip = 2147483000u}));
                  return dir.file("rows.tif");
                }},
        BadCase{"LzwTiffStripRowsAt31Bits",
                [](const TempDir& dir) {
                  writeBytes(dir.file("lzw.tif"),
                             tiffClaiming({.rowsPerStrip = 2147483647u, .compression = 5}));
                  return dir.file("lzw.tif");
                }},
        BadCase{"LzwTiffStripOfAGigaRow",
                [](const TempDir& dir) {
                  writeBytes(dir.file("lzwgiga.tif"),
                             tiffClaiming({.rowsPerStrip = 1u << 30, .compression = 5}));
                  return dir.file("lzwgiga.tif");
                }},
        BadCase{"TiffTilesOfGigapixels",
                [](const TempDir& dir) {
                  // A tile of 2^16 × 2^16 has 2^32 pixels, a count that wraps to 0 in 32-bit
                  // arithmetic.
                  writeBytes(dir.file("tiles.tif"),
                             tiffClaiming({.tileWidth = 1u << 16, .tileHeight = 1u << 16}));
                  return dir.file("tiles.tif");
                }},
        BadCase{"TiffOfThousandsOfChannels",
                [](const TempDir& dir) {
                  // The picture size alone is just acceptable. With 4000 samples per pixel the
                  // claim grows to about 10^12 samples.
                  writeBytes(dir.file("channels.tif"),
                             tiffClaiming({.width = 16384, .height = 16384, .samplesPerPixel = 4000}));
                  return dir.file("channels.tif");
                }},
        // Formats without a signature to tell them by, and movies, are not read.
        BadCase{"Targa",
                [](const TempDir& dir) {
                  const auto path = dir.file("a.tga");
                  writeNoise(path, 4, OIIO::TypeDesc::UINT8);
                  return path;
                }},
        // Playlists and lists of files, named as movies or images, open nothing they name.
        BadCase{"ConcatListNamedAsMovie",
                [](const TempDir& dir) {
                  // The image named in the list is real and decodable, so a reader that followed
                  // the list would return a picture and fail the case.
                  writeNoise(dir.file("named.png"), 3, OIIO::TypeDesc::UINT8);
                  const std::string list = "ffconcat version 1.0\nfile named.png\n";
                  writeBytes(dir.file("a.mp4"), {list.begin(), list.end()});
                  return dir.file("a.mp4");
                }},
        BadCase{"PlaylistNamedAsImage",
                [](const TempDir& dir) {
                  writeNoise(dir.file("named.png"), 3, OIIO::TypeDesc::UINT8);
                  const std::string list =
                      "#EXTM3U\n#EXTINF:1,\n" + dir.file("named.png") + "\n#EXT-X-ENDLIST\n";
                  writeBytes(dir.file("a.png"), {list.begin(), list.end()});
                  return dir.file("a.png");
                }},
        BadCase{"NullReaderName",
                [](const TempDir& dir) {
                  // OpenImageIO has a built-in reader that invents a blank picture for names
                  // ending in .null. The extension must not lead there.
                  writeBytes(dir.file("x.null"), {'x'});
                  return dir.file("x.null");
                }}),
    caseName<BadCase>);

// One file to decode both whole and in part. `tile` is the tile side, with 0 for files that are
// not tiled, and `tolerance` bounds the difference between the two decodes.
struct KeptCase {
  const char* name;
  const char* file;
  int channels;
  OIIO::TypeDesc format;
  float tolerance;
  int tile = 0;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptRegionTest : public testing::TestWithParam<KeptCase> {};

// A decode asked for a region keeps the bottom-left part of the image, pixel for pixel what the
// whole image holds there; a region larger than the image keeps all of it.
TEST_P(KeptRegionTest, KeepsTheBottomLeftPart) {
  const KeptCase& c = GetParam();
  const TempDir dir;
  constexpr int width = 37;
  constexpr int height = 21;
  OIIO::ImageSpec spec(width, height, c.channels, c.format);
  spec.tile_width = spec.tile_height = c.tile;
  if (c.channels == 4) spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  std::mt19937 random(5);
  std::vector<float> written(std::size_t(width * height * c.channels));
  for (auto& value : written) value = float(random() % 256) / 255.0f;
  const auto path = dir.file(c.file);
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::FLOAT, written.data()));
  // The reference is the whole image as decoded, not `written`. What a lossy format or a GIF
  // palette changes is the same on both sides and cancels out, so most cases can demand equality.
  const auto whole = imageFromFile(path, testPool());
  ASSERT_TRUE(whole);
  // The regions are a corner block, one row, one column of nearly full height, and a region larger
  // than the image. With tiles of 16, the 6 rows of the first region start at row 15 and so cross
  // a tile border at row 16.
  for (const KeptRegion region :
       {KeptRegion{10, 6}, KeptRegion{16, 1}, KeptRegion{1, 20}, KeptRegion{100, 100}}) {
    const auto kept = imageFromFile(path, testPool(), region);
    ASSERT_TRUE(kept);
    // A region is cut to the image: 100 × 100 of a 37 × 21 picture keeps 37 × 21.
    const std::int64_t keptWidth = std::min<std::int64_t>(width, region.width);
    const std::int64_t keptHeight = std::min<std::int64_t>(height, region.height);
    ASSERT_EQ(kept->pixels.width, keptWidth);
    ASSERT_EQ(kept->pixels.height, keptHeight);
    for (std::int64_t y = 0; y < keptHeight; ++y) {
      for (std::int64_t x = 0; x < keptWidth; ++x) {
        for (int k = 0; k < 4; ++k) {
          // Rows run from the top down, so the bottom part starts at row height - keptHeight. For
          // the 10 × 6 region, row 0 of the result is row 15 of the image, and its first pixel has
          // index 15 × 37 = 555. Columns start at the left and need no offset.
          const float expected = decodedSample(*whole, (height - keptHeight + y) * width + x, k);
          ASSERT_NEAR(decodedSample(*kept, y * keptWidth + x, k), expected, c.tolerance)
              << region.width << "x" << region.height << " pixel " << x << "," << y << " channel " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, KeptRegionTest,
                         testing::Values(KeptCase{"Png", "a.png", 4, OIIO::TypeDesc::UINT16, 0},
                                         KeptCase{"Jpeg", "a.jpg", 3, OIIO::TypeDesc::UINT8, v(2)},
                                         KeptCase{"Tiff", "a.tif", 4, OIIO::TypeDesc::UINT8, 0},
                                         KeptCase{"TiledTiff", "a.tif", 3, OIIO::TypeDesc::UINT16, 0, 16},
                                         KeptCase{"Exr", "a.exr", 4, OIIO::TypeDesc::HALF, 0},
                                         KeptCase{"TiledExr", "a.exr", 3, OIIO::TypeDesc::FLOAT, 0, 16},
                                         KeptCase{"Bmp", "a.bmp", 3, OIIO::TypeDesc::UINT8, 0},
                                         KeptCase{"Gif", "a.gif", 3, OIIO::TypeDesc::UINT8, 0},
                                         KeptCase{"Webp", "a.webp", 4, OIIO::TypeDesc::UINT8, v(2)},
                                         KeptCase{"Heic", "a.heic", 3, OIIO::TypeDesc::UINT8, 0}),
                         caseName<KeptCase>);

// Interlaced PNG files arrive in seven passes; the kept part of each lands in place.
TEST(ImageFromFile, KeepsTheBottomLeftPartOfAnInterlacedPng) {
  const TempDir dir;
  const auto path = dir.file("a.png");
  ASSERT_TRUE(writePng(path, {"InterlacedRgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true}));
  const auto whole = imageFromFile(path, testPool());
  ASSERT_TRUE(whole);
  const auto kept = imageFromFile(path, testPool(), {5, 3});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->pixels.width, 5);
  ASSERT_EQ(kept->pixels.height, 3);
  // writePng makes 13 × 7 pixels, so the 3 kept rows are rows 4 to 6 of the whole. The 4 and the
  // 13 below follow from its constants and must change along with them.
  for (std::int64_t y = 0; y < 3; ++y) {
    for (std::int64_t x = 0; x < 5; ++x) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(decodedSample(*kept, y * 5 + x, k), decodedSample(*whole, (4 + y) * 13 + x, k));
      }
    }
  }
}

// A file to decode under a memory limit. `make` runs in the parent process, before the limit is
// set.
struct BudgetCase {
  const char* name;
  // Makes the file inside `dir` and gives its path.
  std::function<std::string(const TempDir&)> make;
  // True when a 64 × 48 region must come out within the limit, false when the decoder must refuse
  // the file. Running out of memory counts as neither.
  bool decodes;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

// A 4096 × 4096 image of zeros, in the file format `path` names.
void writeZeros(const std::string& path, int channels, const OIIO::TypeDesc& format) {
  OIIO::ImageSpec spec(4096, 4096, channels, format);
  if (channels == 4) spec.alpha_channel = 3;
  spec.attribute("compression", "zip");
  // For four channels this buffer takes 256 MiB, twice what the decode is allowed. That is
  // affordable because the file is written before the child starts, and zeros compress to a small
  // file.
  const std::vector<float> zeros(std::size_t(4096) * 4096 * std::size_t(channels));
  ASSERT_TRUE(writeImageFile(path, spec, OIIO::TypeDesc::FLOAT, zeros.data()));
}

// A 4096 × 4096 interlaced PNG of 16-bit RGBA zeros, written a row at a time.
void writeInterlacedZeros(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  // The lowest compression level saves time, and zeros still shrink well with it.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, 4096, 4096, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Makes libpng pick out the pixels that belong to a pass. The caller then offers every full row
  // once per pass, 7 × 4096 calls in all, and a single row buffer of 32 KiB serves for them
  // because the rows are identical.
  const int passes = png_set_interlace_handling(png);
  std::vector<png_byte> row(4096 * 8);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < 4096; ++y) png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  ASSERT_EQ(std::fclose(file), 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space the process holds now.
std::int64_t addressSpace() {
  // The first number in statm is the total program size in pages: 25600 pages of 4096 bytes are
  // 100 MiB. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}
#endif

class BudgetTest : public testing::TestWithParam<BudgetCase> {};

// A 64 × 48 region costs a few tens of MiB whatever the file claims: the decode runs in a child
// process that may take 128 MiB of address space beyond what it starts with (more than the
// budget of a decode that must hold the whole picture), and either decodes or refuses, as the
// case says, without running out. Sanitizer builds reserve address space beyond any such limit;
// there the outcome alone is checked.
TEST_P(BudgetTest, DecodesA64By48RegionWithinTheBudget) {
  const TempDir dir;
  // The file is built before the fork, so the memory its writer needs does not count against the
  // decode.
  const std::string path = GetParam().make(dir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // Measured in the child, after the fork, because the limit covers the whole address space,
    // including what was inherited from the parent. Only the 128 MiB on top of that are left for
    // decoding. The parent's own limit stays as it was.
    const auto limit = rlim_t(addressSpace() + (std::int64_t(128) << 20));
    const rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_AS, &bound);
#endif
    // A fork carries over only the calling thread, so the workers behind testPool() do not exist
    // here and waiting for them would hang. The child needs a pool of its own.
    const WorkPool alone(1);
    // The child reports through its exit status: 0 for an image within 64 × 48, 1 for no image, 2
    // for one that is too large. It leaves through _exit, which skips destructors and exit
    // handlers, so it neither deletes the parent's directory nor runs the remaining tests.
    const auto image = imageFromFile(path, alone, {64, 48});
    ::_exit(!image ? 1 : image->pixels.width <= 64 && image->pixels.height <= 48 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed has no exit status to read, so this is settled first. Status 2 equals
  // neither expected value and therefore fails in both kinds of case.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), GetParam().decodes ? 0 : 1);
}

// The primary image of a small HEIF file, its size patched to claim `size` × `size` pixels.
std::string heifClaiming(const TempDir& dir, std::uint32_t size) {
  const auto path = dir.file("a.heic");
  writeNoise(path, 3, OIIO::TypeDesc::UINT8);
  auto bytes = readBytes(path);
  // Looks for the image-size property by its type code `ispe`. From there, 4 bytes of type and 4
  // of flags come first, then width and height, 4 bytes each, so the patch covers offsets 8 to 15
  // and the loop bound keeps them inside the file. Each match is patched.
  for (std::size_t at = 0; at + 16 < bytes.size(); ++at) {
    if (std::memcmp(&bytes[at], "ispe", 4) != 0) continue;
    // HEIF stores the highest byte first. For 8192 the shifts of 24, 16, 8 and 0 give 00 00 20 00,
    // and k % 4 starts over for the height.
    for (std::size_t k = 0; k < 8; ++k) bytes[at + 8 + k] = std::uint8_t(size >> (24 - 8 * (k % 4)));
  }
  writeBytes(path, bytes);
  return path;
}

// The accepted cases have to work in pieces. A 4096 × 4096 picture of four 16-bit channels takes
// 128 MiB decoded, the whole allowance, so a decoder that holds all of it cannot pass. The refused
// cases claim far more, 2 GiB for the 16384 × 16384 interlaced PNG, and have to be turned down
// from what they claim. In the EXR case with few rows, the last 48 are exactly those that the
// region needs.
INSTANTIATE_TEST_SUITE_P(
    Claims, BudgetTest,
    testing::Values(BudgetCase{"InterlacedPng16",
                               [](const TempDir& dir) {
                                 writeInterlacedZeros(dir.file("a.png"));
                                 return dir.file("a.png");
                               },
                               true},
                    BudgetCase{"InterlacedPngHeaderOfGigapixels",
                               [](const TempDir& dir) {
                                 writeBytes(dir.file("a.png"), pngClaiming(16384, 16384, 16, 6, true));
                                 return dir.file("a.png");
                               },
                               false},
                    BudgetCase{"GifScreenOf16384",
                               [](const TempDir& dir) {
                                 writeBytes(dir.file("a.gif"), gifClaiming(16384, 16384));
                                 return dir.file("a.gif");
                               },
                               true},
                    BudgetCase{"ZipExrHalf",
                               [](const TempDir& dir) {
                                 writeZeros(dir.file("a.exr"), 4, OIIO::TypeDesc::HALF);
                                 return dir.file("a.exr");
                               },
                               true},
                    BudgetCase{"ExrOf16384RowsWithOnlyTheLastThere",
                               [](const TempDir& dir) {
                                 writeBytes(
                                     dir.file("a.exr"),
                                     exrOf(
                                         16384, 16384, [](auto, auto, int) { return 0.5f; }, 16384 - 48));
                                 return dir.file("a.exr");
                               },
                               true},
                    BudgetCase{"DeflateTiff16",
                               [](const TempDir& dir) {
                                 writeZeros(dir.file("a.tif"), 4, OIIO::TypeDesc::UINT16);
                                 return dir.file("a.tif");
                               },
                               true},
                    BudgetCase{"LosslessWebpOf16383",
                               [](const TempDir& dir) {
                                 writeBytes(dir.file("a.webp"), webpLosslessClaiming(16383, 16383));
                                 return dir.file("a.webp");
                               },
                               false},
                    BudgetCase{"HeifOf8192", [](const TempDir& dir) { return heifClaiming(dir, 8192); },
                               false}),
    caseName<BudgetCase>);

// Non-finite samples become finite as the image loads, and nothing else changes: NaN colour
// gives 0, NaN alpha 1, infinities the largest value a half holds in linear light.
TEST(ImageFromFile, MakesNonFiniteSamplesFinite) {
  const TempDir dir;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // The undamaged picture: colours from 0 to 24/40 = 0.6, with alpha 1. All values lie well inside
  // the normal range, so whatever changes in the other file comes from its non-finite samples.
  auto clean = [](std::int32_t x, std::int32_t y, int k) {
    return k == 3 ? 1.0f : float(x + 2 * y + k) / 40.0f;
  };
  // A box of NaN in rows 2 … 4, columns 3 … 6, infinities beside it, a NaN alpha below.
  auto hostile = [&](std::int32_t x, std::int32_t y, int k) {
    // Only colour is NaN in the box, so the alpha there must survive as 1.
    if (y >= 2 && y <= 4 && x >= 3 && x <= 6 && k < 3) return nan;
    if (y == 6 && x == 1 && k < 3) return k == 0 ? -inf : inf;
    if (y == 7 && x == 2 && k == 3) return nan;
    return clean(x, y, k);
  };
  writeBytes(dir.file("clean.exr"), exrOf(9, 8, clean));
  writeBytes(dir.file("hostile.exr"), exrOf(9, 8, hostile));
  // The clean decode supplies the expected value of every untouched sample. Since the comparison
  // is exact, a repair that blurred or spread into neighbouring pixels would show.
  const auto expected = imageFromFile(dir.file("clean.exr"), testPool());
  const auto image = imageFromFile(dir.file("hostile.exr"), testPool());
  ASSERT_TRUE(expected);
  ASSERT_TRUE(image);
  // 65504 is the largest finite half. Samples are kept in sRGB, so the limit is that value carried
  // through the curve, and negative infinity becomes its negative.
  const float largest = linearToSrgb(65504.0f);
  for (std::int64_t y = 0; y < 8; ++y) {
    for (std::int64_t x = 0; x < 9; ++x) {
      for (int k = 0; k < 4; ++k) {
        const float got = decodedSample(*image, y * 9 + x, k);
        float want = decodedSample(*expected, y * 9 + x, k);
        if (y >= 2 && y <= 4 && x >= 3 && x <= 6 && k < 3) want = 0;
        if (y == 6 && x == 1 && k < 3) want = k == 0 ? -largest : largest;
        if (y == 7 && x == 2 && k == 3) want = 1;
        EXPECT_EQ(got, want) << "pixel " << x << "," << y << " channel " << k;
        // Confirms that the value stays finite when converted to half precision. Colour goes
        // through linear light first and alpha does not. A colour replaced by slightly too large a
        // value would fail here, as numbers from 65520 up round to infinity in a half.
        EXPECT_TRUE(std::isfinite(halfToFloat(floatToHalf(k < 3 ? srgbToLinear(got) : got))));
      }
    }
  }
}

// Strips larger than the image are legal and common; within bounds they still decode.
struct HonestTiffCase {
  const char* name;
  TiffClaim claim;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const HonestTiffCase& c, std::ostream* out) { *out << c.name; }

class HonestTiffTest : public testing::TestWithParam<HonestTiffCase> {};

TEST_P(HonestTiffTest, Decodes) {
  const TempDir dir;
  writeBytes(dir.file("a.tif"), tiffClaiming(GetParam().claim));
  const auto image = imageFromFile(dir.file("a.tif"), testPool());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels.width, 16);
  EXPECT_EQ(image->pixels.height, 16);
  // Pixel 1, red: sample 3 of the file, 21.
  EXPECT_NEAR(decodedSample(*image, 1, 0), 21.0f / 255.0f, exact);
}

// Counterparts to the refused TIFF cases, so that tightening a bound too far shows up here. A
// strip of 2^30 rows is accepted when the data is uncompressed, although the LZW one is refused.
// 0xffffffff is the TIFF default for rows per strip and means a single strip for the whole image.
// A 256 × 256 tile of three 8-bit samples takes 196608 bytes, which is what the last case sets as
// dataLimit.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HonestTiffTest,
    testing::Values(HonestTiffCase{"OneStrip", {}},
                    HonestTiffCase{"StripTallerThanTheImage", {.rowsPerStrip = 1000}},
                    HonestTiffCase{"StripOfEveryRow", {.rowsPerStrip = 0xffffffffu}},
                    HonestTiffCase{"UncompressedStripOfAGigaRow",
                                   {.rowsPerStrip = 1u << 30, .compression = 1}},
                    HonestTiffCase{"OneTile", {.tileWidth = 16, .tileHeight = 16}},
                    HonestTiffCase{"TileWiderThanTheImage",
                                   {.tileWidth = 256, .tileHeight = 256, .dataLimit = 256 * 256 * 3}}),
    caseName<HonestTiffCase>);

// Layouts read through the library's RGBA reader (here grey with white as zero) keep the
// bottom-left part of the image too.
TEST(ImageFromFile, ReadsOtherTiffLayoutsAsRgba) {
  const TempDir dir;
  writeBytes(dir.file("white.tif"), tiffClaiming({.compression = 1, .samplesPerPixel = 1, .photometric = 0}));
  for (const KeptRegion region : {KeptRegion{}, KeptRegion{4, 3}}) {
    const auto image = imageFromFile(dir.file("white.tif"), testPool(), region);
    ASSERT_TRUE(image);
    const std::int64_t width = std::min<std::int64_t>(16, region.width);
    const std::int64_t height = std::min<std::int64_t>(16, region.height);
    ASSERT_EQ(image->pixels.width, width);
    ASSERT_EQ(image->pixels.height, height);
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        // Sample i of the file is i * 7 (mod 256), white as zero.
        const auto stored = std::uint8_t(((16 - height + y) * 16 + x) * 7);
        // With white as zero the brightness is 255 minus the stored value. In the 4 × 3 region, x
        // = 1 and y = 0 is file row 13, sample 209. The stored byte is 1463 mod 256 = 183, so the
        // pixel decodes to 72/255.
        const float expected = float(255 - stored) / 255.0f;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(decodedSample(*image, y * width + x, k), expected, exact);
        EXPECT_EQ(decodedSample(*image, y * width + x, 3), 1.0f);
      }
    }
  }
}

// A claim and whether it is acceptable. Going by the cases, the values in `claim` are width,
// height, channels and bytes per pixel, then tile width, height and depth, then rows per strip,
// with zeros for a layout that is not used.
struct LayoutCase {
  const char* name;
  LayoutClaim claim;
  bool within;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutBoundsTest : public testing::TestWithParam<LayoutCase> {};

// The bound on the picture is its pixel count, not its sides. A width of 8847368 with 6 rows makes
// about 53 million pixels and passes, while 16385 × 16384 exceeds 2^28 and does not.
TEST_P(LayoutBoundsTest, BoundsWhatADecoderIsTrustedWith) {
  EXPECT_EQ(layoutWithinBounds(GetParam().claim), GetParam().within);
}

// The unit of the strip cases below. A row of 16 pixels at 3 bytes is 48 bytes, so 64 * mib / 48
// gives 1398101 rows or 67,108,848 bytes, just under 64 MiB. One more row passes that limit.
constexpr std::int64_t mib = std::int64_t(1) << 20;

// Limits are tested in pairs on either side: 2^20 pixels of 64 bytes fill a row of exactly 64 MiB,
// and a 4096 × 4096 tile of 4 bytes per pixel is exactly 64 MiB too. The two cases beyond 64 bits
// guard the arithmetic. 2^62 rows of 48 bytes, like a tile of 2^40 × 2^40 pixels, multiply to 0
// when wrapped to 64 bits and would then look tiny, so an overflow must count as out of bounds.
INSTANTIATE_TEST_SUITE_P(
    Claims, LayoutBoundsTest,
    testing::Values(
        LayoutCase{"Scanlines", {16, 16, 3, 3}, true},
        LayoutCase{"LargestImage", {16384, 16384, 4, 16}, true},
        LayoutCase{"OnePixelTooMany", {16385, 16384, 4, 16}, false},
        LayoutCase{"NoPixels", {0, 16, 3, 3}, false}, LayoutCase{"NegativeHeight", {16, -1, 3, 3}, false},
        LayoutCase{"SixteenFloatChannels", {16, 16, 16, 64}, true},
        LayoutCase{"SeventeenFloatChannels", {16, 16, 17, 68}, false},
        LayoutCase{"NoChannels", {16, 16, 0, 0}, false},
        LayoutCase{"RowOf64MiB", {std::int64_t(1) << 20, 16, 4, 64}, true},
        LayoutCase{"RowBeyond64MiB", {(std::int64_t(1) << 20) + 1, 16, 4, 64}, false},
        LayoutCase{"WideFewRows", {8847368, 6, 3, 3}, true},
        LayoutCase{"StripOfTheImage", {4096, 4096, 3, 3, 0, 0, 0, 4096}, true},
        LayoutCase{"StripWithinTheSlack", {16, 16, 3, 3, 0, 0, 0, 64 * mib / 48}, true},
        LayoutCase{"StripBeyondTheSlack", {16, 16, 3, 3, 0, 0, 0, 64 * mib / 48 + 1}, false},
        LayoutCase{"StripTallerThanALargeImage", {8192, 8192, 3, 3, 0, 0, 0, 8193}, false},
        LayoutCase{"StripRowsBeyond31Bits", {16, 16, 3, 3, 0, 0, 0, -1}, false},
        LayoutCase{"StripBytesBeyond64Bits", {16, 16, 3, 3, 0, 0, 0, std::int64_t(1) << 62}, false},
        LayoutCase{"TileOfTheImage", {4096, 4096, 4, 4, 4096, 4096, 1}, true},
        LayoutCase{"TileWithinTheSlack", {16, 16, 4, 4, 4096, 4096, 1}, true},
        LayoutCase{"TileBeyondTheSlack", {16, 16, 4, 4, 4096, 4097, 1}, false},
        LayoutCase{"TileWithoutHeight", {16, 16, 4, 4, 64, 0, 1}, false},
        LayoutCase{"TileOfVolume", {16, 16, 4, 4, 64, 64, 1 << 20}, false},
        LayoutCase{
            "TileBytesBeyond64Bits", {16, 16, 4, 4, std::int64_t(1) << 40, std::int64_t(1) << 40, 1}, false}),
    caseName<LayoutCase>);

// Decoding prints nothing, and standard error stays where it was for everyone else: lines
// that another thread writes while images decode (as a fuzzer's or the tool's own would) all
// arrive, and a decoder's complaints about broken files do not.
TEST(ImageFromFile, LeavesStandardErrorToOthers) {
  const TempDir dir;
  std::vector<std::string> paths;
  const auto big = dir.file("big.png");
  writeNoise(big, 3, OIIO::TypeDesc::UINT8);
  // Four entries for the same good file. They are the only paths in the list that may decode, and
  // the final count depends on this number.
  for (int i = 0; i < 4; ++i) paths.push_back(big);
  // A broken header checksum, broken image data and a bad filter byte, each a libpng error.
  for (const std::size_t at : {std::size_t(29), std::size_t(60), std::size_t(120)}) {
    // Starts again from the good file for each position, so one byte is wrong at a time. Byte 29
    // is where the header checksum begins: 8 bytes of signature, 4 of length, 4 of type and 13 of
    // data come before it.
    auto bytes = readBytes(big);
    bytes[at] ^= 0x5a;
    paths.push_back(dir.file("broken" + std::to_string(at) + ".png"));
    writeBytes(paths.back(), bytes);
  }

  // A file named for PNG whose signature is broken.
  auto mislabelled = readBytes(big);
  // Byte 4 of the PNG signature is a carriage return. Replacing it with a line feed breaks the
  // signature and leaves the rest of the file intact.
  mislabelled[4] = '\n';
  writeBytes(dir.file("ascii.png"), mislabelled);
  paths.push_back(dir.file("ascii.png"));
  // Other decoders' complaints: files cut short, a strip with too few bytes.
  for (const char* name : {"cut.jpg", "cut.tif", "cut.exr", "cut.webp", "cut.bmp"}) {
    paths.push_back(truncatedCopy(dir, name, 3, OIIO::TypeDesc::UINT8));
  }
  // The 16 × 16 image needs 768 bytes at three 8-bit samples per pixel, so a limit of 100 ends in
  // the third row.
  const auto shortStrip = tiffClaiming({.compression = 1, .dataLimit = 100});
  writeBytes(dir.file("short.tif"), shortStrip);
  paths.push_back(dir.file("short.tif"));

  const std::string captured = dir.file("stderr.txt");
  const int saved = ::dup(2);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before standard error is redirected. Between the redirection and its undoing there
  // must be no ASSERT: an early return would leave descriptor 2 on the captured file and destroy a
  // thread that is still running, which terminates the program.
  ASSERT_GE(saved, 0);
  ASSERT_GE(sink, 0);
  ::dup2(sink, 2);
  ::close(sink);
  // Shared with the writing thread and therefore atomic: one tells it to stop, the other counts
  // the lines it wrote.
  std::atomic<bool> decoding{true};
  std::atomic<int> lines{0};
  std::thread other([&] {
    while (decoding.load()) {
      // Writes straight to the descriptor, without a stream's buffer, and counts a line only when
      // all six bytes went out. If a decode pointed descriptor 2 elsewhere even for a moment, a
      // counted line would be missing from the captured file.
      if (::write(2, "other\n", 6) == 6) ++lines;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int decoded = 0;
  // The list holds 14 paths, so 280 decodes run while the other thread keeps writing. Repeating
  // them gives a brief disturbance of standard error many chances to coincide with a line.
  for (int round = 0; round < 20; ++round) {
    for (const auto& path : paths) decoded += imageFromFile(path, testPool()) ? 1 : 0;
  }
  // The order matters: stop the thread, wait for it, then restore descriptor 2. If the descriptor
  // were restored first, a late line could be counted but land in the real standard error.
  decoding = false;
  other.join();
  ::dup2(saved, 2);
  ::close(saved);

  // Only the four good entries decode, once per round, which makes 80.
  EXPECT_EQ(decoded, 20 * 4);
  // The captured text must consist of the counted lines and nothing else. A missing line means
  // standard error was diverted, and an extra character means a decoder printed something.
  std::string expected;
  for (int i = 0; i < lines.load(); ++i) expected += "other\n";
  const auto got = readBytes(captured);
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
}

}  // namespace
}  // namespace vantera
