// GIF through giflib, line by line: the first image of the file on its logical screen, which is
// never allocated; only the kept rows and columns of it are.
#include <gif_lib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/image_files/decoding.h"

namespace vantera {
namespace {

struct Source {
  int fd;
  off_t at;
};

int readFromFile(GifFileType* gif, GifByteType* data, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  int done = 0;
  while (done < length) {
    const ssize_t got = ::pread(source->fd, data + done, std::size_t(length - done), source->at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += int(got);
    source->at += got;
  }
  return done;
}

struct File {
  GifFileType* gif = nullptr;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    int error = 0;
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
};

// Skips extensions up to the first image, noting the transparent colour index its graphic
// control extension names (-1 for none). False when the file ends or breaks before an image.
bool findImage(GifFileType* gif, int& transparent) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) == GIF_OK;
    if (type != EXTENSION_RECORD_TYPE) return false;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
      transparent = (block[1] & 1) != 0 ? block[4] : -1;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
  }
}

}  // namespace

std::optional<Image> decodeGif(int fd, const DecodeRequest& request) {
  Source source{fd, 0};
  File file;
  int error = 0;
  file.gif = DGifOpen(&source, readFromFile, &error);
  if (file.gif == nullptr) return std::nullopt;
  GifFileType* gif = file.gif;
  int transparent = -1;
  if (!findImage(gif, transparent)) return std::nullopt;
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  const std::int64_t width = gif->SWidth;
  const std::int64_t height = gif->SHeight;
  // The screen's and the image's claims are checked before anything is allocated by them.
  if (colours == nullptr || colours->Colors == nullptr || frame.Width < 1 || frame.Height < 1 ||
      frame.Left < 0 || frame.Top < 0 || !layoutWithinBounds({width, height, 4, 4}) ||
      !layoutWithinBounds({frame.Width, frame.Height, 1, 1})) {
    return std::nullopt;
  }
  const auto kept = keepPixels(width, height, NativeSample::uint8, request);
  if (!kept) return std::nullopt;
  std::vector<GifPixelType> line(std::size_t(frame.Width));
  // Interlaced images come in four passes: every eighth row from 0, from 4, every fourth from 2,
  // every second from 1.
  constexpr int passStart[4] = {0, 4, 2, 1};
  constexpr int passStep[4] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.Interlace ? passStart[pass] : 0;
    const int step = frame.Interlace ? passStep[pass] : 1;
    for (std::int64_t r = start; r < frame.Height; r += step) {
      if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK) return std::nullopt;
      if ((r & 255) == 0) getOn(request);
      auto* out = reinterpret_cast<std::uint16_t*>(keptRow(*kept, frame.Top + r));
      if (out == nullptr) continue;
      for (std::int64_t i = 0; i < frame.Width && frame.Left + i < kept->width; ++i) {
        const int index = line[std::size_t(i)];
        if (index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& colour = colours->Colors[index];
        std::uint16_t* pixel = out + 4 * (frame.Left + i);
        pixel[0] = std::uint16_t(colour.Red * 257);
        pixel[1] = std::uint16_t(colour.Green * 257);
        pixel[2] = std::uint16_t(colour.Blue * 257);
        pixel[3] = 65535;
      }
    }
  }
  return imageOf(*kept);
}

}  // namespace vantera
