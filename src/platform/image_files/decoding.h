// What the format decoders share: the part of an image a decode keeps, the native rows they hand
// over, how those become the image's samples, and the budgets that bound their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "platform/image_files/image_files.h"

namespace vantera {

// Scratch that one block of a file (a strip, a tile, a chunk of scanlines, a band of rows read
// at once) may take inside a decoder, whatever the image's size.
inline constexpr std::int64_t blockBudget = std::int64_t(48) << 20;

// What a format decoder is asked for: the bottom-left keepWidth × keepHeight pixels of the
// file's image, memory for a decode that must hold the whole picture, rows converted on `pool`.
struct DecodeRequest {
  std::int64_t keepWidth = 0;
  std::int64_t keepHeight = 0;
  std::int64_t wholeBudget = 0;
  const WorkPool* pool = nullptr;
  Progress* progress = nullptr;
};

// Samples of a native row as a decoder gives them, channels interleaved.
enum class NativeSample { uint8, uint16, half, float32 };

// The layout of a native row: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA samples per pixel.
struct NativeLayout {
  NativeSample sample = NativeSample::uint8;
  int channels = 0;
};

std::int64_t nativePixelBytes(const NativeLayout& layout);

// The kept part of a file's image: file rows firstRow … fileHeight - 1, columns 0 … width - 1.
struct KeptPixels {
  std::int64_t fileWidth = 0;
  std::int64_t fileHeight = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t firstRow = 0;
  SampleType sampleType = SampleType::uint16;
  std::size_t rowBytes = 0;
  std::shared_ptr<std::byte> pixels;
};

// Room for the kept part of a fileWidth × fileHeight image whose samples are `sample`, zeroed
// (transparent black). None when the claimed size is beyond layoutWithinBounds or the memory
// cannot be had.
std::optional<KeptPixels> keepPixels(std::int64_t fileWidth, std::int64_t fileHeight, NativeSample sample,
                                     const DecodeRequest& request);

// Where file row `fileRow` goes, or null when it is not kept.
std::byte* keptRow(const KeptPixels& kept, std::int64_t fileRow);

// Converts the first kept.width pixels of a native row into the kept row `out`. Grey spreads to
// G and B, a missing alpha is opaque; integer samples become 16-bit ones, float samples are made
// finite (finiteColour, finiteAlpha).
void widenRow(const std::byte* in, const NativeLayout& layout, const KeptPixels& kept, std::byte* out);

// Float samples made finite, once, as images load, so that nothing non-finite reaches the
// working buffers (whose halves would carry it into every in-between frame): a NaN colour sample
// becomes 0 and a NaN alpha 1, so that no pixel turns transparent; a colour sample whose linear
// light would pass the largest finite half (65504), infinities included, becomes the sRGB-encoded
// value of that largest half, with its sign; alpha is held to ±65504. Every other value stays.
float finiteColour(float encoded);
float finiteAlpha(float alpha);

// Native rows gathered and converted a band at a time, across the pool's cores.
struct RowBand {
  NativeLayout layout;
  std::int64_t nativeRowBytes = 0;
  std::int64_t capacity = 0;
  std::vector<std::byte> bytes;
  std::vector<std::int64_t> fileRows;  // the kept file row of each gathered row
  std::vector<std::byte> scratch;      // where rows that are not kept are decoded
};

// A band for native rows of `rowPixels` pixels in `layout`, of as many rows as stay within
// blockBudget (at least one). None when even one row is beyond it or the memory cannot be had.
std::optional<RowBand> makeRowBand(const NativeLayout& layout, std::int64_t rowPixels);
// Where the decoder writes native file row `fileRow`: a row of the band when it is kept (the
// band converts itself into `kept` when full), otherwise scratch.
std::byte* bandRow(RowBand& band, const KeptPixels& kept, std::int64_t fileRow, const DecodeRequest& request);
// Converts what the band holds into `kept`.
void flushBand(RowBand& band, const KeptPixels& kept, const DecodeRequest& request);

// Raises the request's progress, when given.
void getOn(const DecodeRequest& request);

// The image of the kept pixels, which it owns.
Image imageOf(const KeptPixels& kept);

// All bytes of the open file `fd` from its start, at most `limit` of them; none when it holds more
// or cannot be read.
std::optional<std::vector<std::uint8_t>> readWholeFile(int fd, std::int64_t limit);

// The format decoders. Each reads the open regular file `fd` from its start (the caller keeps
// it open), checks the layout its header claims before it allocates by it, keeps what
// `request` asks for, and gives none for anything it cannot decode in full.
std::optional<Image> decodePng(int fd, const DecodeRequest& request);
std::optional<Image> decodeJpeg(int fd, const DecodeRequest& request);
std::optional<Image> decodeTiff(int fd, const DecodeRequest& request);
std::optional<Image> decodeWebp(int fd, const DecodeRequest& request);
std::optional<Image> decodeExr(int fd, const DecodeRequest& request);
std::optional<Image> decodeGif(int fd, const DecodeRequest& request);
std::optional<Image> decodeBmp(int fd, const DecodeRequest& request);
std::optional<Image> decodeHeif(int fd, const DecodeRequest& request);

}  // namespace vantera
