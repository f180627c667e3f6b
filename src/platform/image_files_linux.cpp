#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "platform/half.h"
#include "platform/image_files.h"
#include "platform/parallel.h"

namespace vantera {
namespace {

// OpenImageIO 2.4's PNG reader leaks its error text whenever libpng reads past the end of the
// file. So a file that starts like a PNG must hold its whole chunk list, up to IEND, before it
// is handed over; a truncated or corrupt chunk list is no image anyway. Other files pass.
bool pngChunksComplete(int fd, std::int64_t size) {
  constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char head[8];
  if (::pread(fd, head, 8, 0) != 8 || std::memcmp(head, signature, 8) != 0) return true;
  for (std::int64_t at = 8;;) {
    if (::pread(fd, head, 8, at) != 8) return false;
    const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                                 std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
    // Length, type, data and checksum.
    at += 12 + std::int64_t(length);
    if (length > 0x7fffffffu || at > size) return false;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
  }
}

// Only regular files are opened: a directory, a device or a pipe could block, never end or act
// on being opened. A path with a NUL inside would name another file to the system.
bool isUsableFile(const std::string& path) {
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  // Non-blocking, in case a pipe took the file's place since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && pngChunksComplete(fd, info.st_size);
  ::close(fd);
  return usable;
}

// Some decoders (libpng among them) print their complaints on standard error, where the tool's
// own failure line must be the only text. While it lives, descriptor 2 points at /dev/null.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && sink >= 0) ::dup2(sink, STDERR_FILENO);
    if (sink >= 0) ::close(sink);
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

// Widens `count` pixels of `channels` interleaved samples into R G B A: grey spreads to G and B,
// grey-alpha puts its alpha in A, and a missing alpha becomes `opaque`.
template <int channels, class In, class Out, class Convert>
void widenPixels(const In* in, Out* out, std::int64_t count, Out opaque, Convert convert) {
  for (std::int64_t i = 0; i < count; ++i, in += channels, out += 4) {
    if constexpr (channels >= 3) {
      out[0] = convert(in[0]);
      out[1] = convert(in[1]);
      out[2] = convert(in[2]);
    } else {
      out[0] = out[1] = out[2] = convert(in[0]);
    }
    if constexpr (channels == 2) {
      out[3] = convert(in[1]);
    } else if constexpr (channels == 4) {
      out[3] = convert(in[3]);
    } else {
      out[3] = opaque;
    }
  }
}

template <class In, class Out, class Convert>
void widenRow(const std::byte* in, int channels, std::byte* out, std::int64_t width, Out opaque,
              Convert convert) {
  const auto* from = reinterpret_cast<const In*>(in);
  auto* to = reinterpret_cast<Out*>(out);
  switch (channels) {
    case 1:
      widenPixels<1>(from, to, width, opaque, convert);
      break;
    case 2:
      widenPixels<2>(from, to, width, opaque, convert);
      break;
    case 3:
      widenPixels<3>(from, to, width, opaque, convert);
      break;
    default:
      widenPixels<4>(from, to, width, opaque, convert);
      break;
  }
}

// Widens one row of samples of the type the reader was asked for into the image's samples.
using RowWidener = void (*)(const std::byte* in, int channels, std::byte* out, std::int64_t width);

struct Reading {
  OIIO::TypeDesc type;  // asked of the reader
  SampleType sampleType;
  RowWidener widen;
};

// The common sample types are read as stored and widened here, on all cores; the reader
// converts the rare ones (32-bit or signed integers, doubles) itself.
Reading readingFor(const OIIO::TypeDesc& stored) {
  if (stored == OIIO::TypeDesc::UINT8) {
    return {OIIO::TypeDesc::UINT8, SampleType::uint16,
            [](const std::byte* in, int c, std::byte* out, std::int64_t w) {
              widenRow<std::uint8_t, std::uint16_t>(in, c, out, w, 65535,
                                                    [](std::uint8_t v) { return std::uint16_t(v * 257); });
            }};
  }
  if (stored == OIIO::TypeDesc::HALF) {
    return {OIIO::TypeDesc::HALF, SampleType::float32,
            [](const std::byte* in, int c, std::byte* out, std::int64_t w) {
              widenRow<std::uint16_t, float>(in, c, out, w, 1.0f, halfToFloat);
            }};
  }
  if (stored.is_floating_point()) {
    return {OIIO::TypeDesc::FLOAT, SampleType::float32,
            [](const std::byte* in, int c, std::byte* out, std::int64_t w) {
              widenRow<float, float>(in, c, out, w, 1.0f, [](float v) { return v; });
            }};
  }
  return {OIIO::TypeDesc::UINT16, SampleType::uint16,
          [](const std::byte* in, int c, std::byte* out, std::int64_t w) {
            widenRow<std::uint16_t, std::uint16_t>(in, c, out, w, 65535, [](std::uint16_t v) { return v; });
          }};
}

// Rows are read this many pixels at a time (at least one row), then widened across cores in
// stripes of at least stripePixels, so that small images stay on one thread.
constexpr std::int64_t chunkPixels = std::int64_t(1) << 20;
constexpr std::int64_t stripePixels = std::int64_t(1) << 16;

// Drops the reader's error texts so that none is left pending; the caller reports one message.
std::nullopt_t refuse(OIIO::ImageInput* input) {
  if (input != nullptr) input->geterror();
  OIIO::geterror();
  return std::nullopt;
}

// Bytes of one pixel as the file stores it: at most 16 channels of 32 bits (or 8 of 64).
constexpr std::int64_t maxStoredPixelBytes = 64;
// What a strip or a tile may hold beyond the image's own bytes: headers that claim blocks far
// larger than the picture make decoders allocate, or count rows, by the claim.
constexpr std::int64_t blockSlackBytes = std::int64_t(64) << 20;

// The product of `factors`, or none beyond `limit` (or on overflow).
std::optional<std::int64_t> boundedProduct(std::initializer_list<std::int64_t> factors, std::int64_t limit) {
  std::int64_t product = 1;
  for (const std::int64_t factor : factors) {
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product) || product > limit)
      return std::nullopt;
  }
  return product;
}

}  // namespace

