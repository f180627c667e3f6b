// OpenEXR through its core library, one chunk of scanlines or one tile at a time, only those that
// hold kept pixels. The first part's data window is the image: R, G, B or Y, and A when present,
// as single-precision floats; deep and subsampled images are refused.
#include <OpenEXR/openexr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/half.h"
#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

// Reads the file through callbacks given to the library and assembles its chunks into interleaved
// float rows. decodeExr opens the context, chooses channels, checks sizes and then works in
// batches of block rows: pool threads run decodeChunk, which leaves one plane per slot, and
// interleave the planes into a shared `rows` buffer. Once a whole batch is decoded, a second
// parallel pass widens its rows into the kept image. Threads share the context and the descriptor,
// but each range of blocks has its own Pipeline and writes its own part of `rows`.
int64_t readFn(exr_const_context_t /*context*/, void* user, void* buffer, uint64_t size, uint64_t offset,
               exr_stream_error_func_ptr_t /*error*/) {
  const int fd = *static_cast<const int*>(user);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += uint64_t(got);
  }
  return int64_t(done);
}

int64_t sizeFn(exr_const_context_t /*context*/, void* user) {
  struct stat info {};
  return ::fstat(*static_cast<const int*>(user), &info) == 0 ? int64_t(info.st_size) : -1;
}

// Nothing is printed; every call's result says whether it worked.
void quietError(exr_const_context_t /*context*/, exr_result_t /*code*/, const char* /*message*/) {}

// Owns the library context. It must outlive the pipelines, which use it in their destructors, and
// the channel names in Slots, which may point into its header data.
struct Context {
  exr_context_t context = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (context != nullptr) exr_finish(&context);
  }
};

// The decoding state of one thread; threads share the context.
struct Pipeline {
  exr_const_context_t context = nullptr;
  exr_decode_pipeline_t decoder{};
  // Set once initialisation has succeeded; it tells decodeChunk to update the decoder instead of
  // initialising it again, and the destructor that there is something to destroy.
  bool decoding = false;
  explicit Pipeline(exr_const_context_t shared) : context(shared) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    if (decoding) exr_decoding_destroy(context, &decoder);
  }
};

// The channels read, by the slot of a native pixel each fills.
struct Slots {
  NativeLayout native{NativeSample::float32, 0};
  // Views, not copies: a name taken from the channel list is valid only as long as the context
  // that holds the list.
  std::vector<std::string_view> names;  // by slot
};

std::optional<Slots> chooseChannels(const exr_attr_chlist_t& list) {
  auto has = [&](std::string_view name) {
    for (int i = 0; i < list.num_channels; ++i) {
      if (std::string_view(list.entries[i].name.str, std::size_t(list.entries[i].name.length)) == name)
        return true;
    }
    return false;
  };
  Slots slots;
  // Colour wins over luminance, and luminance over whatever channel is listed first, so a file
  // with a single oddly named channel still gives a one-channel image.
  if (has("R") && has("G") && has("B")) {
    slots.names = {"R", "G", "B"};
  } else if (has("Y")) {
    slots.names = {"Y"};
  } else if (list.num_channels >= 1) {
    slots.names = {std::string_view(list.entries[0].name.str, std::size_t(list.entries[0].name.length))};
  } else {
    return std::nullopt;
  }
  if (has("A")) slots.names.push_back("A");
  slots.native.channels = int(slots.names.size());
  // Channels that are not read are checked too, because decodeChunk steps over their samples when
  // it computes positions within a line.
  for (int i = 0; i < list.num_channels; ++i) {
    if (list.entries[i].x_sampling != 1 || list.entries[i].y_sampling != 1) return std::nullopt;
  }
  return slots;
}

