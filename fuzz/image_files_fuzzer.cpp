// Image-file decoding on arbitrary bytes: byte 0 picks the file name's extension, the rest is the
// file. Decoding must answer with an image or none, never crash, hang or overrun.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/work_pool_testonly.h"
#include "platform/image_files/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const extensions[] = {".png", ".jpg", ".tif", ".webp", ".exr", ".bmp", ".tga", ".heic"};
  char path[] = "/tmp/vantera-image-fuzz-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  const std::string named = std::string(path) + extensions[data[0] % 8];
  if (::write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  std::rename(path, named.c_str());
  const auto image = vantera::imageFromFile(named, vantera::testPool());
  if (image && (image->pixels.width < 1 || image->pixels.height < 1)) __builtin_trap();
  ::unlink(named.c_str());
  return 0;
}
