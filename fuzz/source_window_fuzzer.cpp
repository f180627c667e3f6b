// The frame-stream reader behind the source window, on arbitrary streams and index sequences.
// Input: byte 0 is the frame size (1 to 64), byte 1 the number of calls k, the next k bytes the
// indices (signed, relative to the last one), and the rest is the stream.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frames/streams.h"
#include "retime/source_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t frameSize = data[0] % 64 + 1;
  const std::size_t calls = data[1];
  if (size < 2 + calls) return 0;
  FILE* stream = std::tmpfile();
  if (stream == nullptr) return 0;
  std::fwrite(data + 2 + calls, 1, size - 2 - calls, stream);
  std::fflush(stream);
  ::lseek(fileno(stream), 0, SEEK_SET);

  const vantera::FramePool<vantera::ByteString> memory;
  vantera::SourceWindow window;
  const vantera::FrameReader read = [&] { return vantera::readPooled(fileno(stream), frameSize, memory); };
  std::int64_t index = 0;
  for (std::size_t k = 0; k < calls; ++k) {
    index += std::int8_t(data[2 + k]);
    auto got = vantera::source(window, index, read);
    if (!got.ok()) break;
    if ((*got.value())->size != std::size_t(frameSize) || window.cache.size() > 2) __builtin_trap();
  }
  std::fclose(stream);
  return 0;
}
