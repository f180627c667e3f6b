// JPEG through libjpeg-turbo, scanline by scanline, the rows above the kept region skipped and
// only the kept columns decoded. A progressive file is held whole as coefficients by the library;
// its memory is bounded by the whole-decode budget, past which the library gives up.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>

// The library's headers need size_t and FILE declared before them.
#include <jerror.h>
#include <jpeglib.h>

#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

constexpr std::int64_t cropMargin = 32;

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool cutShort = false;
};

[[noreturn]] void quietExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

// Nothing is printed. A file that ends early is filled in by the library with a warning; that
// is no image.
void quietMessage(j_common_ptr info, int level) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  if (level < 0 && failure->manager.msg_code == JWRN_JPEG_EOF) failure->cutShort = true;
}

struct Source {
  jpeg_source_mgr manager;
  int fd;
  off_t at;
  JOCTET buffer[65536];
};

void initSource(j_decompress_ptr /*info*/) {}
boolean fillInput(j_decompress_ptr info) {
  auto* source = reinterpret_cast<Source*>(info->src);
  ssize_t got;
  do {
    got = ::pread(source->fd, source->buffer, sizeof source->buffer, source->at);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // The library's own answer to an early end: a warning and an end-of-image marker.
    WARNMS(info, JWRN_JPEG_EOF);
    static const JOCTET end[2] = {0xff, JPEG_EOI};
    source->manager.next_input_byte = end;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source->at += got;
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = std::size_t(got);
  return TRUE;
}
void skipInput(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<Source*>(info->src);
  while (count > long(source->manager.bytes_in_buffer)) {
    count -= long(source->manager.bytes_in_buffer);
    source->manager.bytes_in_buffer = 0;
    fillInput(info);
  }
  source->manager.next_input_byte += count;
  source->manager.bytes_in_buffer -= std::size_t(count);
}
void termSource(j_decompress_ptr /*info*/) {}

struct Decompressor {
  jpeg_decompress_struct info{};
  bool made = false;
  Decompressor() = default;
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (made) jpeg_destroy_decompress(&info);
  }
};

bool decodeRows(Decompressor& d, JpegFailure& failure, std::optional<KeptPixels>& kept,
                std::optional<RowBand>& band, const DecodeRequest& request) {
  jpeg_decompress_struct& info = d.info;
  if (setjmp(failure.jump)) return false;
  jpeg_read_header(&info, TRUE);
  const std::int64_t width = info.image_width;
  const std::int64_t height = info.image_height;
  if (!layoutWithinBounds({width, height, info.num_components, info.num_components})) return false;
  if (info.jpeg_color_space == JCS_GRAYSCALE) {
    info.out_color_space = JCS_GRAYSCALE;
  } else if (info.num_components == 3) {
    info.out_color_space = JCS_RGB;
  } else {
    return false;
  }
  kept = keepPixels(width, height, NativeSample::uint8, request);
  if (!kept) return false;
  jpeg_start_decompress(&info);
  // Only the kept columns are decoded, and a margin beyond them, so that colour upsampled at their
  // edge is what the whole row gives.
  JDIMENSION left = 0;
  auto columns = JDIMENSION(std::min<std::int64_t>(width, kept->width + cropMargin));
  if (columns < info.output_width) jpeg_crop_scanline(&info, &left, &columns);
  band = makeRowBand({NativeSample::uint8, int(info.output_components)}, std::int64_t(info.output_width));
  if (!band) return false;
  const auto skip = JDIMENSION(kept->firstRow);
  if (skip > 0 && jpeg_skip_scanlines(&info, skip) != skip) return false;
  while (info.output_scanline < info.output_height) {
    auto* row = reinterpret_cast<JSAMPROW>(bandRow(*band, *kept, info.output_scanline, request));
    if (jpeg_read_scanlines(&info, &row, 1) != 1 || failure.cutShort) return false;
  }
  flushBand(*band, *kept, request);
  jpeg_finish_decompress(&info);
  return !failure.cutShort;
}

}  // namespace

std::optional<Image> decodeJpeg(int fd, const DecodeRequest& request) {
  Decompressor d;
  JpegFailure failure{};
  d.info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = quietExit;
  failure.manager.emit_message = quietMessage;
  if (setjmp(failure.jump)) return std::nullopt;
  jpeg_create_decompress(&d.info);
  d.made = true;
  // The library's coefficient store for progressive files, and its other large buffers.
  d.info.mem->max_memory_to_use = long(request.wholeBudget);
  auto* source = static_cast<Source*>(
      (*d.info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&d.info), JPOOL_PERMANENT, sizeof(Source)));
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  source->manager.init_source = initSource;
  source->manager.fill_input_buffer = fillInput;
  source->manager.skip_input_data = skipInput;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = termSource;
  source->fd = fd;
  source->at = 0;
  d.info.src = &source->manager;
  std::optional<KeptPixels> kept;
  std::optional<RowBand> band;
  if (!decodeRows(d, failure, kept, band, request)) return std::nullopt;
  return imageOf(*kept);
}

}  // namespace vantera