bool layoutWithinBounds(const LayoutClaim& claim) {
  if (claim.width < 1 || claim.height < 1 || claim.width > maxImagePixels / claim.height) return false;
  if (claim.channels < 1 || claim.pixelBytes < 1 || claim.pixelBytes > maxStoredPixelBytes) return false;
  const std::int64_t imageBytes = claim.width * claim.height * claim.pixelBytes;
  const std::int64_t blockLimit = std::max(imageBytes, blockSlackBytes);
  const bool tiled = claim.tileWidth != 0 || claim.tileHeight != 0 || claim.tileDepth > 1;
  if (tiled &&
      (claim.tileWidth < 1 || claim.tileHeight < 1 || claim.tileDepth < 1 ||
       !boundedProduct({claim.tileWidth, claim.tileHeight, claim.tileDepth, claim.pixelBytes}, blockLimit))) {
    return false;
  }
  // A strip of more rows than 31 bits count is read with row arithmetic that overflows.
  return claim.rowsPerStrip == 0 ||
         (claim.rowsPerStrip > 0 &&
          boundedProduct({claim.rowsPerStrip, claim.width, claim.pixelBytes}, blockLimit));
}

namespace {

std::optional<Image> decode(const std::string& path) {
  OIIO::ImageSpec hints;
  // Samples as stored: alpha is never premultiplied into the colour while reading.
  hints.attribute("oiio:UnassociatedAlpha", 1);
  const auto input = OIIO::ImageInput::open(path, &hints);
  if (!input) return refuse(nullptr);
  // The null reader makes up pixels for any file named *.null; that is no decoded image.
  if (std::string_view(input->format_name()) == "null") return refuse(input.get());

  const OIIO::ImageSpec& spec = input->spec();
  const std::int64_t width = spec.width;
  const std::int64_t height = spec.height;
  // The rows are addressed from the data window's top, which must stay within the reader's range.
  if (spec.depth != 1 || spec.deep || spec.y > std::numeric_limits<int>::max() - height ||
      spec.x > std::numeric_limits<int>::max() - width) {
    return refuse(input.get());
  }
  // The header's claims are checked before anything is allocated or read.
  const LayoutClaim claim{
      width,           height,           spec.nchannels,  std::int64_t(spec.pixel_bytes(true)),
      spec.tile_width, spec.tile_height, spec.tile_depth, spec.get_int_attribute("tiff:RowsPerStrip", 0)};
  if (!layoutWithinBounds(claim)) return refuse(input.get());
  const Reading reading = readingFor(spec.format);
  const std::int64_t pixelBytes = reading.sampleType == SampleType::float32 ? 16 : 8;
  std::shared_ptr<std::byte> pixels(new (std::nothrow) std::byte[std::size_t(width * height * pixelBytes)],
                                    std::default_delete<std::byte[]>());
  const int channels = std::min(spec.nchannels, 4);
  const auto readBytes = std::int64_t(reading.type.size()) * channels * width;
  // Tiled files are read in whole bands of tiles: the reader divides by the strip height that a
  // tiled file lacks when it is asked for scanlines.
  const bool tiled = spec.tile_width > 0;
  std::int64_t chunkRows = std::clamp<std::int64_t>(chunkPixels / width, 1, height);
  if (tiled)
    chunkRows = std::min(height, std::max<std::int64_t>(1, chunkRows / spec.tile_height) * spec.tile_height);
  const std::unique_ptr<std::byte[]> chunk(new (std::nothrow) std::byte[std::size_t(chunkRows * readBytes)]);
  if (!pixels || !chunk) return refuse(input.get());

  const auto rowBytes = std::size_t(width * pixelBytes);
  for (std::int64_t first = 0; first < height; first += chunkRows) {
    const std::int64_t rows = std::min(chunkRows, height - first);
    const int y = spec.y + int(first);
    // Some readers fill what a truncated file lacks and only note an error.
    const bool read =
        tiled ? input->read_tiles(0, 0, spec.x, spec.x + int(width), y, y + int(rows), spec.z, spec.z + 1, 0,
                                  channels, reading.type, chunk.get())
              : input->read_scanlines(0, 0, y, y + int(rows), spec.z, 0, channels, reading.type, chunk.get());
    if (!read || input->has_error()) {
      return refuse(input.get());
    }
    parallelFor(rows, std::max<std::int64_t>(1, stripePixels / width),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t r = begin; r < end; ++r) {
                    reading.widen(chunk.get() + r * readBytes, channels,
                                  pixels.get() + std::size_t(first + r) * rowBytes, width);
                  }
                });
  }
  input->close();

  Image image;
  image.pixels = {pixels.get(), width, height, rowBytes, reading.sampleType, ColorSpace::srgb, pixels};
  return image;
}

}  // namespace

std::optional<Image> imageFromFile(const std::string& path) {
  if (!isUsableFile(path)) return std::nullopt;
  const QuietStandardError quiet;
  // Decoders allocate by what a file claims; a claim that cannot be had (or a length beyond
  // what a container can hold) is no image, never the end of the process.
  try {
    return decode(path);
  } catch (const std::exception&) {
    return refuse(nullptr);
  }
}

}  // namespace vantera
