// Small TIFF files written byte by byte, whose headers may claim any layout, for tests that
// feed decoders files that lie.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantera {

// A zlib stream of `data` in stored (uncompressed) blocks, as a deflate-compressed TIFF holds it.
inline std::vector<std::uint8_t> storedZlib(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  for (std::size_t at = 0; at == 0 || at < data.size(); at += 65535) {
    const auto length = std::uint16_t(std::min<std::size_t>(65535, data.size() - at));
    out.push_back(at + length >= data.size() ? 1 : 0);
    out.insert(out.end(), {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(~length),
                           std::uint8_t(~length >> 8)});
    out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + length));
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (const std::uint32_t value : {b >> 8, b, a >> 8, a}) out.push_back(std::uint8_t(value));
  return out;
}

// What a small TIFF's header says about its layout; the data is one block of real pixels.
struct TiffClaim {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  std::uint32_t rowsPerStrip = 16;  // strips unless tiles are given
  std::uint32_t tileWidth = 0;
  std::uint32_t tileHeight = 0;
  std::uint16_t compression = 8;  // 1 none, 5 LZW, 8 deflate
  std::uint16_t samplesPerPixel = 3;
  std::size_t dataLimit = 4096;        // of the pixels claimed, at most this many bytes are there
  std::uint16_t photometric = 0xffff;  // by default RGB for three samples or more, grey otherwise
};

// The bytes of a little-endian TIFF of 8-bit samples that claims `claim`, a few hundred bytes.
inline std::vector<std::uint8_t> tiffClaiming(const TiffClaim& claim) {
  const std::size_t claimed = claim.tileWidth != 0 ? std::size_t(claim.tileWidth) * claim.tileHeight
                                                   : std::size_t(claim.width) * claim.height;
  std::vector<std::uint8_t> pixels(std::min(claim.dataLimit, claimed * claim.samplesPerPixel));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7);
  const std::vector<std::uint8_t> data = claim.compression == 8 ? storedZlib(pixels) : pixels;
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  auto put16 = [&](std::uint32_t value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
  };
  auto put32 = [&](std::uint32_t value) {
    put16(value & 0xffffu);
    put16(value >> 16);
  };
  const auto directory = std::uint32_t(8 + data.size() + (data.size() & 1));
  put32(directory);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
  const bool tiled = claim.tileWidth != 0;
  // Tag, type (3 short, 4 long), value; in ascending tag order.
  std::vector<std::array<std::uint32_t, 3>> entries = {{256, 4, claim.width},
                                                       {257, 4, claim.height},
                                                       {258, 3, 8},
                                                       {259, 3, claim.compression},
                                                       {262, 3,
                                                        claim.photometric != 0xffff  ? claim.photometric
                                                        : claim.samplesPerPixel >= 3 ? 2u
                                                                                     : 1u}};
  if (!tiled) entries.push_back({273, 4, 8});
  entries.push_back({277, 3, claim.samplesPerPixel});
  if (!tiled) entries.push_back({278, 4, claim.rowsPerStrip});
  if (!tiled) entries.push_back({279, 4, std::uint32_t(data.size())});
  entries.push_back({284, 3, 1});
  if (tiled) {
    entries.insert(entries.end(), {{322, 4, claim.tileWidth},
                                   {323, 4, claim.tileHeight},
                                   {324, 4, 8},
                                   {325, 4, std::uint32_t(data.size())}});
  }
  put16(std::uint32_t(entries.size()));
  for (const auto& [tag, type, value] : entries) {
    put16(tag);
    put16(type);
    put32(1);
    if (type == 3) {
      put16(value);
      put16(0);
    } else {
      put32(value);
    }
  }
  put32(0);
  return out;
}

}  // namespace vantera
