// BMP (Windows bitmap) read here: uncompressed rows of 1, 4 or 8-bit palette indices, 16, 24 or
// 32-bit pixels, with or without bit-field masks. Only the kept rows are read. Run-length
// compressed and embedded JPEG or PNG bitmaps are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

// Checks a bitmap's header against the file's real size, then turns its stored rows into red,
// green, blue and, where a mask asks for it, alpha bytes. decodeBmp reads the header, palette and
// masks first, lets keepPixels settle what is retained, and only then reads pixel rows, one at a
// time. Each row is unpacked into a small 8-bit buffer that widenRow carries into the kept image.
// All reads go through readAt at explicit offsets, and a failed read or check ends the decode with
// no image.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Loops because pread may return fewer bytes than asked or be interrupted by a signal. Meeting the
// end of the file early counts as failure, so true means the whole buffer was filled.
bool readAt(int fd, std::uint8_t* data, std::size_t size, off_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, data + done, size - done, at + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += std::size_t(got);
  }
  return true;
}

// One channel of a bit-field mask: where it starts and how many bits it has.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t largest = 0;
};

// For 0x03e0 the shift is 5 and largest is 31; 31 & 32 is 0, so the bits are contiguous. For 0x5,
// 5 & 6 is 4 and the mask is refused. A zero mask returns early, since the loop looks for a set
// bit.
std::optional<Field> fieldOf(std::uint32_t mask) {
  Field field{mask, 0, 0};
  if (mask == 0) return field;
  while (((mask >> field.shift) & 1u) == 0) ++field.shift;
  field.largest = mask >> field.shift;
  // Only masks of contiguous bits.
  if ((field.largest & (field.largest + 1)) != 0) return std::nullopt;
  return field;
}

std::uint8_t fieldValue(const Field& field, std::uint32_t pixel) {
  if (field.mask == 0) return 0;
  // Scales to 0..255 with rounding: in a five-bit field 16 gives (16 * 255 + 15) / 31 = 132 and 31
  // gives 255. The product is 64-bit because a wide mask would overflow 32 bits.
  return std::uint8_t((std::uint64_t((pixel & field.mask) >> field.shift) * 255 + field.largest / 2) /
                      field.largest);
}

}  // namespace

