#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/image_files.h"
#include "platform/parallel.h"

namespace vantera {
namespace {

// Only regular files are opened: a directory, a device or a pipe could block or never end. A
// path with a NUL inside would name another file to the system.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Some decoders (libpng among them) print their complaints on standard error, where the tool's
// own failure line must be the only text. While it lives, descriptor 2 points at /dev/null.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && sink >= 0) ::dup2(sink, STDERR_FILENO);
    if (sink >= 0) ::close(sink);
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

// Widens pixels read as `channels` leading samples of each RGBA slot: grey spreads to G and B,
// grey-alpha moves its alpha to A, and a missing alpha becomes `opaque`.
template <class Sample>
void completePixels(Sample* pixels, std::int64_t width, std::int64_t height, int channels, Sample opaque) {
  if (channels >= 4) return;
  parallelFor(height, 64, [&](std::int64_t begin, std::int64_t end) {
    for (Sample* p = pixels + 4 * begin * width; p < pixels + 4 * end * width; p += 4) {
      const Sample alpha = channels == 2 ? p[1] : opaque;
      if (channels < 3) p[1] = p[2] = p[0];
      p[3] = alpha;
    }
  });
}

// Drops the reader's error texts so that none is left pending; the caller reports one message.
std::nullopt_t refuse(OIIO::ImageInput* input) {
  if (input != nullptr) input->geterror();
  OIIO::geterror();
  return std::nullopt;
}

}  // namespace

std::optional<Image> imageFromFile(const std::string& path) {
  if (!isRegularFile(path)) return std::nullopt;
  const QuietStandardError quiet;
  OIIO::ImageSpec hints;
  // Samples as stored: alpha is never premultiplied into the colour while reading.
  hints.attribute("oiio:UnassociatedAlpha", 1);
  const auto input = OIIO::ImageInput::open(path, &hints);
  if (!input) return refuse(nullptr);
  // The null reader makes up pixels for any file named *.null; that is no decoded image.
  if (std::string_view(input->format_name()) == "null") return refuse(input.get());

  const OIIO::ImageSpec& spec = input->spec();
  const std::int64_t width = spec.width;
  const std::int64_t height = spec.height;
  if (width < 1 || height < 1 || spec.depth != 1 || spec.nchannels < 1 || spec.deep) return refuse(input.get());
  const bool floating = spec.format.is_floating_point();
  const std::int64_t pixelBytes = floating ? 16 : 8;
  // The header's claim is checked before anything is allocated.
  if (width > maxImagePixels / height) return refuse(input.get());
  std::shared_ptr<std::byte> pixels(new (std::nothrow) std::byte[std::size_t(width * height * pixelBytes)],
                                    std::default_delete<std::byte[]>());
  if (!pixels) return refuse(input.get());

  const int channels = std::min(spec.nchannels, 4);
  const OIIO::TypeDesc type = floating ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::UINT16;
  const auto rowBytes = std::size_t(width * pixelBytes);
  if (!input->read_image(0, 0, 0, channels, type, pixels.get(), OIIO::stride_t(pixelBytes),
                         OIIO::stride_t(rowBytes))) {
    return refuse(input.get());
  }
  // Some readers fill what a truncated file lacks and only note an error.
  if (input->has_error()) return refuse(input.get());
  input->close();

  if (floating) {
    completePixels(reinterpret_cast<float*>(pixels.get()), width, height, channels, 1.0f);
  } else {
    completePixels(reinterpret_cast<std::uint16_t*>(pixels.get()), width, height, channels, std::uint16_t(65535));
  }
  Image image;
  image.pixels = {pixels.get(), width, height, rowBytes, floating ? SampleType::float32 : SampleType::uint16,
                  ColorSpace::srgb, pixels};
  return image;
}

}  // namespace vantera
