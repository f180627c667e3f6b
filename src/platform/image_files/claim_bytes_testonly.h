// Small image files written byte by byte, whose headers may claim any size, for tests that feed
// decoders files that lie or hold values no ordinary writer makes (NaN, infinities).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vantera {

using Bytes = std::vector<std::uint8_t>;

inline void putBig32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}
inline void putLittle(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// A minimal PNG whose header claims `width` × `height` pixels of the given depth and colour type
// (2 RGB, 6 RGBA), followed by a few bytes of image data.
inline Bytes pngClaiming(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8,
                         std::uint8_t colourType = 2, bool interlaced = false) {
  auto crc = [](const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
      c ^= data[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto chunk = [&](Bytes& out, const char* type, const Bytes& body) {
    putBig32(out, std::uint32_t(body.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    putBig32(out, crc(typed.data(), typed.size()));
  };
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  putBig32(header, width);
  putBig32(header, height);
  header.insert(header.end(), {depth, colourType, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", {0x78, 0x9c, 0x63, 0x60, 0x00, 0x00});
  chunk(out, "IEND", {});
  return out;
}

// A GIF whose logical screen is `screenWidth` × `screenHeight`, holding one 1 × 1 image of
// colour 1 (pure red) at the screen's bottom-left corner. 35 bytes.
inline Bytes gifClaiming(std::uint16_t screenWidth, std::uint16_t screenHeight) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  putLittle(out, screenWidth, 2);
  putLittle(out, screenHeight, 2);
  // A global colour table of two entries, black and red.
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xff, 0, 0});
  out.push_back(',');
  putLittle(out, 0, 2);
  putLittle(out, screenHeight - 1u, 2);
  putLittle(out, 1, 2);
  putLittle(out, 1, 2);
  out.push_back(0);
  // LZW of minimum code size 2: clear (4), index 1, end (5), packed in 3-bit codes.
  out.insert(out.end(), {2, 2, 0x4c, 0x01, 0, ';'});
  return out;
}

// A lossless WebP whose header claims `width` × `height` pixels (at most 16384 each), followed
// by a few bytes.
inline Bytes webpLosslessClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes body = {0x2f};
  const std::uint32_t packed = (width - 1) | (height - 1) << 14;
  putLittle(body, packed, 4);
  body.insert(body.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  Bytes out = {'R', 'I', 'F', 'F'};
  putLittle(out, 4 + 8 + body.size(), 4);
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  putLittle(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An uncompressed scanline OpenEXR of `width` × `height` float pixels R, G, B, A, whose
// samples `sample(x, y, channel)` gives (channel 0 R … 3 A), for rows from `firstRow` on; the
// rows above have no data (their offsets point past the end), as in a file whose header lies.
inline Bytes exrOf(std::int32_t width, std::int32_t height,
                   const std::function<float(std::int32_t, std::int32_t, int)>& sample,
                   std::int32_t firstRow = 0) {
  Bytes out = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
  auto attribute = [&](const char* name, const char* type, const Bytes& value) {
    out.insert(out.end(), name, name + std::strlen(name) + 1);
    out.insert(out.end(), type, type + std::strlen(type) + 1);
    putLittle(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
  };
  Bytes channels;
  for (const char* name : {"A", "B", "G", "R"}) {
    channels.insert(channels.end(), {std::uint8_t(name[0]), 0});
    putLittle(channels, 2, 4);  // float
    putLittle(channels, 0, 4);  // linear flag, reserved
    putLittle(channels, 1, 4);
    putLittle(channels, 1, 4);
  }
  channels.push_back(0);
  Bytes window;
  for (const std::int32_t v : {0, 0, width - 1, height - 1}) putLittle(window, std::uint32_t(v), 4);
  Bytes one;
  float unit = 1.0f;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &unit, 4);
  putLittle(one, bits, 4);
  attribute("channels", "chlist", channels);
  attribute("compression", "compression", {0});
  attribute("dataWindow", "box2i", window);
  attribute("displayWindow", "box2i", window);
  attribute("lineOrder", "lineOrder", {0});
  attribute("pixelAspectRatio", "float", one);
  attribute("screenWindowCenter", "v2f", Bytes(8, 0));
  attribute("screenWindowWidth", "float", one);
  out.push_back(0);
  const std::uint64_t rowBytes = 8 + std::uint64_t(width) * 16;
  const std::uint64_t tableEnd = out.size() + 8 * std::uint64_t(height);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint64_t at =
        y < firstRow ? tableEnd + (std::uint64_t(1) << 40) : tableEnd + (y - firstRow) * rowBytes;
    putLittle(out, at, 8);
  }
  for (std::int32_t y = firstRow; y < height; ++y) {
    putLittle(out, std::uint32_t(y), 4);
    putLittle(out, std::uint32_t(width * 16), 4);
    // Channels in the file's order: A, B, G, R.
    for (const int channel : {3, 2, 1, 0}) {
      for (std::int32_t x = 0; x < width; ++x) {
        const float value = sample(x, y, channel);
        std::memcpy(&bits, &value, 4);
        putLittle(out, bits, 4);
      }
    }
  }
  return out;
}

inline std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace vantera
