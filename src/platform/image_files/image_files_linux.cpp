#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "base/half.h"
#include "base/parallel.h"
#include "platform/image_files/image_files.h"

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
  // Readers convert a band of rows at a time through a buffer of whole scanlines.
  if (claim.width > blockSlackBytes / claim.pixelBytes) return false;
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

// The reader format that OpenImageIO assigns to the extension of `path` ("tiff" for a.TIF), or
// empty. Its list reads "tiff:tif,tiff,tx;png:png;...".
std::string formatNamed(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string list(OIIO::get_string_attribute("extension_list"));
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(';', at), list.size());
    const std::string entry = list.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string extensions = "," + entry.substr(colon + 1) + ",";
    if (extensions.find("," + extension + ",") != std::string::npos) return entry.substr(0, colon);
  }
  return {};
}

// Opens `path` as OpenImageIO's own open does (the reader its name picks, then every reader that
// recognises the content), except that its PNG reader is never asked: it leaves libpng's default
// handlers in place, which print on standard error. PNG files are decoded by decodePng.
std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path, const OIIO::ImageSpec& hints) {
  // Made from the format's name: made from the file's name, a reader probes the file with other
  // readers, the PNG one among them.
  const std::string tried = formatNamed(path);
  if (!tried.empty() && tried != "png") {
    if (auto named = OIIO::ImageInput::create(std::string_view(tried), false)) {
      OIIO::ImageSpec spec;
      if (named->open(path, spec, hints)) return named;
      named->geterror();
    }
  }
  OIIO::geterror();
  const std::string formats(OIIO::get_string_attribute("input_format_list"));
  for (std::size_t at = 0; at < formats.size();) {
    const std::size_t end = std::min(formats.find(',', at), formats.size());
    const std::string format = formats.substr(at, end - at);
    at = end + 1;
    if (format == "png" || format == tried) continue;
    auto input = OIIO::ImageInput::create(std::string_view(format), false);
    OIIO::ImageSpec spec;
    if (input && input->valid_file(path) && input->open(path, spec, hints)) return input;
    if (input) input->geterror();
  }
  return nullptr;
}

// Raises `progress`, when given.
void getOn(Progress* progress) {
  if (progress != nullptr) ++*progress;
}

std::optional<Image> decode(const std::string& path, const WorkPool& pool, Progress* progress) {
  // A band converted by the reader holds this many rows or 64 MiB of them, whichever is more; by
  // default at least 256, which for rows of tens of megabytes are gigabytes.
  static const bool oneRowBands = OIIO::attribute("read_chunk", 1);
  (void)oneRowBands;
  OIIO::ImageSpec hints;
  // Samples as stored: alpha is never premultiplied into the colour while reading.
  hints.attribute("oiio:UnassociatedAlpha", 1);
  const auto input = openInput(path, hints);
  if (!input) return refuse(nullptr);
  getOn(progress);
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
    pool.parallelFor(rows, std::max<std::int64_t>(1, stripePixels / width),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t r = begin; r < end; ++r) {
                         reading.widen(chunk.get() + r * readBytes, channels,
                                       pixels.get() + std::size_t(first + r) * rowBytes, width);
                       }
                     });
    getOn(progress);
  }
  input->close();

  Image image;
  image.pixels = {pixels.get(), width, height, rowBytes, reading.sampleType, pixels};
  return image;
}

// PNG files are decoded with libpng itself: OpenImageIO 2.4 leaves libpng's default handlers in
// place, which print every complaint on standard error. Here warnings are dropped and an error
// ends the read at its setjmp, so nothing is printed and standard error stays the tool's own.
void quietPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}
[[noreturn]] void quietPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

bool isPngFile(const std::string& path) {
  constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char head[8];
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  const bool png = std::fread(head, 1, 8, file) == 8 && std::memcmp(head, signature, 8) == 0;
  std::fclose(file);
  return png;
}

struct PngReader {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (file != nullptr) std::fclose(file);
  }
};

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bitDepth = 0;
  bool interlaced = false;
};

// Reads the header and asks for the samples as OpenImageIO gives them: palettes, grey below 8
// bits and transparency widened to 8-bit grey, RGB and alpha; 16-bit samples in host order.
bool readPngHeader(PngReader& reader, PngLayout& layout) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_init_io(reader.png, reader.file);
  png_read_info(reader.png, reader.info);
  png_set_expand(reader.png);
  png_set_swap(reader.png);
  const int passes = png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  layout.width = png_get_image_width(reader.png, reader.info);
  layout.height = png_get_image_height(reader.png, reader.info);
  layout.channels = png_get_channels(reader.png, reader.info);
  layout.bitDepth = png_get_bit_depth(reader.png, reader.info);
  layout.interlaced = passes > 1;
  return true;
}

