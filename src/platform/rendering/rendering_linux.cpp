#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/half.h"
#include "base/parallel.h"
#include "base/plane.h"
#include "base/srgb.h"
#include "platform/rendering/rendering.h"

namespace vantera {
namespace {

// Widening table for half samples: exact and cheaper than converting each tap.
const std::array<float, 65536>& halfTable() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> values{};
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
    out[3] = float(p[3]) / 65535.0f;
  }
};

struct FetchHalf {
  const std::array<float, 65536>& table = halfTable();
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    const auto* p = reinterpret_cast<const std::uint16_t*>(row) + 4 * x;
    for (int k = 0; k < 4; ++k) out[k] = table[p[k]];
  }
};

struct FetchFloatSrgb {
  void operator()(const std::byte* row, std::int64_t x, float* out) const {
    std::memcpy(out, row + 16 * x, 16);
    for (int k = 0; k < 3; ++k) out[k] = srgbToLinear(out[k]);
  }
};

// Keeps a coordinate in a range where the integer conversions below are defined; NaN goes to
// the low end. Huge shifts and zooms thus sample the clamped edge instead of overflowing.
double bounded(double value, double low, double high) {
  if (!(value >= low)) return low;
  if (!(value <= high)) return high;
  return value;
}

// The two source samples of one output position along one axis, and their weights. Taps outside
// the source are moved onto its edge; for an unclamped image they weigh nothing instead.
struct Taps {
  std::int64_t first = 0;
  std::int64_t second = 0;
  float firstWeight = 0;
  float secondWeight = 0;
};

Taps tapsAt(double coordinate, std::int64_t size, bool clamp, bool inside) {
  Taps taps;
  if (!inside) return taps;
  const double position = bounded(coordinate, -2.0, double(size) + 1.0);
  const double floor = std::floor(position);
  const auto fraction = float(position - floor);
  const auto index = std::int64_t(floor);
  taps.first = std::clamp<std::int64_t>(index, 0, size - 1);
  taps.second = std::clamp<std::int64_t>(index + 1, 0, size - 1);
  const bool firstInside = clamp || (index >= 0 && index < size);
  const bool secondInside = clamp || (index + 1 >= 0 && index + 1 < size);
  taps.firstWeight = firstInside ? 1.0f - fraction : 0.0f;
  taps.secondWeight = secondInside ? fraction : 0.0f;
  return taps;
}

// Pixel centres sit at half-integers, so integer shifts land exactly on source pixels and need
// one tap; a source row is resampled across once and reused by the output rows that share it.
template <class Fetch>
void renderRows(const Image& image, PixelBuffer& target, const Rect& bounds, const std::vector<Taps>& columns,
                std::int64_t rowBegin, std::int64_t rowEnd) {
  const Fetch fetch;
  const ImagePixels& pixels = image.pixels;
  const Affine inverse = inverted(image.transform);
  const std::int64_t outWidth = target.width;
  const std::size_t rowFloats = std::size_t(outWidth) * 4;
  const auto targetRows = planeOf<std::uint16_t>(target);
  const bool singleTapColumns =
      std::all_of(columns.begin(), columns.end(), [](const Taps& t) { return t.secondWeight == 0.0f; });

  // Scratch of the stripe: two resampled source rows and the output row.
  std::vector<float> scratch(rowFloats * 3);
  float* resampled[2] = {scratch.data(), scratch.data() + rowFloats};
  std::int64_t resampledRow[2] = {-1, -1};
  float* out = scratch.data() + 2 * rowFloats;

  auto across = [&](std::int64_t sourceRow) -> const float* {
    for (int k = 0; k < 2; ++k) {
      if (resampledRow[k] == sourceRow) return resampled[k];
    }
    const int slot = resampledRow[0] < resampledRow[1] ? 0 : 1;
    float* row = resampled[slot];
    resampledRow[slot] = sourceRow;
    const std::byte* source = pixels.row(sourceRow);
    float first[4];
    float second[4];
    for (std::int64_t x = 0; x < outWidth; ++x) {
      const Taps& t = columns[std::size_t(x)];
      float* pixel = row + 4 * x;
      fetch(source, t.first, first);
      if (singleTapColumns) {
        for (int c = 0; c < 4; ++c) pixel[c] = t.firstWeight * first[c];
        continue;
      }
      fetch(source, t.second, second);
      for (int c = 0; c < 4; ++c) pixel[c] = t.firstWeight * first[c] + t.secondWeight * second[c];
    }
    return row;
  };

  const double top = bounds.y + double(target.height);
  for (std::int64_t r = rowBegin; r < rowEnd; ++r) {
    const double py = top - double(r) - 0.5;
    const bool inside = !image.cropped || (py >= image.crop.y && py < image.crop.y + image.crop.height);
    const double sourceY = inverse.d * py + inverse.ty;
    const Taps t =
        tapsAt(double(pixels.height) - 0.5 - sourceY, pixels.height, image.clampedToExtent, inside);
    if (t.firstWeight == 0.0f && t.secondWeight == 0.0f) {
      std::fill(out, out + rowFloats, 0.0f);
    } else if (t.secondWeight == 0.0f) {
      const float* a = across(t.first);
      for (std::size_t i = 0; i < rowFloats; ++i) out[i] = t.firstWeight * a[i];
    } else if (t.firstWeight == 0.0f) {
      const float* b = across(t.second);
      for (std::size_t i = 0; i < rowFloats; ++i) out[i] = t.secondWeight * b[i];
    } else {
      const float* a = across(t.first);
      const float* b = across(t.second);
      for (std::size_t i = 0; i < rowFloats; ++i) out[i] = t.firstWeight * a[i] + t.secondWeight * b[i];
    }
    floatsToHalves(out, targetRows.row(r), rowFloats);
  }
}

