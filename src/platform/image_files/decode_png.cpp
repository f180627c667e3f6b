// PNG through libpng, row by row. Interlaced files arrive as the seven passes' reduced rows,
// placed here into the kept region alone, so no decode holds the whole picture.
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

// Warnings are dropped and an error ends the read at its setjmp: nothing is printed.
void quietWarning(png_structp /*png*/, png_const_charp /*message*/) {}
[[noreturn]] void quietError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

struct Source {
  int fd;
  off_t at;
};

void readFromFile(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  for (png_size_t done = 0; done < length;) {
    const ssize_t got = ::pread(source->fd, data + done, length - done, source->at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) png_error(png, "short file");
    done += png_size_t(got);
    source->at += got;
  }
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

struct Layout {
  std::int64_t width = 0;
  std::int64_t height = 0;
  NativeLayout native;
  bool interlaced = false;
};

// Reads the header and asks for palettes, grey below 8 bits and transparency widened to 8-bit
// grey, RGB and alpha; 16-bit samples in host order.
bool readHeader(Reader& reader, Source& source, Layout& layout) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_read_fn(reader.png, &source, readFromFile);
  png_read_info(reader.png, reader.info);
  png_set_expand(reader.png);
  png_set_swap(reader.png);
  layout.interlaced = png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE;
  png_read_update_info(reader.png, reader.info);
  layout.width = png_get_image_width(reader.png, reader.info);
  layout.height = png_get_image_height(reader.png, reader.info);
  layout.native.channels = png_get_channels(reader.png, reader.info);
  const int depth = png_get_bit_depth(reader.png, reader.info);
  layout.native.sample = depth == 16 ? NativeSample::uint16 : NativeSample::uint8;
  return layout.native.channels >= 1 && layout.native.channels <= 4 && (depth == 8 || depth == 16);
}

bool readRows(Reader& reader, const Layout& layout, RowBand& band, const KeptPixels& kept,
              const DecodeRequest& request) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  for (std::int64_t y = 0; y < layout.height; ++y) {
    png_read_row(reader.png, reinterpret_cast<png_bytep>(bandRow(band, kept, y, request)), nullptr);
    // Rows above the kept ones are read too; they count as getting on.
    if ((y & 255) == 0) getOn(request);
  }
  flushBand(band, kept, request);
  return true;
}

// The passes' rows land in `native`, the kept region in native samples, which is widened once
// every pass is in.
bool readPasses(Reader& reader, const Layout& layout, std::vector<std::byte>& row,
                std::vector<std::byte>& native, const KeptPixels& kept, const DecodeRequest& request) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  const std::int64_t pixelBytes = nativePixelBytes(layout.native);
  const auto width = png_uint_32(layout.width);
  const auto height = png_uint_32(layout.height);
  for (int pass = 0; pass < 7; ++pass) {
    const std::int64_t columns = PNG_PASS_COLS(width, pass);
    const std::int64_t rows = PNG_PASS_ROWS(height, pass);
    if (columns == 0 || rows == 0) continue;
    for (std::int64_t r = 0; r < rows; ++r) {
      png_read_row(reader.png, reinterpret_cast<png_bytep>(row.data()), nullptr);
      const std::int64_t y = PNG_ROW_FROM_PASS_ROW(png_uint_32(r), pass);
      if (keptRow(kept, y) == nullptr) continue;
      std::byte* into = native.data() + std::size_t((y - kept.firstRow) * kept.width * pixelBytes);
      for (std::int64_t i = 0; i < columns; ++i) {
        const std::int64_t x = PNG_COL_FROM_PASS_COL(png_uint_32(i), pass);
        if (x >= kept.width) break;
        std::memcpy(into + x * pixelBytes, row.data() + i * pixelBytes, std::size_t(pixelBytes));
      }
    }
    getOn(request);
  }
  request.pool->parallelFor(kept.height, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      widenRow(native.data() + std::size_t(r * kept.width * pixelBytes), layout.native, kept,
               keptRow(kept, kept.firstRow + r));
    }
  });
  return true;
}

}  // namespace

std::optional<Image> decodePng(int fd, const DecodeRequest& request) {
  Reader reader;
  Source source{fd, 0};
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (reader.png == nullptr) return std::nullopt;
  reader.info = png_create_info_struct(reader.png);
  Layout layout;
  if (reader.info == nullptr || !readHeader(reader, source, layout)) return std::nullopt;
  // The header's claim is checked before anything is allocated.
  const std::int64_t pixelBytes = nativePixelBytes(layout.native);
  if (!layoutWithinBounds({layout.width, layout.height, layout.native.channels, pixelBytes}))
    return std::nullopt;
  const auto kept = keepPixels(layout.width, layout.height, layout.native.sample, request);
  if (!kept) return std::nullopt;
  if (!layout.interlaced) {
    auto band = makeRowBand(layout.native, layout.width);
    if (!band || !readRows(reader, layout, *band, *kept, request)) return std::nullopt;
    return imageOf(*kept);
  }
  std::vector<std::byte> row(std::size_t(layout.width * pixelBytes));
  std::vector<std::byte> native(std::size_t(kept->width * kept->height * pixelBytes));
  if (!readPasses(reader, layout, row, native, *kept, request)) return std::nullopt;
  return imageOf(*kept);
}

}  // namespace vantera
