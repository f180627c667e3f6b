/*
 * Turns linear half-float pixels into packed 16-bit RGBA samples, through a scalar path and a
 * faster table path that is built from it. Whole frames are converted in parallel row ranges,
 * either into new memory or over the buffer's own. Both formats take 8 bytes per pixel, which is
 * what makes the in-place form possible.
 */
#include "frames/rgba16.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/half.h"
#include "base/parallel.h"
#include "base/plane.h"
#include "frames/buffer.h"

namespace vantera {

float encode(float x) {
  // NaN fails this comparison and so becomes 0, as negative values do.
  float c = x > 0.0f ? x : 0.0f;
  if (c > 1.0f) c = 1.0f;
  if (c <= 0.0031308f) return c * 12.92f;
  // Kept as two roundings on purpose; this file is built without contraction.
  const float scaled = std::pow(c, 0.4166666666666667f) * 1.055f;
  return scaled + -0.055f;
}

namespace {

// Expects a value already clamped to 0 to 1, since the cast would wrap anything larger. At 0.5 the
// product is 32767.5, which lround takes to 32768.
std::uint16_t roundSample(float value) {
  const float p = value * 65535.0f;
  return std::uint16_t(std::lround(p));
}

// Every half bit pattern has one output sample, so both conversions become table look-ups.
struct SampleTables {
  std::array<std::uint16_t, 65536> colour{};
  std::array<std::uint16_t, 65536> alpha{};
};

// Built on first use; initialisation of a static local is thread-safe, so pool workers arriving
// together wait for one finished table.
const SampleTables& sampleTables() {
  static const SampleTables tables = [] {
    SampleTables made;
    for (std::size_t h = 0; h < 65536; ++h) {
      const float value = halfToFloat(std::uint16_t(h));
      made.colour[h] = colourSample(value);
      made.alpha[h] = alphaSample(value);
    }
    return made;
  }();
  return tables;
}

void storeLittleEndian(std::byte* out, std::uint16_t value) {
  out[0] = std::byte(value & 0xffu);
  out[1] = std::byte(value >> 8);
}

}  // namespace

std::uint16_t colourSample(float linear) { return roundSample(encode(linear)); }

std::uint16_t alphaSample(float alpha) {
  // NaN would pass both comparisons below unchanged and reach lround, whose result is then
  // unspecified.
  if (std::isnan(alpha)) return 0;
  const float c = alpha <= 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
  return roundSample(c);
}

void rawRow(const std::uint16_t* halves, std::byte* out, std::int64_t width) {
  const SampleTables& tables = sampleTables();
  auto* samples = reinterpret_cast<std::uint16_t*>(out);
  for (std::int64_t x = 0; x < width; ++x) {
    const std::uint16_t* in = halves + 4 * x;
    // All four samples are looked up before any is stored, because `out` may be the same memory as
    // `halves`.
    std::uint16_t pixel[4] = {tables.colour[in[0]], tables.colour[in[1]], tables.colour[in[2]],
                              tables.alpha[in[3]]};
    if constexpr (std::endian::native != std::endian::little) {
      for (auto& sample : pixel) sample = std::uint16_t((sample >> 8) | (sample << 8));
    }
    std::memcpy(samples + 4 * x, pixel, sizeof pixel);
  }
}

void rawRowReference(const std::uint16_t* halves, std::byte* out, std::int64_t width) {
  for (std::int64_t i = 0; i < 4 * width; ++i) {
    const float value = halfToFloat(halves[i]);
    storeLittleEndian(out + 2 * i, i % 4 == 3 ? alphaSample(value) : colourSample(value));
  }
}

void rawRows(const PixelBuffer& buffer, std::byte* frame, std::int64_t begin, std::int64_t end) {
  // Rows are read at the buffer's own stride; the padding is never touched.
  const auto halves = planeOf<const std::uint16_t>(buffer);
  const PlaneView<std::byte> out = packedPlane(frame, buffer.width, buffer.height, 8);
  for (std::int64_t y = begin; y < end; ++y) rawRow(halves.row(y), out.row(y), buffer.width);
}

Result<ByteString> raw(const PixelBuffer& buffer, const WorkPool& pool) {
  if (baseAddress(buffer) == nullptr) return fault(Fault::bufferUnreadable);
  // Widened before multiplying, so the byte count is computed in std::size_t.
  ByteString frame = allocateBytes(std::size_t(buffer.width) * 8 * std::size_t(buffer.height));
  if (!frame.data) return fault(Fault::noMemory);
  pool.parallelFor(buffer.height, 16, [&](std::int64_t begin, std::int64_t end) {
    rawRows(buffer, frame.data.get(), begin, end);
  });
  return frame;
}

Result<std::span<const std::byte>> rawInPlace(PixelBuffer& buffer, const WorkPool& pool) {
  std::byte* base = baseAddress(buffer);
  if (base == nullptr) return fault(Fault::bufferUnreadable);
  const std::int64_t width = buffer.width;
  const std::int64_t height = buffer.height;
  const std::size_t rowBytes = std::size_t(width) * 8;
  const auto rows = planeOf<std::byte>(buffer);
  // Rows are converted at their original stride, so ranges running in parallel never touch each
  // other's memory. Closing them up must wait until all are converted, as a moved row may land on
  // its neighbour.
  pool.parallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      std::byte* row = rows.row(y);
      rawRow(reinterpret_cast<const std::uint16_t*>(row), row, width);
    }
  });
  // Padded rows close up from the top, each moving only onto rows already moved.
  if (rows.stride != rowBytes) {
    // Row 0 is already in place. With 24-byte rows at a stride of 32, row 1 moves from byte 32 to
    // 24 and overlaps itself, hence memmove and ascending order.
    const PlaneView<std::byte> closed = packedPlane(base, width, height, 8);
    for (std::int64_t y = 1; y < height; ++y) std::memmove(closed.row(y), rows.row(y), rowBytes);
  }
  return std::span<const std::byte>(base, rowBytes * std::size_t(height));
}

}  // namespace vantera
