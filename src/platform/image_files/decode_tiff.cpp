// TIFF through libtiff: stripped files scanline by scanline, tiled ones tile by tile, only the
// tiles that hold kept pixels. Grey, grey and alpha, RGB, RGBA and 8-bit palettes, of 8 or 16
// bits or of 16- or 32-bit floats, samples interleaved, are read as stored; JPEG-compressed YCbCr
// comes as RGB. Every other layout the library can make 8-bit RGBA of (subsampled YCbCr, CMYK,
// bilevel, white as zero, separate planes) comes through its RGBA reader, a strip or a tile at a
// time, only those that hold kept rows.
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

struct Source {
  int fd;
  toff_t at = 0;
};

tmsize_t readProc(thandle_t handle, void* data, tmsize_t size) {
  auto* source = static_cast<Source*>(handle);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(source->fd, static_cast<char*>(data) + done, std::size_t(size - done), off_t(source->at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
    source->at += toff_t(got);
  }
  return done;
}
tmsize_t writeProc(thandle_t /*handle*/, void* /*data*/, tmsize_t /*size*/) { return -1; }
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<Source*>(handle);
  struct stat info {};
  if (whence == SEEK_SET) {
    source->at = offset;
  } else if (whence == SEEK_CUR) {
    source->at += offset;
  } else if (::fstat(source->fd, &info) == 0) {
    source->at = toff_t(info.st_size) + offset;
  }
  return source->at;
}
int closeProc(thandle_t /*handle*/) { return 0; }
toff_t sizeProc(thandle_t handle) {
  struct stat info {};
  return ::fstat(static_cast<Source*>(handle)->fd, &info) == 0 ? toff_t(info.st_size) : 0;
}
int mapProc(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void unmapProc(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// Nothing is printed; an error marks the decode as failed (libtiff fills in what it cannot read).
int quietError(TIFF* /*tif*/, void* failed, const char* /*module*/, const char* /*format*/,
               va_list /*args*/) {
  *static_cast<bool*>(failed) = true;
  return 1;
}
int quietWarning(TIFF* /*tif*/, void* /*data*/, const char* /*module*/, const char* /*format*/,
                 va_list /*args*/) {
  return 1;
}

struct File {
  TIFF* tif = nullptr;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

struct Stored {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int samples = 0;      // per pixel, as stored
  int sampleBytes = 0;  // of one sample
  NativeLayout native;  // what a pixel becomes
  const std::uint16_t* palette[3] = {nullptr, nullptr, nullptr};
};

// Converts `count` stored pixels into native ones: the first channels of each, or a palette
// entry's colour.
void nativeFromStored(const Stored& s, const std::byte* in, std::int64_t count, std::byte* out) {
  const std::int64_t inBytes = std::int64_t(s.samples) * s.sampleBytes;
  if (s.palette[0] != nullptr) {
    auto* rgb = reinterpret_cast<std::uint16_t*>(out);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto index = std::uint8_t(in[i * inBytes]);
      for (int k = 0; k < 3; ++k) rgb[3 * i + k] = s.palette[k][index];
    }
    return;
  }
  const std::int64_t outBytes = nativePixelBytes(s.native);
  if (outBytes == inBytes) {
    std::memcpy(out, in, std::size_t(count * inBytes));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i)
    std::memcpy(out + i * outBytes, in + i * inBytes, std::size_t(outBytes));
}

// How a file's pixels are read: as stored, through the library's RGBA reader, or not at all.
enum class Reading { stored, rgba, none };

Reading readStoredLayout(TIFF* tif, Stored& s);

Reading readLayout(TIFF* tif, Stored& s) {
  const Reading direct = readStoredLayout(tif, s);
  if (direct != Reading::none) return direct;
  std::uint32_t depth = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &depth);
  char message[1024];
  if (depth != 1 || s.width < 1 || TIFFRGBAImageOK(tif, message) == 0) return Reading::none;
  s.palette[0] = nullptr;
  s.native = {NativeSample::uint8, 4};
  return Reading::rgba;
}

// The RGBA reader gives whole strips or tiles of packed pixels, red in the lowest byte, their
// rows bottom first.
bool readRgba(TIFF* tif, const Stored& s, const bool& failed, const KeptPixels& kept,
              const DecodeRequest& request) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  std::uint32_t blockWidth = std::uint32_t(s.width);
  std::uint32_t blockHeight = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &blockWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &blockHeight);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &blockHeight);
    blockHeight = std::uint32_t(std::min<std::int64_t>(blockHeight, s.height));
  }
  if (blockWidth == 0 || blockHeight == 0 || std::int64_t(blockWidth) * blockHeight * 4 > blockBudget)
    return false;
  std::vector<std::uint32_t> raster(std::size_t(blockWidth) * blockHeight);
  for (std::int64_t top = kept.firstRow / blockHeight * blockHeight; top < s.height; top += blockHeight) {
    const std::int64_t rows = std::min<std::int64_t>(blockHeight, s.height - top);
    for (std::int64_t left = 0; left < (tiled ? kept.width : 1); left += blockWidth) {
      const int read = tiled ? TIFFReadRGBATile(tif, std::uint32_t(left), std::uint32_t(top), raster.data())
                             : TIFFReadRGBAStrip(tif, std::uint32_t(top), raster.data());
      if (read == 0 || failed) return false;
      // Tiles come whole, edge tiles too; strips hold their own rows only.
      const std::int64_t stored = tiled ? blockHeight : rows;
      const std::int64_t columns = std::min<std::int64_t>(blockWidth, kept.width - left);
      for (std::int64_t r = 0; r < rows; ++r) {
        auto* out = reinterpret_cast<std::uint16_t*>(keptRow(kept, top + r));
        if (out == nullptr) continue;
        const std::uint32_t* in = raster.data() + (stored - 1 - r) * blockWidth;
        for (std::int64_t x = 0; x < columns; ++x) {
          const std::uint32_t pixel = in[x];
          std::uint16_t* to = out + 4 * (left + x);
          to[0] = std::uint16_t(TIFFGetR(pixel) * 257);
          to[1] = std::uint16_t(TIFFGetG(pixel) * 257);
          to[2] = std::uint16_t(TIFFGetB(pixel) * 257);
          to[3] = std::uint16_t(TIFFGetA(pixel) * 257);
        }
      }
    }
    getOn(request);
  }
  return true;
}

