/*
 * Turns the native rows of the format decoders into four-channel pixels, 16-bit integer or float,
 * for the kept part of an image. keepPixels allocates that part and makeRowBand a buffer; for each
 * file row bandRow says where to write, and flushBand widens the gathered rows in parallel through
 * widenRow. A full band is converted only when the next kept row arrives, so a decoder must call
 * flushBand once more after its last row, before it uses imageOf.
 */
#include "platform/image_files/decoding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "base/half.h"
#include "base/plane.h"
#include "base/srgb.h"

namespace vantera {
namespace {

constexpr float largestHalf = 65504.0f;

// The channel count is a template argument, so the choice of layout is made at compile time and
// the loop over pixels carries no branch for it.
template <int channels, class In, class Out, class Colour, class Alpha>
void widenPixels(const In* in, Out* out, std::int64_t count, Out opaque, Colour colour, Alpha alpha) {
  for (std::int64_t i = 0; i < count; ++i, in += channels, out += 4) {
    if constexpr (channels >= 3) {
      out[0] = colour(in[0]);
      out[1] = colour(in[1]);
      out[2] = colour(in[2]);
    } else {
      out[0] = out[1] = out[2] = colour(in[0]);
    }
    if constexpr (channels == 2) {
      out[3] = alpha(in[1]);
    } else if constexpr (channels == 4) {
      out[3] = alpha(in[3]);
    } else {
      out[3] = opaque;
    }
  }
}

// Both pointers must be aligned for In and Out. Any count other than 1, 2 or 3 is read as 4
// samples per pixel, so channels must lie in 1 to 4.
template <class In, class Out, class Colour, class Alpha>
void widenAs(const std::byte* in, int channels, std::byte* out, std::int64_t width, Out opaque, Colour colour,
             Alpha alpha) {
  const auto* from = reinterpret_cast<const In*>(in);
  auto* to = reinterpret_cast<Out*>(out);
  switch (channels) {
    case 1:
      return widenPixels<1>(from, to, width, opaque, colour, alpha);
    case 2:
      return widenPixels<2>(from, to, width, opaque, colour, alpha);
    case 3:
      return widenPixels<3>(from, to, width, opaque, colour, alpha);
    default:
      return widenPixels<4>(from, to, width, opaque, colour, alpha);
  }
}

}  // namespace

std::int64_t wholeDecodeBudget(const KeptRegion& kept) {
  constexpr std::int64_t least = std::int64_t(96) << 20;
  constexpr std::int64_t most = std::int64_t(4) << 30;
  std::int64_t pixels = 0;
  // Must come before the product: two negative sides would multiply to a positive count.
  if (kept.width <= 0 || kept.height <= 0) return least;
  // Comparing with most / 16 keeps the later multiplication by 16 from overflowing. The default
  // region, 2^28 × 2^28, ends here at 4 GiB; 4000 × 3000 goes on and gives 192,000,000 bytes.
  if (__builtin_mul_overflow(kept.width, kept.height, &pixels) || pixels > most / 16) return most;
  return std::max(least, pixels * 16);
}

std::int64_t nativePixelBytes(const NativeLayout& layout) {
  const std::int64_t sampleBytes = layout.sample == NativeSample::uint8     ? 1
                                   : layout.sample == NativeSample::float32 ? 4
                                                                            : 2;
  return sampleBytes * layout.channels;
}

// The bound is the encoded form of the largest half, because the samples are encoded too. NaN is
// tested first, since std::clamp would hand it back unchanged.
float finiteColour(float encoded) {
  static const float largest = linearToSrgb(largestHalf);
  if (std::isnan(encoded)) return 0.0f;
  return std::clamp(encoded, -largest, largest);
}

float finiteAlpha(float alpha) {
  if (std::isnan(alpha)) return 1.0f;
  return std::clamp(alpha, -largestHalf, largestHalf);
}

std::optional<KeptPixels> keepPixels(std::int64_t fileWidth, std::int64_t fileHeight, NativeSample sample,
                                     const DecodeRequest& request) {
  // One channel of one byte stands in for the real layout, so this checks the pixel count and row
  // width only.
  if (!layoutWithinBounds({fileWidth, fileHeight, 1, 1}) || request.keepWidth < 1 || request.keepHeight < 1) {
    return std::nullopt;
  }
  KeptPixels kept;
  kept.fileWidth = fileWidth;
  kept.fileHeight = fileHeight;
  kept.width = std::min(fileWidth, request.keepWidth);
  kept.height = std::min(fileHeight, request.keepHeight);
  // With 1000 file rows and 300 kept, firstRow is 700: file rows 700 to 999 become kept rows 0 to
  // 299.
  kept.firstRow = fileHeight - kept.height;
  const bool isFloat = sample == NativeSample::half || sample == NativeSample::float32;
  kept.sampleType = isFloat ? SampleType::float32 : SampleType::uint16;
  kept.rowBytes = std::size_t(kept.width) * (isFloat ? 16 : 8);
  const std::size_t bytes = kept.rowBytes * std::size_t(kept.height);
  // The array form of the deleter must match new[]; nothrow makes a failed pixel allocation show
  // up as null.
  kept.pixels =
      std::shared_ptr<std::byte>(new (std::nothrow) std::byte[bytes](), std::default_delete<std::byte[]>());
  if (!kept.pixels) return std::nullopt;
  return kept;
}

std::byte* keptRow(const KeptPixels& kept, std::int64_t fileRow) {
  if (fileRow < kept.firstRow || fileRow >= kept.fileHeight) return nullptr;
  return PlaneView<std::byte>{kept.pixels.get(), kept.width, kept.height, kept.rowBytes}.row(fileRow -
                                                                                             kept.firstRow);
}

// Writes 8 or 16 bytes per pixel according to layout.sample, so `kept` must come from keepPixels
// with the same kind of sample, or the row would be overrun.
void widenRow(const std::byte* in, const NativeLayout& layout, const KeptPixels& kept, std::byte* out) {
  const int c = layout.channels;
  const std::int64_t w = kept.width;
  switch (layout.sample) {
    case NativeSample::uint8: {
      // 257 maps 0 to 255 exactly onto 0 to 65535: 128 becomes 32896 and 255 becomes 65535.
      const auto wide = [](std::uint8_t v) { return std::uint16_t(v * 257); };
      return widenAs<std::uint8_t, std::uint16_t>(in, c, out, w, 65535, wide, wide);
    }
    case NativeSample::uint16: {
      const auto same = [](std::uint16_t v) { return v; };
      return widenAs<std::uint16_t, std::uint16_t>(in, c, out, w, 65535, same, same);
    }
    case NativeSample::half:
      return widenAs<std::uint16_t, float>(
          in, c, out, w, 1.0f, [](std::uint16_t v) { return finiteColour(halfToFloat(v)); },
          [](std::uint16_t v) { return finiteAlpha(halfToFloat(v)); });
    case NativeSample::float32:
      return widenAs<float, float>(in, c, out, w, 1.0f, finiteColour, finiteAlpha);
  }
}

std::optional<RowBand> makeRowBand(const NativeLayout& layout, std::int64_t rowPixels) {
  RowBand band;
  band.layout = layout;
  // Dividing the budget avoids overflow in the row size; it needs at least one channel, or the
  // divisor is zero.
  if (rowPixels < 1 || rowPixels > blockBudget / nativePixelBytes(layout)) return std::nullopt;
  band.nativeRowBytes = rowPixels * nativePixelBytes(layout);
  // Bands of about a megapixel: enough rows to spread, few enough to stay small.
  band.capacity = std::clamp<std::int64_t>((std::int64_t(1) << 20) / rowPixels, 1,
                                           blockBudget / 2 / band.nativeRowBytes + 1);
  try {
    band.bytes.resize(std::size_t(band.capacity * band.nativeRowBytes));
    band.scratch.resize(std::size_t(band.nativeRowBytes));
    band.fileRows.reserve(std::size_t(band.capacity));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return band;
}

namespace {

// The band's native rows as a plane of bytes.
PlaneView<std::byte> nativeRows(RowBand& band) {
  return {band.bytes.data(), band.nativeRowBytes / nativePixelBytes(band.layout), band.capacity,
          std::size_t(band.nativeRowBytes)};
}

}  // namespace

std::byte* bandRow(RowBand& band, const KeptPixels& kept, std::int64_t fileRow,
                   const DecodeRequest& request) {
  // Skipped rows share one scratch row, each overwriting the one before.
  if (keptRow(kept, fileRow) == nullptr) return band.scratch.data();
  // Flushing waits until here because the row handed out last is filled by the decoder only after
  // bandRow returns. Each row must therefore be complete before the next call.
  if (std::int64_t(band.fileRows.size()) == band.capacity) flushBand(band, kept, request);
  std::byte* row = nativeRows(band).row(std::int64_t(band.fileRows.size()));
  band.fileRows.push_back(fileRow);
  return row;
}

void flushBand(RowBand& band, const KeptPixels& kept, const DecodeRequest& request) {
  const auto rows = std::int64_t(band.fileRows.size());
  if (rows == 0) return;
  // The second argument is the number of rows that make up about 65536 kept pixels: 65 rows at a
  // width of 1000, one row for very wide images.
  request.pool->parallelFor(rows, std::max<std::int64_t>(1, (std::int64_t(1) << 16) / kept.width),
                            [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t r = begin; r < end; ++r) {
                                widenRow(nativeRows(band).row(r), band.layout, kept,
                                         keptRow(kept, band.fileRows[std::size_t(r)]));
                              }
                            });
  // Makes the band's rows free for reuse, and a repeated flush does nothing.
  band.fileRows.clear();
  getOn(request);
}

void getOn(const DecodeRequest& request) {
  if (request.progress != nullptr) ++*request.progress;
}

Image imageOf(const KeptPixels& kept) {
  Image image;
  image.pixels = {{kept.pixels.get(), kept.width, kept.height, kept.rowBytes}, kept.sampleType, kept.pixels};
  return image;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(int fd, std::int64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size > limit) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(std::size_t(info.st_size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // pread may return fewer bytes than asked, so reading goes on from `at`. A return of 0 means the
  // file shrank after fstat and counts as failure; an empty file gives an empty vector.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    at += std::size_t(got);
  }
  return bytes;
}

}  // namespace vantera