// Decodes one chunk into `block`, one plane of floats per slot. The library only reads and
// decompresses; the samples are taken apart here, so that no unpacking shortcut of the library
// writes where a lying header points it.
bool decodeChunk(Pipeline& c, const exr_chunk_info_t& chunk, const Slots& slots,
                 std::vector<std::byte>& block) {
  const std::int64_t pixelBytes = nativePixelBytes(slots.native);
  // The chunk's own sizes are limited before the block is allocated or the library is asked to
  // decode.
  if (chunk.width < 1 || chunk.height < 1 || chunk.unpacked_size > std::uint64_t(blockBudget) ||
      chunk.packed_size > std::uint64_t(blockBudget) ||
      std::int64_t(chunk.width) * chunk.height * pixelBytes > blockBudget) {
    return false;
  }
  // Zeroed on each call, so a reused block carries no samples over from the previous chunk.
  block.assign(std::size_t(std::int64_t(chunk.width) * chunk.height * pixelBytes), std::byte{0});
  const exr_result_t made = c.decoding ? exr_decoding_update(c.context, 0, &chunk, &c.decoder)
                                       : exr_decoding_initialize(c.context, 0, &chunk, &c.decoder);
  if (made != EXR_ERR_SUCCESS) return false;
  c.decoding = true;
  // Every channel has a sample per pixel (checked with the header), of 2 or 4 bytes; each line of
  // the chunk holds each channel's samples in turn.
  std::int64_t lineBytes = 0;
  // Adds up the bytes of one line over all the file's channels, wanted or not. Four pixels of
  // half-float B, G and R take 8 bytes each, so lineBytes is 24 and R starts at byte 16.
  for (int k = 0; k < c.decoder.channel_count; ++k) {
    const exr_coding_channel_info_t& channel = c.decoder.channels[k];
    if (channel.width != chunk.width || channel.height != chunk.height ||
        (channel.bytes_per_element != 2 && channel.bytes_per_element != 4)) {
      return false;
    }
    lineBytes += std::int64_t(chunk.width) * channel.bytes_per_element;
  }
  // This equality keeps the walk below inside the buffer: height lines of lineBytes are exactly
  // the unpacked size the chunk declares.
  if (lineBytes * chunk.height != std::int64_t(chunk.unpacked_size) ||
      exr_decoding_choose_default_routines(c.context, 0, &c.decoder) != EXR_ERR_SUCCESS) {
    return false;
  }
  // Must come after the default routines are chosen, as that call fills in this pointer, and
  // before the run that would use it.
  c.decoder.unpack_and_convert_fn = nullptr;
  if (exr_decoding_run(c.context, 0, &c.decoder) != EXR_ERR_SUCCESS) {
    return false;
  }
  // Without a separate unpacked buffer the samples are taken from the packed one.
  const auto* data = static_cast<const std::uint8_t*>(
      c.decoder.unpacked_buffer != nullptr ? c.decoder.unpacked_buffer : c.decoder.packed_buffer);
  if (data == nullptr) return false;
  auto* planes = reinterpret_cast<float*>(block.data());
  const std::int64_t plane = std::int64_t(chunk.width) * chunk.height;
  for (std::int64_t r = 0; r < chunk.height; ++r) {
    const std::uint8_t* line = data + r * lineBytes;
    for (int k = 0; k < c.decoder.channel_count; ++k) {
      const exr_coding_channel_info_t& channel = c.decoder.channels[k];
      const auto slot =
          std::find(slots.names.begin(), slots.names.end(), std::string_view(channel.channel_name));
      if (slot != slots.names.end()) {
        // Slot k starts at k * plane. In a chunk 4 wide and 2 high, slot 2, row 1 begins at float
        // 2 * 8 + 1 * 4 = 20.
        float* out = planes + (slot - slots.names.begin()) * plane + r * chunk.width;
        for (std::int64_t x = 0; x < chunk.width; ++x) {
          const std::uint8_t* at = line + x * channel.bytes_per_element;
          if (channel.data_type == EXR_PIXEL_HALF) {
            out[x] = halfToFloat(std::uint16_t(at[0] | at[1] << 8));
          } else {
            const std::uint32_t bits = at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t(at[3]) << 24;
            if (channel.data_type == EXR_PIXEL_FLOAT) {
              std::memcpy(&out[x], &bits, 4);
            } else {
              // Unsigned integer samples become floats of the same value, not scaled; above 2^24
              // they may be rounded.
              out[x] = float(bits);
            }
          }
        }
      }
      // Advances for unwanted channels as well, or the next channel would be read from the wrong
      // place.
      line += std::int64_t(chunk.width) * channel.bytes_per_element;
    }
  }
  return true;
}

}  // namespace