Reading readStoredLayout(TIFF* tif, Stored& s) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 1;
  std::uint16_t bits = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    return Reading::none;
  }
  s.width = width;
  s.height = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  std::uint32_t depth = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &depth);
  s.samples = samples;
  s.sampleBytes = std::max(1, bits / 8);
  if (planar != PLANARCONFIG_CONTIG || depth != 1 || samples < 1) return Reading::none;
  s.width = width;
  s.height = height;
  s.samples = samples;
  if (format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) {
    s.native.sample = bits == 8 ? NativeSample::uint8 : NativeSample::uint16;
  } else if (format == SAMPLEFORMAT_IEEEFP && (bits == 16 || bits == 32)) {
    s.native.sample = bits == 16 ? NativeSample::half : NativeSample::float32;
  } else {
    return Reading::none;
  }
  s.sampleBytes = bits / 8;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
      s.native.channels = std::min(2, int(samples));
      return Reading::stored;
    case PHOTOMETRIC_YCBCR:
      // Only JPEG-compressed YCbCr, which the codec turns into RGB.
      if (compression != COMPRESSION_JPEG || samples != 3 || bits != 8 ||
          !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        return Reading::none;
      }
      [[fallthrough]];
    case PHOTOMETRIC_RGB:
      if (samples < 3) return Reading::none;
      s.native.channels = std::min(4, int(samples));
      return Reading::stored;
    case PHOTOMETRIC_PALETTE: {
      if (bits != 8 || format != SAMPLEFORMAT_UINT ||
          !TIFFGetField(tif, TIFFTAG_COLORMAP, &s.palette[0], &s.palette[1], &s.palette[2])) {
        return Reading::none;
      }
      s.native = {NativeSample::uint16, 3};
      return Reading::stored;
    }
    default:
      return Reading::none;
  }
}

bool readStrips(TIFF* tif, const Stored& s, const bool& failed, const KeptPixels& kept,
                const DecodeRequest& request) {
  const auto scanline = std::int64_t(TIFFScanlineSize64(tif));
  if (scanline < s.width * s.samples * s.sampleBytes || scanline > blockBudget) return false;
  std::vector<std::byte> stored(static_cast<std::size_t>(scanline));
  auto band = makeRowBand(s.native, kept.width);
  if (!band) return false;
  for (std::int64_t y = 0; y < s.height; ++y) {
    if (TIFFReadScanline(tif, stored.data(), std::uint32_t(y), 0) < 0 || failed) return false;
    if ((y & 255) == 0) getOn(request);
    if (keptRow(kept, y) == nullptr) continue;
    nativeFromStored(s, stored.data(), kept.width, bandRow(*band, kept, y, request));
  }
  flushBand(*band, kept, request);
  return true;
}

