// WebP through libwebp, cropped to the kept region inside the decoder. Lossy pictures are decoded
// a band of macroblocks at a time; lossless ones, and the alpha plane of lossy ones, are held
// whole by the library, so those are bounded by the whole-decode budget. Animations are refused.
#include <webp/decode.h>

#include <algorithm>
#include <vector>

#include "platform/image_files/decoding.h"

namespace vantera {

std::optional<Image> decodeWebp(int fd, const DecodeRequest& request) {
  const auto bytes = readWholeFile(fd, request.wholeBudget);
  if (!bytes) return std::nullopt;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) ||
      WebPGetFeatures(bytes->data(), bytes->size(), &config.input) != VP8_STATUS_OK) {
    return std::nullopt;
  }
  const WebPBitstreamFeatures& features = config.input;
  const std::int64_t width = features.width;
  const std::int64_t height = features.height;
  const int channels = features.has_alpha ? 4 : 3;
  if (features.has_animation || !layoutWithinBounds({width, height, channels, channels})) return std::nullopt;
  // What the library holds whole: every pixel as ARGB for lossless pictures, the alpha plane
  // (and its lossless decode) for lossy ones.
  const std::int64_t wholeBytes =
      features.format == 1 ? (features.has_alpha ? 2 : 0) * width * height : 5 * width * height;
  if (wholeBytes > request.wholeBudget) return std::nullopt;
  const auto kept = keepPixels(width, height, NativeSample::uint8, request);
  if (!kept) return std::nullopt;
  // The library crops from an even row. Margins of rows above the kept ones and of columns beyond
  // them, dropped below, make colour upsampled at their edges what the whole picture gives.
  const std::int64_t top = std::max<std::int64_t>(0, kept->firstRow - 2) & ~std::int64_t(1);
  const std::int64_t rows = height - top;
  const std::int64_t columns = std::min<std::int64_t>(width, kept->width + 32);
  std::vector<std::byte> decoded(std::size_t(columns * rows * channels));
  config.options.use_cropping = 1;
  config.options.crop_left = 0;
  config.options.crop_top = int(top);
  config.options.crop_width = int(columns);
  config.options.crop_height = int(rows);
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<std::uint8_t*>(decoded.data());
  config.output.u.RGBA.stride = int(columns * channels);
  config.output.u.RGBA.size = decoded.size();
  const VP8StatusCode status = WebPDecode(bytes->data(), bytes->size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::nullopt;
  getOn(request);
  const NativeLayout native{NativeSample::uint8, channels};
  request.pool->parallelFor(kept->height, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t y = kept->firstRow + r;
      widenRow(decoded.data() + std::size_t((y - top) * columns * channels), native, *kept,
               keptRow(*kept, y));
    }
  });
  return imageOf(*kept);
}

}  // namespace vantera
