// Image files rendered into working buffers: the two source frames of a pair job.
#pragma once

#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/pixel_buffer.h"
#include "platform/image_files/image_files.h"
#include "platform/rendering/rendering.h"

namespace vantera {

// Decodes, through `files`, the image file at `path` (as written, relative to the working directory) and
// renders the rectangle (0, 0, width, height) of it, bottom-left origin, unscaled, into `target` in extended
// linear sRGB: the image's top edge lands on row 0 when it is exactly the frame's size; a larger image gives
// its bottom-left region, a smaller one sits at the bottom-left with transparent black around it. Fails with
// Fault::imageUnreadable and the path when the file cannot be decoded. Only that rectangle of the image is
// decoded and kept, so memory follows the frame size, not the size the file claims.
Status load(ImageFiles& files, const std::string& path, PixelBuffer& target, RenderContext& context,
            std::int64_t width, std::int64_t height);

}  // namespace vantera
