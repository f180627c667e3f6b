// HEIF and AVIF through libheif, which decodes the primary image whole; the decode is refused
// beforehand when its estimate passes the whole-decode budget. The library and its video codecs
// are many megabytes that every start of the tool would otherwise map and relocate, so it is
// loaded from the system's library path at the first such file, once per process.
#include <dlfcn.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/plane.h"
#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

// Decodes through a table of function pointers filled at run time, so the program needs the
// library's header to build but not the library itself to start. decodeHeif obtains the table from
// heifLibrary, reads the file into memory, checks the primary image's declared size, and then has
// the library decode it to interleaved RGB or RGBA. The kept rows are cropped, deep samples are
// stretched to 16 bits, and widenRow stores them. A Decoding object holds the library's objects
// along the way and releases them on each return.
struct Heif {
  decltype(&heif_context_alloc) contextAlloc = nullptr;
  decltype(&heif_context_free) contextFree = nullptr;
  decltype(&heif_context_set_maximum_image_size_limit) setLimit = nullptr;
  decltype(&heif_context_read_from_memory_without_copy) read = nullptr;
  decltype(&heif_context_get_primary_image_handle) primary = nullptr;
  decltype(&heif_image_handle_release) handleRelease = nullptr;
  decltype(&heif_image_handle_get_width) width = nullptr;
  decltype(&heif_image_handle_get_height) height = nullptr;
  decltype(&heif_image_handle_has_alpha_channel) hasAlpha = nullptr;
  decltype(&heif_image_handle_get_luma_bits_per_pixel) bits = nullptr;
  decltype(&heif_decoding_options_alloc) optionsAlloc = nullptr;
  decltype(&heif_decoding_options_free) optionsFree = nullptr;
  decltype(&heif_decode_image) decode = nullptr;
  decltype(&heif_image_get_plane_readonly) plane = nullptr;
  decltype(&heif_image_get_bits_per_pixel_range) planeBits = nullptr;
  decltype(&heif_image_release) imageRelease = nullptr;
};

// Function is deduced from the field being filled, so the cast takes the type the header declares
// for that function. A missing symbol gives false.
template <class Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The library's functions, or none when it is not installed.
const Heif* heifLibrary() {
  // The static is initialised once, even when threads arrive together, and the outcome is kept:
  // after a failure later calls get null without trying again.
  static const std::optional<Heif> loaded = []() -> std::optional<Heif> {
    void* library = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Heif h;
    // All or nothing: the first missing function ends the chain, so a caller that gets a table may
    // use each pointer without testing it.
    const bool bound = bind(library, "heif_context_alloc", h.contextAlloc) &&
                       bind(library, "heif_context_free", h.contextFree) &&
                       bind(library, "heif_context_set_maximum_image_size_limit", h.setLimit) &&
                       bind(library, "heif_context_read_from_memory_without_copy", h.read) &&
                       bind(library, "heif_context_get_primary_image_handle", h.primary) &&
                       bind(library, "heif_image_handle_release", h.handleRelease) &&
                       bind(library, "heif_image_handle_get_width", h.width) &&
                       bind(library, "heif_image_handle_get_height", h.height) &&
                       bind(library, "heif_image_handle_has_alpha_channel", h.hasAlpha) &&
                       bind(library, "heif_image_handle_get_luma_bits_per_pixel", h.bits) &&
                       bind(library, "heif_decoding_options_alloc", h.optionsAlloc) &&
                       bind(library, "heif_decoding_options_free", h.optionsFree) &&
                       bind(library, "heif_decode_image", h.decode) &&
                       bind(library, "heif_image_get_plane_readonly", h.plane) &&
                       bind(library, "heif_image_get_bits_per_pixel_range", h.planeBits) &&
                       bind(library, "heif_image_release", h.imageRelease);
    if (!bound) return std::nullopt;
    return h;
  }();
  return loaded ? &*loaded : nullptr;
}

// Owns what the library hands out and releases it in reverse order of creation. Fields still null
// belong to steps that were not reached and are skipped.
struct Decoding {
  const Heif& h;
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  heif_decoding_options* options = nullptr;
  heif_image* image = nullptr;
  explicit Decoding(const Heif& library) : h(library) {}
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
  ~Decoding() {
    if (image != nullptr) h.imageRelease(image);
    if (options != nullptr) h.optionsFree(options);
    if (handle != nullptr) h.handleRelease(handle);
    if (context != nullptr) h.contextFree(context);
  }
};

}  // namespace