std::optional<Image> decodeBmp(int fd, const DecodeRequest& request) {
  std::array<std::uint8_t, 14 + 124> head{};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !readAt(fd, head.data(), 14 + 40, 0)) return std::nullopt;
  const std::uint32_t pixelsAt = le32(&head[10]);
  const std::uint32_t headerSize = le32(&head[14]);
  // The size is bounded before the second read because `head` has room for 14 + 124 bytes only.
  if (headerSize > 124 || !readAt(fd, head.data(), 14 + headerSize, 0)) return std::nullopt;
  const auto signedWidth = std::int32_t(le32(&head[18]));
  const auto signedHeight = std::int32_t(le32(&head[22]));
  const int bits = le16(&head[28]);
  const std::uint32_t compression = le32(&head[30]);
  const std::uint32_t coloursUsed = le32(&head[46]);
  if (signedWidth < 1 || signedHeight == 0 || signedHeight == INT32_MIN || le16(&head[26]) != 1)
    return std::nullopt;
  const std::int64_t width = signedWidth;
  const bool bottomUp = signedHeight > 0;
  const std::int64_t height = bottomUp ? signedHeight : -std::int64_t(signedHeight);
  constexpr std::uint32_t plain = 0;
  constexpr std::uint32_t bitFields = 3;
  constexpr std::uint32_t alphaBitFields = 6;
  const bool masked = compression == bitFields || compression == alphaBitFields;
  if (!(compression == plain || (masked && (bits == 16 || bits == 32))) ||
      !(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    return std::nullopt;
  }
  const int channels = bits <= 8 || bits == 24 ? 3 : 4;
  if (!layoutWithinBounds({width, height, channels, (bits + 7) / 8})) return std::nullopt;
  // Rows are padded to four bytes; the file must hold all of them.
  const std::int64_t stride = (width * bits + 31) / 32 * 4;
  // At 24 bits a width of 5 needs 15 bytes but has a stride of 16. The last row's padding counts
  // too.
  if (std::int64_t(pixelsAt) + stride * height > info.st_size) return std::nullopt;

  std::vector<std::array<std::uint8_t, 4>> palette;
  if (bits <= 8) {
    const std::uint32_t entries = coloursUsed != 0 ? coloursUsed : 1u << bits;
    // The limit of 256 is tested first, so 4 * entries cannot wrap. The palette must end before
    // the pixels start.
    if (entries > 256u || 14 + headerSize + 4 * entries > pixelsAt) return std::nullopt;
    palette.resize(entries);
    if (!readAt(fd, palette.front().data(), 4 * entries, off_t(14) + off_t(headerSize))) return std::nullopt;
  }
  // Masks follow a 40-byte header, or sit inside a longer one; without masks 16-bit pixels are
  // 5-5-5 and 32-bit ones 8-8-8 with the top byte unused.
  std::array<std::uint32_t, 4> masks = bits == 16 ? std::array<std::uint32_t, 4>{0x7c00, 0x03e0, 0x001f, 0}
                                                  : std::array<std::uint32_t, 4>{0xff0000, 0xff00, 0xff, 0};
  if (masked) {
    std::array<std::uint8_t, 16> raw{};
    // With 12 bytes only three masks are replaced; the fourth stays 0, which means no alpha.
    const std::size_t count = headerSize >= 56 || compression == alphaBitFields ? 16 : 12;
    if (headerSize >= 52) {
      std::copy(head.begin() + 54, head.begin() + 54 + std::ptrdiff_t(count), raw.begin());
    } else if (!readAt(fd, raw.data(), count, off_t(14) + off_t(headerSize))) {
      return std::nullopt;
    }
    for (std::size_t k = 0; k < count / 4; ++k) masks[k] = le32(&raw[4 * k]);
  }
  std::array<Field, 4> fields;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto field = fieldOf(masks[k]);
    if (!field) return std::nullopt;
    fields[k] = *field;
  }
  const bool hasAlpha = fields[3].mask != 0;

  const auto kept = keepPixels(width, height, NativeSample::uint8, request);
  if (!kept) return std::nullopt;
  const NativeLayout native{NativeSample::uint8, hasAlpha ? 4 : 3};
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(stride));
  std::vector<std::byte> row(std::size_t(kept->width * 4));
  for (std::int64_t y = kept->firstRow; y < height; ++y) {
    // In a bottom-up file of 100 rows, image row 0 is stored row 99.
    const std::int64_t storedRow = bottomUp ? height - 1 - y : y;
    if (!readAt(fd, stored.data(), stored.size(), off_t(pixelsAt + storedRow * stride))) return std::nullopt;
    auto* out = reinterpret_cast<std::uint8_t*>(row.data());
    for (std::int64_t x = 0; x < kept->width; ++x, out += native.channels) {
      if (bits <= 8) {
        const std::int64_t bit = x * bits;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 2 starts at bit 8 and shifts
        // by 4, while x = 3 starts at bit 12 and shifts by 0.
        const int index = (stored[std::size_t(bit / 8)] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
        // A palette may have fewer entries than the bit depth can index, so each index is checked.
        if (std::size_t(index) >= palette.size()) return std::nullopt;
        // Palette entries are blue, green, red, unused.
        out[0] = palette[std::size_t(index)][2];
        out[1] = palette[std::size_t(index)][1];
        out[2] = palette[std::size_t(index)][0];
      } else if (bits == 24) {
        out[0] = stored[std::size_t(3 * x + 2)];
        out[1] = stored[std::size_t(3 * x + 1)];
        out[2] = stored[std::size_t(3 * x)];
      } else {
        const std::uint32_t pixel =
            bits == 16 ? le16(&stored[std::size_t(2 * x)]) : le32(&stored[std::size_t(4 * x)]);
        for (std::size_t k = 0; k < std::size_t(native.channels); ++k) out[k] = fieldValue(fields[k], pixel);
      }
    }
    widenRow(row.data(), native, *kept, keptRow(*kept, y));
    if ((y & 255) == 0) getOn(request);
  }
  return imageOf(*kept);
}

}  // namespace vantera