bool readTiles(TIFF* tif, const Stored& s, const bool& failed, const KeptPixels& kept,
               const DecodeRequest& request) {
  std::uint32_t tileWidth = 0;
  std::uint32_t tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const auto tileBytes = std::int64_t(TIFFTileSize64(tif));
  const std::int64_t storedPixel = std::int64_t(s.samples) * s.sampleBytes;
  const std::int64_t nativePixel = nativePixelBytes(s.native);
  if (tileWidth == 0 || tileHeight == 0 || tileBytes > blockBudget ||
      tileBytes < std::int64_t(tileWidth) * tileHeight * storedPixel ||
      std::int64_t(tileHeight) * kept.width * nativePixel > blockBudget) {
    return false;
  }
  std::vector<std::byte> tile(static_cast<std::size_t>(tileBytes));
  std::vector<std::byte> rows(std::size_t(std::int64_t(tileHeight) * kept.width * nativePixel));
  // Tile rows wholly above the kept region are never read.
  for (std::int64_t top = kept.firstRow / tileHeight * tileHeight; top < s.height; top += tileHeight) {
    const std::int64_t count = std::min<std::int64_t>(tileHeight, s.height - top);
    for (std::int64_t left = 0; left < kept.width; left += tileWidth) {
      if (TIFFReadTile(tif, tile.data(), std::uint32_t(left), std::uint32_t(top), 0, 0) < 0 || failed)
        return false;
      const std::int64_t columns = std::min<std::int64_t>(tileWidth, kept.width - left);
      for (std::int64_t r = 0; r < count; ++r) {
        nativeFromStored(s, tile.data() + r * tileWidth * storedPixel, columns,
                         rows.data() + (r * kept.width + left) * nativePixel);
      }
    }
    request.pool->parallelFor(count, 8, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) {
        if (std::byte* out = keptRow(kept, top + r))
          widenRow(rows.data() + r * kept.width * nativePixel, s.native, kept, out);
      }
    });
    getOn(request);
  }
  return true;
}

}  // namespace

std::optional<Image> decodeTiff(int fd, const DecodeRequest& request) {
  Source source{fd};
  bool failed = false;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return std::nullopt;
  // No single allocation inside the library beyond one block's budget.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, blockBudget);
  TIFFOpenOptionsSetErrorHandlerExtR(options, quietError, &failed);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quietWarning, nullptr);
  File file;
  // "m": read through the procedures, never a mapping that a shrinking file would fault.
  file.tif = TIFFClientOpenExt("image", "rm", &source, readProc, writeProc, seekProc, closeProc, sizeProc,
                               mapProc, unmapProc, options);
  TIFFOpenOptionsFree(options);
  if (file.tif == nullptr || failed) return std::nullopt;
  Stored s;
  const Reading reading = readLayout(file.tif, s);
  if (reading == Reading::none) return std::nullopt;
  const bool tiled = TIFFIsTiled(file.tif) != 0;
  std::uint32_t tileWidth = 0;
  std::uint32_t tileHeight = 0;
  std::uint32_t rowsPerStrip = 0;
  if (tiled) {
    TIFFGetField(file.tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(file.tif, TIFFTAG_TILELENGTH, &tileHeight);
  } else {
    TIFFGetFieldDefaulted(file.tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // The largest count stands for one strip of the whole image.
    if (rowsPerStrip == 0xffffffffu) rowsPerStrip = std::uint32_t(s.height);
  }
  // The header's claims are checked before anything is allocated or read.
  const std::int64_t storedPixel = std::max<std::int64_t>(1, std::int64_t(s.samples) * s.sampleBytes);
  const LayoutClaim claim{s.width,   s.height,   std::max(1, s.samples), storedPixel,
                          tileWidth, tileHeight, tiled ? 1 : 0,          std::int64_t(rowsPerStrip)};
  if (!layoutWithinBounds(claim)) return std::nullopt;
  const auto kept = keepPixels(s.width, s.height, s.native.sample, request);
  if (!kept) return std::nullopt;
  const bool read = reading == Reading::rgba ? readRgba(file.tif, s, failed, *kept, request)
                    : tiled                  ? readTiles(file.tif, s, failed, *kept, request)
                                             : readStrips(file.tif, s, failed, *kept, request);
  if (!read || failed) return std::nullopt;
  return imageOf(*kept);
}

}  // namespace vantera