// Half-float results of every 16-bit sRGB sample: colour decoded to linear light, alpha scaled.
struct HalfSampleTables {
  std::array<std::uint16_t, 65536> colour{};
  std::array<std::uint16_t, 65536> alpha{};
};

const HalfSampleTables& halfSampleTables() {
  static const HalfSampleTables tables = [] {
    HalfSampleTables made;
    const auto& linear = srgbSampleToLinearTable();
    for (std::size_t v = 0; v < 65536; ++v) {
      made.colour[v] = floatToHalf(linear[v]);
      made.alpha[v] = floatToHalf(float(v) / 65535.0f);
    }
    return made;
  }();
  return tables;
}

// Whole-pixel offset (dx, dy) [pixels, dy downwards] from output to source when the image is
// an sRGB RGBA16 bitmap moved by whole pixels only, so every output pixel is one source pixel.
std::optional<std::pair<std::int64_t, std::int64_t>> wholePixelOffset(const Image& image, const Rect& bounds,
                                                                      const PixelBuffer& target) {
  const Affine t = image.transform;
  const ImagePixels& pixels = image.pixels;
  if (pixels.sampleType != SampleType::uint16 || image.cropped || t.a != 1 || t.b != 0 || t.c != 0 ||
      t.d != 1) {
    return std::nullopt;
  }
  const double dx = bounds.x - t.tx;
  const double dy = double(pixels.height) - (bounds.y + double(target.height)) + t.ty;
  if (dx != std::trunc(dx) || dy != std::trunc(dy) || std::fabs(dx) > 1e15 || std::fabs(dy) > 1e15) {
    return std::nullopt;
  }
  return std::pair{std::int64_t(dx), std::int64_t(dy)};
}

