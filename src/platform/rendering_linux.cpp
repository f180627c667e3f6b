/*
 * Draws an image through its affine transform into an RGBA half-float buffer on the CPU. The
 * render call picks a fetcher from the source's sample type and colour space and splits the
 * target's rows among parallel bands. For each output pixel, a band maps the centre back through
 * the inverse transform, blends up to four source pixels in linear light, and encodes the result
 * again if asked. Bands write separate rows and share only data they read, so they need no lock.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/half.h"
#include "platform/parallel.h"
#include "platform/rendering.h"
#include "platform/srgb.h"

namespace vantera {
namespace {

// Widening table for half samples: exact and cheaper than converting each tap.
const std::array<float, 65536>& halfTable() {
  // A function-local static is built once, even when several bands arrive here together; the
  // others wait for it.
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> values{};
    // The index is the half's bit pattern, not its value: entry 0x3C00 holds 1.0.
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = halfToFloat(std::uint16_t(v));
    return values;
  }();
  return table;
}

// Each fetcher reads pixel `x` of a row as linear-light R G B A.
struct FetchUint16Srgb {
  const std::array<float, 65536>& table = srgbSampleToLinearTable();
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    const auto* p = reinterpret_cast<const std::uint16_t*>(row) + 4 * x;
    out[0] = table[p[0]];
    out[1] = table[p[1]];
    out[2] = table[p[2]];
    // Alpha carries no transfer curve, so it is only scaled: 65535 becomes exactly 1.
    out[3] = float(p[3]) / 65535.0f;
  }
};

struct FetchUint16Linear {
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    const auto* p = reinterpret_cast<const std::uint16_t*>(row) + 4 * x;
    for (int k = 0; k < 4; ++k) out[k] = float(p[k]) / 65535.0f;
  }
};

template <bool encoded>
struct FetchHalf {
  const std::array<float, 65536>& table = halfTable();
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    const auto* p = reinterpret_cast<const std::uint16_t*>(row) + 4 * x;
    for (int k = 0; k < 4; ++k) out[k] = table[p[k]];
    if constexpr (encoded) {
      for (int k = 0; k < 3; ++k) out[k] = srgbToLinear(out[k]);
    }
  }
};

template <bool encoded>
struct FetchFloat {
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    // Copying four floats as bytes asks no alignment of the row.
    std::memcpy(out, row + 16 * x, 16);
    if constexpr (encoded) {
      for (int k = 0; k < 3; ++k) out[k] = srgbToLinear(out[k]);
    }
  }
};

// Keeps a coordinate in a range where the integer conversions below are defined; NaN goes to
// the low end. Huge shifts and zooms thus sample the clamped edge instead of overflowing.
double bounded(double value, double low, double high) {
  // Written as negated comparisons because every comparison with NaN is false, which sends NaN
  // into this first return.
  if (!(value >= low)) return low;
  if (!(value <= high)) return high;
  return value;
}

// Renders rows `rowBegin` up to but not including `rowEnd`. The source must be at least 1 x 1,
// since clamping to `w - 1` or `h - 1` needs a range that is not empty; render() handles empty
// images before coming here.
template <class Fetch>
void renderRows(const Image& image, PixelBuffer& target, const Rect& bounds, ColorSpace colorSpace,
                std::int64_t rowBegin, std::int64_t rowEnd) {
  const Fetch fetch;
  const ImagePixels& pixels = image.pixels;
  const std::int64_t w = pixels.width;
  const std::int64_t h = pixels.height;
  const std::int64_t outWidth = target.width;
  const Affine inverse = inverted(image.transform);
  const bool clamp = image.clampedToExtent;
  // Row 0 is the top while y grows upwards: with bounds.y 0 and height 4, row 0 has its centre at
  // y 3.5 and row 3 at 0.5.
  const double top = bounds.y + double(target.height);
  std::vector<float> row(std::size_t(outWidth) * 4);

  for (std::int64_t r = rowBegin; r < rowEnd; ++r) {
    const double py = top - double(r) - 0.5;
    // The far edge is excluded, so two crops that share an edge never both claim a pixel centre
    // lying on it.
    const bool rowCropped = image.cropped && !(py >= image.crop.y && py < image.crop.y + image.crop.height);
    for (std::int64_t x = 0; x < outWidth; ++x) {
      float* out = row.data() + 4 * x;
      const double px = bounds.x + double(x) + 0.5;
      if (rowCropped || (image.cropped && !(px >= image.crop.x && px < image.crop.x + image.crop.width))) {
        std::fill(out, out + 4, 0.0f);
        continue;
      }
      // Pixel centres sit at half-integers, so integer shifts land exactly on source pixels.
      const Point source = apply(inverse, {px, py});
      // The limits lie far enough out that both taps stay outside: at -2 they are columns -2 and
      // -1, at w + 1 they are w + 1 and w + 2.
      const double u = bounded(source.x - 0.5, -2.0, double(w) + 1.0);
      // Flips y, as source rows also run from the top: with h 4, a source y of 3.5 gives row 0.
      const double v = bounded(double(h) - 0.5 - source.y, -2.0, double(h) + 1.0);
      const double u0 = std::floor(u);
      const double v0 = std::floor(v);
      // The fraction is the share of the further tap: u 2.25 takes 0.75 of column 2 and 0.25 of
      // column 3.
      const auto fx = float(u - u0);
      const auto fy = float(v - v0);
      const auto x0 = std::int64_t(u0);
      const auto y0 = std::int64_t(v0);

      float sum[4] = {0, 0, 0, 0};
      const std::int64_t columns[2] = {x0, x0 + 1};
      const std::int64_t rows[2] = {y0, y0 + 1};
      const float columnWeights[2] = {1.0f - fx, fx};
      const float rowWeights[2] = {1.0f - fy, fy};
      for (int j = 0; j < 2; ++j) {
        // Skipping zero weights saves reads on exact hits and keeps an infinite sample from
        // turning the sum into NaN through 0 * infinity.
        if (rowWeights[j] == 0.0f) continue;
        std::int64_t sy = rows[j];
        if (sy < 0 || sy >= h) {
          if (!clamp) continue;
          sy = std::clamp<std::int64_t>(sy, 0, h - 1);
        }
        const std::byte* sourceRow = pixels.data + std::size_t(sy) * pixels.bytesPerRow;
        for (int i = 0; i < 2; ++i) {
          const float weight = rowWeights[j] * columnWeights[i];
          if (weight == 0.0f) continue;
          std::int64_t sx = columns[i];
          if (sx < 0 || sx >= w) {
            // A tap outside adds nothing and the weights are not rescaled, so edges fade out: at u
            // -0.5 only column 0 counts, giving half its colour and alpha.
            if (!clamp) continue;
            sx = std::clamp<std::int64_t>(sx, 0, w - 1);
          }
          float sample[4];
          fetch(sourceRow, sx, sample);
          for (int k = 0; k < 4; ++k) sum[k] += weight * sample[k];
        }
      }
      // Encoding comes after the blend, so that light is averaged and not encoded values; alpha
      // stays as it is.
      if (colorSpace == ColorSpace::srgb) {
        for (int k = 0; k < 3; ++k) sum[k] = linearToSrgb(sum[k]);
      }
      std::copy(sum, sum + 4, out);
    }
    auto* destination = reinterpret_cast<std::uint16_t*>(baseAddress(target) + std::size_t(r) * target.bytesPerRow);
    floatsToHalves(row.data(), destination, row.size());
  }
}

class LinuxRenderContext final : public RenderContext {
 public:
  void render(const Image& image, PixelBuffer& target, const Rect& bounds, ColorSpace colorSpace) override {
    if (target.format != pixelFormatRgbaHalf || baseAddress(target) == nullptr) return;
    const ImagePixels& pixels = image.pixels;
    const bool empty = pixels.data == nullptr || pixels.width < 1 || pixels.height < 1;
    const bool encoded = pixels.colorSpace == ColorSpace::srgb;
    // The fetcher passed in only carries its type; renderRows makes its own, so the sample format
    // is settled once per band instead of per pixel.
    auto rows = [&](auto fetch, std::int64_t begin, std::int64_t end) {
      renderRows<decltype(fetch)>(image, target, bounds, colorSpace, begin, end);
    };
    parallelFor(target.height, 8, [&](std::int64_t begin, std::int64_t end) {
      if (empty) {
        for (std::int64_t r = begin; r < end; ++r) {
          // Clears the 8 bytes of each pixel to transparent black and leaves any row padding
          // alone.
          std::memset(baseAddress(target) + std::size_t(r) * target.bytesPerRow, 0, std::size_t(target.width) * 8);
        }
        return;
      }
      switch (pixels.sampleType) {
        case SampleType::uint16:
          if (encoded) rows(FetchUint16Srgb{}, begin, end);
          else rows(FetchUint16Linear{}, begin, end);
          break;
        case SampleType::half:
          if (encoded) rows(FetchHalf<true>{}, begin, end);
          else rows(FetchHalf<false>{}, begin, end);
          break;
        case SampleType::float32:
          if (encoded) rows(FetchFloat<true>{}, begin, end);
          else rows(FetchFloat<false>{}, begin, end);
          break;
      }
    });
  }
};

}  // namespace

std::unique_ptr<RenderContext> makeRenderContext() { return std::make_unique<LinuxRenderContext>(); }

}  // namespace vantera