// Where the rows of a PNG go: `chunkRows` native rows at a time into `chunk` (the whole image
// for an interlaced file, whose passes revisit every row), each chunk widened into `pixels`.
struct PngRows {
  std::byte* chunk;
  png_bytep* rowPointers;  // one per row of the chunk
  std::int64_t chunkRows;
  std::int64_t nativeRowBytes;
  std::byte* pixels;
  std::size_t rowBytes;
  Progress* progress;
};

bool readPngRows(PngReader& reader, const PngLayout& layout, const Reading& reading, const PngRows& rows,
                 const WorkPool& pool) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  const std::int64_t height = layout.height;
  const std::int64_t width = layout.width;
  for (std::int64_t first = 0; first < height; first += rows.chunkRows) {
    const std::int64_t count = std::min(rows.chunkRows, height - first);
    if (layout.interlaced) {
      png_read_image(reader.png, rows.rowPointers);
    } else {
      for (std::int64_t r = 0; r < count; ++r) png_read_row(reader.png, rows.rowPointers[r], nullptr);
    }
    pool.parallelFor(count, std::max<std::int64_t>(1, stripePixels / width),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t r = begin; r < end; ++r) {
                         reading.widen(rows.chunk + r * rows.nativeRowBytes, layout.channels,
                                       rows.pixels + std::size_t(first + r) * rows.rowBytes, width);
                       }
                     });
    getOn(rows.progress);
  }
  return true;
}

std::optional<Image> decodePng(const std::string& path, const WorkPool& pool, Progress* progress) {
  PngReader reader;
  reader.file = std::fopen(path.c_str(), "rbe");
  if (reader.file == nullptr) return std::nullopt;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietPngError, quietPngWarning);
  if (reader.png == nullptr) return std::nullopt;
  reader.info = png_create_info_struct(reader.png);
  PngLayout layout;
  if (reader.info == nullptr || !readPngHeader(reader, layout)) return std::nullopt;
  getOn(progress);
  const std::int64_t width = layout.width;
  const std::int64_t height = layout.height;
  const std::int64_t sampleBytes = layout.bitDepth == 16 ? 2 : 1;
  // The header's claim is checked before anything is allocated.
  if (layout.channels < 1 || layout.channels > 4 || (layout.bitDepth != 8 && layout.bitDepth != 16) ||
      !layoutWithinBounds({width, height, layout.channels, layout.channels * sampleBytes})) {
    return std::nullopt;
  }
  const Reading reading = readingFor(sampleBytes == 2 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
  const std::int64_t nativeRowBytes = width * layout.channels * sampleBytes;
  const std::int64_t chunkRows =
      layout.interlaced ? height : std::clamp<std::int64_t>(chunkPixels / width, 1, height);
  const auto rowBytes = std::size_t(width * 8);
  std::shared_ptr<std::byte> pixels(new (std::nothrow) std::byte[std::size_t(height) * rowBytes],
                                    std::default_delete<std::byte[]>());
  const std::unique_ptr<std::byte[]> chunk(new (std::nothrow)
                                               std::byte[std::size_t(chunkRows * nativeRowBytes)]);
  const std::unique_ptr<png_bytep[]> rowPointers(new (std::nothrow) png_bytep[std::size_t(chunkRows)]);
  if (!pixels || !chunk || !rowPointers) return std::nullopt;
  for (std::int64_t r = 0; r < chunkRows; ++r) {
    rowPointers[std::size_t(r)] = reinterpret_cast<png_bytep>(chunk.get() + r * nativeRowBytes);
  }
  if (!readPngRows(
          reader, layout, reading,
          {chunk.get(), rowPointers.get(), chunkRows, nativeRowBytes, pixels.get(), rowBytes, progress},
          pool)) {
    return std::nullopt;
  }
  Image image;
  image.pixels = {pixels.get(), width, height, rowBytes, reading.sampleType, pixels};
  return image;
}

}  // namespace

std::optional<Image> imageFromFile(const std::string& path, const WorkPool& pool, Progress* progress) {
  if (!isUsableFile(path)) return std::nullopt;
  // Decoders allocate by what a file claims; a claim that cannot be had (or a length beyond
  // what a container can hold) is no image, never the end of the process.
  try {
    return isPngFile(path) ? decodePng(path, pool, progress) : decode(path, pool, progress);
  } catch (const std::exception&) {
    return refuse(nullptr);
  }
}

}  // namespace vantera