std::optional<Image> decodeHeif(int fd, const DecodeRequest& request) {
  const Heif* library = heifLibrary();
  if (library == nullptr) return std::nullopt;
  const Heif& h = *library;
  const auto bytes = readWholeFile(fd, request.wholeBudget);
  if (!bytes) return std::nullopt;
  // Declared after `bytes`, so it is destroyed first: the context reads from that buffer without
  // copying it.
  Decoding d(h);
  d.context = h.contextAlloc();
  if (d.context == nullptr) return std::nullopt;
  // Set before the file is parsed, so that the limit already applies to the read below.
  h.setLimit(d.context, 16384);
  if (h.read(d.context, bytes->data(), bytes->size(), nullptr).code != heif_error_Ok ||
      h.primary(d.context, &d.handle).code != heif_error_Ok) {
    return std::nullopt;
  }
  const std::int64_t width = h.width(d.handle);
  const std::int64_t height = h.height(d.handle);
  const bool alpha = h.hasAlpha(d.handle) != 0;
  // Anything above 8 bits is asked for as two-byte samples; the exact depth is taken from the
  // decoded plane later.
  const bool deep = h.bits(d.handle) > 8;
  const int channels = alpha ? 4 : 3;
  // Enters the budget estimate below: 4000 × 3000 pixels at 8 bits without alpha count as
  // 12,000,000 * 1 * (3 + 4) = 84,000,000 bytes.
  const std::int64_t sampleBytes = deep ? 2 : 1;
  if (!layoutWithinBounds({width, height, channels, channels * sampleBytes})) return std::nullopt;
  // The codec's planes (4:4:4 at most) and the interleaved picture made from them, all whole.
  if (width * height * sampleBytes * (channels + 4) > request.wholeBudget) return std::nullopt;
  // Settled before the costly decode, so a request that cannot be met ends here.
  const auto kept = keepPixels(width, height, deep ? NativeSample::uint16 : NativeSample::uint8, request);
  if (!kept) return std::nullopt;
  // The picture's own transformations (rotation, mirroring, crop) are part of its geometry, which
  // the handle's size already shows, and are applied as libheif does by default.
  d.options = h.optionsAlloc();
  if (d.options == nullptr) return std::nullopt;
  // The deep formats are the little-endian ones because the loop below joins each sample low byte
  // first.
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  if (h.decode(d.handle, &d.image, heif_colorspace_RGB, chroma, d.options).code != heif_error_Ok)
    return std::nullopt;
  getOn(request);
  int stride = 0;
  const std::uint8_t* plane = h.plane(d.image, heif_channel_interleaved, &stride);
  const int planeBits = h.planeBits(d.image, heif_channel_interleaved);
  // The stride must cover a full row, or reading one would run past it. The depth range keeps
  // `largest` between 1 and 65535, so the division below is defined and its product fits in 32
  // bits.
  if (plane == nullptr || stride < width * channels * sampleBytes || planeBits < 1 || planeBits > 16) {
    return std::nullopt;
  }
  const NativeLayout native{deep ? NativeSample::uint16 : NativeSample::uint8, channels};
  const PlaneView<const std::uint8_t> decoded{plane, width, height, std::size_t(stride)};
  // Holds the kept columns only; the rest of each decoded row is ignored.
  std::vector<std::byte> row(std::size_t(kept->width * channels * sampleBytes));
  for (std::int64_t y = kept->firstRow; y < height; ++y) {
    const std::uint8_t* in = decoded.row(y);
    if (deep) {
      // Samples of planeBits bits, scaled to the full 16-bit range.
      auto* out = reinterpret_cast<std::uint16_t*>(row.data());
      const std::uint32_t largest = (1u << planeBits) - 1;
      for (std::int64_t i = 0; i < kept->width * channels; ++i) {
        // Clamped so that stray bits above the depth cannot push the scaled result past 65535.
        const std::uint32_t value = std::min<std::uint32_t>(in[2 * i] | in[2 * i + 1] << 8, largest);
        // Rounds to nearest: at 10 bits 512 becomes (512 * 65535 + 511) / 1023 = 32800, and 1023
        // becomes 65535.
        out[i] = std::uint16_t((value * 65535u + largest / 2) / largest);
      }
    } else {
      // Eight-bit samples already have the native layout, so the start of the row is copied as it
      // is.
      std::memcpy(row.data(), in, row.size());
    }
    widenRow(row.data(), native, *kept, keptRow(*kept, y));
  }
  return imageOf(*kept);
}

}  // namespace vantera