// The same pixels as the resampling path gives for a whole-pixel move, by table look-up alone.
void copyRows(const Image& image, PixelBuffer& target, std::int64_t dx, std::int64_t dy,
              std::int64_t rowBegin, std::int64_t rowEnd) {
  const HalfSampleTables& tables = halfSampleTables();
  const ImagePixels& pixels = image.pixels;
  // The output columns whose source column lies inside the image; the others are the edge column
  // of a clamped image, or nothing.
  const std::int64_t inBegin = std::clamp<std::int64_t>(-dx, 0, target.width);
  const std::int64_t inEnd = std::clamp<std::int64_t>(pixels.width - dx, inBegin, target.width);
  const auto targetRows = planeOf<std::uint16_t>(target);
  for (std::int64_t r = rowBegin; r < rowEnd; ++r) {
    std::uint16_t* out = targetRows.row(r);
    std::int64_t sy = r + dy;
    const bool rowInside = sy >= 0 && sy < pixels.height;
    if (!rowInside && !image.clampedToExtent) {
      std::fill(out, out + 4 * target.width, std::uint16_t(0));
      continue;
    }
    sy = std::clamp<std::int64_t>(sy, 0, pixels.height - 1);
    const auto* row = reinterpret_cast<const std::uint16_t*>(pixels.row(sy));
    const auto copy = [&](std::int64_t x, std::int64_t sx) {
      const std::uint16_t* p = row + 4 * sx;
      const std::uint16_t pixel[4] = {tables.colour[p[0]], tables.colour[p[1]], tables.colour[p[2]],
                                      tables.alpha[p[3]]};
      std::memcpy(out + 4 * x, pixel, sizeof pixel);
    };
    const auto edge = [&](std::int64_t x) {
      if (image.clampedToExtent) return copy(x, std::clamp<std::int64_t>(x + dx, 0, pixels.width - 1));
      std::fill(out + 4 * x, out + 4 * x + 4, std::uint16_t(0));
    };
    for (std::int64_t x = 0; x < inBegin; ++x) edge(x);
    for (std::int64_t x = inBegin; x < inEnd; ++x) copy(x, x + dx);
    for (std::int64_t x = inEnd; x < target.width; ++x) edge(x);
  }
}

// Where each output column samples the source, shared by all rows.
std::vector<Taps> columnTaps(const Image& image, const Rect& bounds, std::int64_t outWidth) {
  const Affine inverse = inverted(image.transform);
  std::vector<Taps> columns(static_cast<std::size_t>(outWidth));
  for (std::int64_t x = 0; x < outWidth; ++x) {
    const double px = bounds.x + double(x) + 0.5;
    const bool inside = !image.cropped || (px >= image.crop.x && px < image.crop.x + image.crop.width);
    const double sourceX = inverse.a * px + inverse.tx;
    columns[std::size_t(x)] = tapsAt(sourceX - 0.5, image.pixels.width, image.clampedToExtent, inside);
  }
  return columns;
}

// Resamples every row of the target, spread over all cores.
template <class Fetch>
void resample(const Image& image, PixelBuffer& target, const Rect& bounds, const WorkPool& pool) {
  const std::vector<Taps> columns = columnTaps(image, bounds, target.width);
  pool.parallelFor(target.height, 8, [&](std::int64_t begin, std::int64_t end) {
    renderRows<Fetch>(image, target, bounds, columns, begin, end);
  });
}

class LinuxRenderContext final : public RenderContext {
 public:
  explicit LinuxRenderContext(const WorkPool& pool) : pool_(pool) {}

  Status render(const Image& image, PixelBuffer& target, const Rect& bounds) override {
    if (target.format != pixelFormatRgbaHalf || baseAddress(target) == nullptr) {
      return fault(Fault::bufferUnreadable);
    }
    draw(image, target, bounds);
    return std::nullopt;
  }

 private:
  void draw(const Image& image, PixelBuffer& target, const Rect& bounds) const {
    const ImagePixels& pixels = image.pixels;
    if (pixels.data == nullptr || pixels.width < 1 || pixels.height < 1) {
      const auto targetRows = planeOf<std::byte>(target);
      pool_.parallelFor(target.height, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
          std::memset(targetRows.row(r), 0, std::size_t(target.width) * 8);
      });
      return;
    }
    if (const auto offset = wholePixelOffset(image, bounds, target)) {
      pool_.parallelFor(target.height, 16, [&](std::int64_t begin, std::int64_t end) {
        copyRows(image, target, offset->first, offset->second, begin, end);
      });
      return;
    }
    switch (pixels.sampleType) {
      case SampleType::uint16:
        return resample<FetchUint16Srgb>(image, target, bounds, pool_);
      case SampleType::half:
        return resample<FetchHalf>(image, target, bounds, pool_);
      case SampleType::float32:
        return resample<FetchFloatSrgb>(image, target, bounds, pool_);
    }
  }

  const WorkPool& pool_;
};

}  // namespace

std::unique_ptr<RenderContext> makeRenderContext(const WorkPool& pool) {
  return std::make_unique<LinuxRenderContext>(pool);
}

}  // namespace vantera
