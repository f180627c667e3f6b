// The RGBA16 frame: packed little-endian 16-bit R G B A, colour sRGB-encoded, alpha linear,
// and its conversion from linear-light half-float working buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/failure.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"
#include "frames/bytes.h"

namespace vantera {

// sRGB encoding of a linear value clamped to [0, 1], in single precision with separately
// rounded product and sum (never fused). NaN gives 0.
float encode(float linear);

// 16-bit sample of a linear colour value: encode, times 65535, rounded half away from zero.
std::uint16_t colourSample(float linear);
// 16-bit sample of an alpha value: clamped to [0, 1], times 65535, rounded half away from zero.
std::uint16_t alphaSample(float alpha);

// Converts `width` pixels of half-float R G B A to RGBA16 little-endian samples; `out` may be
// `halves` itself, each pixel being read whole before it is written.
void rawRow(const std::uint16_t* halves, std::byte* out, std::int64_t width);
// The reference for rawRow: the scalar functions above, one value at a time.
void rawRowReference(const std::uint16_t* halves, std::byte* out, std::int64_t width);

// Rows [begin, end) of the RGBA16 frame of a working buffer with memory (four half floats per
// pixel, any stride) into `frame`, which holds the whole frame with its rows packed.
void rawRows(const PixelBuffer& buffer, std::byte* frame, std::int64_t begin, std::int64_t end);
// The RGBA16 frame of a working buffer (four half floats per pixel, any stride): exactly
// width × height × 8 bytes. Fails with Fault::bufferUnreadable when the buffer has no
// memory and with Fault::noMemory when the frame cannot be allocated.
Result<ByteString> raw(const PixelBuffer& buffer, const WorkPool& pool);
// The same in the buffer's own memory, which no longer holds half floats afterwards: the frame's
// bytes, rows packed from the buffer's start. Fails like raw when the buffer has no memory.
Result<std::span<const std::byte>> rawInPlace(PixelBuffer& buffer, const WorkPool& pool);

}  // namespace vantera
