// Image-file decoding on arbitrary bytes: the low four bits of byte 0 pick the file's name (an
// image format's extension, a movie's, a playlist's or none, whatever the content is), the high
// four bits the part of the image that is kept; the rest is the file. Decoding must answer with an
// image or none, never crash, hang or overrun, and an image must fit the part asked for.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/work_pool_testonly.h"
#include "platform/image_files/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const names[] = {".png", ".jpg",  ".tif", ".webp", ".exr", ".bmp", ".tga",  ".heic",
                                      ".gif", ".avif", ".mp4", ".m3u8", ".txt", "",     ".null", ".ffconcat"};
  // Frames of the sizes orders name; the whole of an image the size of the largest frame would be
  // gigabytes, as the tool would take for such an order.
  static const vantera::KeptRegion regions[] = {{1024, 768}, {64, 48}, {1, 1}, {7, 3}};
  char path[] = "/tmp/vantera-image-fuzz-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  const std::string named = std::string(path) + names[data[0] % 16];
  const vantera::KeptRegion& region = regions[(data[0] >> 4) % 4];
  if (::write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  std::rename(path, named.c_str());
  const auto image = vantera::imageFromFile(named, vantera::testPool(), region);
  if (image && (image->pixels.width < 1 || image->pixels.height < 1 || image->pixels.width > region.width ||
                image->pixels.height > region.height)) {
    __builtin_trap();
  }
  ::unlink(named.c_str());
  return 0;
}
