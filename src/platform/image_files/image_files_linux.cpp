#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/image_files/decoding.h"
#include "platform/image_files/image_files.h"

namespace vantera {
namespace {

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

enum class Format { none, png, jpeg, tiff, webp, exr, gif, bmp, heif };

bool startsWith(const unsigned char* head, std::size_t size, std::string_view magic, std::size_t at = 0) {
  return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

// The still-image format a file's first bytes name; none for anything else, whatever its name.
// HEIF and AVIF files are told by the major brand of their file-type box: image brands only,
// never those of image sequences.
Format sniff(const unsigned char* head, std::size_t size) {
  using namespace std::string_view_literals;
  if (startsWith(head, size, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
  if (startsWith(head, size, "\xff\xd8\xff"sv)) return Format::jpeg;
  if (startsWith(head, size, "II*\0"sv) || startsWith(head, size, "MM\0*"sv) ||
      startsWith(head, size, "II+\0"sv) || startsWith(head, size, "MM\0+"sv)) {
    return Format::tiff;
  }
  if (startsWith(head, size, "RIFF"sv) && startsWith(head, size, "WEBP"sv, 8)) return Format::webp;
  if (startsWith(head, size, "\x76\x2f\x31\x01"sv)) return Format::exr;
  if (startsWith(head, size, "GIF87a"sv) || startsWith(head, size, "GIF89a"sv)) return Format::gif;
  if (startsWith(head, size, "BM"sv) && size >= 18) {
    const std::uint32_t header = head[14] | head[15] << 8 | head[16] << 16 | std::uint32_t(head[17]) << 24;
    if (header == 40 || header == 52 || header == 56 || header == 108 || header == 124) return Format::bmp;
  }
  if (startsWith(head, size, "ftyp"sv, 4)) {
    for (const std::string_view brand : {"heic"sv, "heix"sv, "mif1"sv, "avif"sv}) {
      if (startsWith(head, size, brand, 8)) return Format::heif;
    }
  }
  return Format::none;
}

// A PNG whose chunk list is cut short, before IEND, is no image, even where the rows kept are
// all there.
bool pngChunksComplete(int fd, std::int64_t size) {
  unsigned char head[8];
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

std::optional<Image> decodeFile(int fd, std::int64_t size, const DecodeRequest& request) {
  unsigned char head[32];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got <= 0) return std::nullopt;
  switch (sniff(head, std::size_t(got))) {
    case Format::png:
      if (!pngChunksComplete(fd, size)) return std::nullopt;
      return decodePng(fd, request);
    case Format::jpeg:
      return decodeJpeg(fd, request);
    case Format::tiff:
      return decodeTiff(fd, request);
    case Format::webp:
      return decodeWebp(fd, request);
    case Format::exr:
      return decodeExr(fd, request);
    case Format::gif:
      return decodeGif(fd, request);
    case Format::bmp:
      return decodeBmp(fd, request);
    case Format::heif:
      return decodeHeif(fd, request);
    case Format::none:
      break;
  }
  return std::nullopt;
}

// A decode that has not got on for this long is given up: a band of rows, or a decoder that
// decodes the whole picture at once (HEIF), takes seconds even for the largest frame.
constexpr std::chrono::seconds decodeStall{60};

class GuardedImageFiles final : public ImageFiles {
 public:
  explicit GuardedImageFiles(const WorkPool& pool) : pool_(pool) {}
  Result<Image> decode(const std::string& path, const KeptRegion& kept) override {
    // Some decoders, fed a file that lies, could loop without end inside one library call; the
    // decode runs under a guard that gives it up once it stops getting on.
    const WorkPool* pool = &pool_;
    auto image = runUnlessStalled<Image>(
        pool_, [pool, path, kept](Progress& progress) { return imageFromFile(path, *pool, kept, &progress); },
        decodeStall);
    if (!image) return failed("Das Bild ist nicht lesbar.");
    return std::move(*image);
  }

 private:
  const WorkPool& pool_;
};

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

std::optional<Image> imageFromFile(const std::string& path, const WorkPool& pool, const KeptRegion& kept,
                                   Progress* progress) {
  // Only regular files are opened: a directory, a device or a pipe could block, never end or act
  // on being opened. A path with a NUL inside would name another file to the system.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Non-blocking, in case a pipe took the file's place since; from here on only this file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<Image> image;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const DecodeRequest request{kept.width, kept.height, wholeDecodeBudget(kept), &pool, progress};
    getOn(request);
    // Decoders allocate; memory that cannot be had is no image, never the end of the process.
    try {
      image = decodeFile(fd, info.st_size, request);
    } catch (const std::exception&) {
      image.reset();
    }
  }
  ::close(fd);
  return image;
}

std::unique_ptr<ImageFiles> makeImageFiles(const WorkPool& pool) {
  return std::make_unique<GuardedImageFiles>(pool);
}

}  // namespace vantera