std::optional<Image> decodeExr(int fd, const DecodeRequest& request) {
  // The callbacks get a pointer to this local, so it is declared before the context and outlives
  // it.
  int source = fd;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = quietError;
  init.user_data = &source;
  init.read_fn = readFn;
  init.size_fn = sizeFn;
  Context c;
  if (exr_start_read(&c.context, "image", &init) != EXR_ERR_SUCCESS) return std::nullopt;
  exr_storage_t storage{};
  exr_attr_box2i_t window{};
  const exr_attr_chlist_t* list = nullptr;
  if (exr_get_storage(c.context, 0, &storage) != EXR_ERR_SUCCESS ||
      (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) ||
      exr_get_data_window(c.context, 0, &window) != EXR_ERR_SUCCESS ||
      exr_get_channels(c.context, 0, &list) != EXR_ERR_SUCCESS || list == nullptr) {
    return std::nullopt;
  }
  const auto slots = chooseChannels(*list);
  if (!slots) return std::nullopt;
  // Window bounds are inclusive and may be negative: from -2 to 7 is 10 pixels. The sum is 64-bit
  // because the difference of two 32-bit bounds may not fit in 32 bits.
  const std::int64_t width = std::int64_t(window.max.x) - window.min.x + 1;
  const std::int64_t height = std::int64_t(window.max.y) - window.min.y + 1;
  const std::int64_t pixelBytes = nativePixelBytes(slots->native);
  std::int64_t blockWidth = width;
  std::int64_t blockHeight = 0;
  if (storage == EXR_STORAGE_TILED) {
    uint32_t x = 0;
    uint32_t y = 0;
    exr_tile_level_mode_t level{};
    exr_tile_round_mode_t round{};
    if (exr_get_tile_descriptor(c.context, 0, &x, &y, &level, &round) != EXR_ERR_SUCCESS) return std::nullopt;
    blockWidth = x;
    blockHeight = y;
  } else {
    int32_t lines = 0;
    if (exr_get_scanlines_per_chunk(c.context, 0, &lines) != EXR_ERR_SUCCESS) return std::nullopt;
    blockHeight = lines;
  }
  // The header's claims are checked before anything is allocated by them.
  if (blockWidth < 1 || blockHeight < 1 ||
      !layoutWithinBounds({width, height, list->num_channels, 4 * list->num_channels}) ||
      blockWidth * std::min(blockHeight, height) * pixelBytes > blockBudget) {
    return std::nullopt;
  }
  const auto kept = keepPixels(width, height, NativeSample::float32, request);
  // A block may be declared taller than the image, so a band is never given more rows than the
  // image has.
  const std::int64_t bandRows = std::min(blockHeight, height);
  if (!kept || bandRows * kept->width * pixelBytes > blockBudget) return std::nullopt;
  // Block rows wholly above the kept region are never read. The others are decoded a batch at a
  // time, their blocks across the pool's cores.
  const std::int64_t firstTop = kept->firstRow / blockHeight * blockHeight;
  // Rounds up. With height 100, blocks of 16 and firstRow 40, firstTop is 32 and there are (68 +
  // 15) / 16 = 5 block rows, the last starting at 96.
  const std::int64_t blockRows = (height - firstTop + blockHeight - 1) / blockHeight;
  // Tiles wholly to the right of the kept columns are not counted, and so not decoded: 300 kept
  // columns with tiles 128 wide need 3 tiles.
  const std::int64_t blocksAcross = (kept->width + blockWidth - 1) / blockWidth;
  const std::int64_t bandBytes = bandRows * kept->width * pixelBytes;
  // As many bands as fit in blockBudget, up to 64. The check above has made sure that one band
  // fits.
  const std::int64_t batch = std::clamp<std::int64_t>(blockBudget / bandBytes, 1, 64);
  const int channels = slots->native.channels;
  std::vector<std::byte> rows(std::size_t(std::min(batch, blockRows) * bandBytes));
  for (std::int64_t first = 0; first < blockRows; first += batch) {
    const std::int64_t count = std::min(batch, blockRows - first);
    std::atomic<bool> failed{false};
    request.pool->parallelFor(count * blocksAcross, 1, [&](std::int64_t begin, std::int64_t end) {
      // One pipeline serves the whole range of blocks, so its decoder is reused from chunk to
      // chunk.
      Pipeline pipeline(c.context);
      std::vector<std::byte> block;
      for (std::int64_t i = begin; i < end && !failed; ++i) {
        // Blocks are numbered across, then down: with 3 across, block 7 is band 2, column 1 of the
        // batch.
        const std::int64_t band = i / blocksAcross;
        const std::int64_t top = firstTop + (first + band) * blockHeight;
        const std::int64_t left = i % blocksAcross * blockWidth;
        const std::int64_t lines = std::min(blockHeight, height - top);
        exr_chunk_info_t chunk{};
        // Tiles are addressed by index from the window's corner, at level 0, 0, but scanline
        // chunks by their absolute y, hence window.min.y.
        const exr_result_t found =
            storage == EXR_STORAGE_TILED
                ? exr_read_tile_chunk_info(c.context, 0, int(left / blockWidth), int(top / blockHeight), 0, 0,
                                           &chunk)
                : exr_read_scanline_chunk_info(c.context, 0, int(window.min.y + top), &chunk);
        // The chunk must have exactly the size its place in the grid implies, smaller at the right
        // and bottom edges, because the copy below relies on it.
        if (found != EXR_ERR_SUCCESS || !decodeChunk(pipeline, chunk, *slots, block) ||
            chunk.height != lines || chunk.width != std::min(blockWidth, width - left)) {
          failed = true;
          return;
        }
        // The last block across may reach past the kept columns; the surplus is dropped here.
        const std::int64_t columns = std::min<std::int64_t>(chunk.width, kept->width - left);
        const auto* planes = reinterpret_cast<const float*>(block.data());
        const std::int64_t plane = std::int64_t(chunk.width) * chunk.height;
        for (std::int64_t r = 0; r < lines; ++r) {
          auto* out =
              reinterpret_cast<float*>(rows.data() + band * bandBytes) + (r * kept->width + left) * channels;
          for (std::int64_t x = 0; x < columns; ++x) {
            for (int k = 0; k < channels; ++k)
              out[x * channels + k] = planes[k * plane + r * chunk.width + x];
          }
        }
      }
    });
    if (failed) return std::nullopt;
    // Runs after the blocks are done because one row may span several tiles, and widenRow takes
    // the row whole.
    request.pool->parallelFor(count * bandRows, 8, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t j = begin; j < end; ++j) {
        const std::int64_t band = j / bandRows;
        const std::int64_t y = firstTop + (first + band) * blockHeight + j % bandRows;
        // y can lie above firstRow in the first band, or past the last row when the final band is
        // short, so the destination is tested before it is written.
        if (std::byte* out = keptRow(*kept, y)) {
          widenRow(rows.data() + band * bandBytes + (j % bandRows) * kept->width * pixelBytes, slots->native,
                   *kept, out);
        }
      }
    });
    getOn(request);
  }
  return imageOf(*kept);
}

}  // namespace vantera
