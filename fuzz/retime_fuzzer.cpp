// The retime driver end to end on arbitrary plans and streams: the source window, groups of
// interpolated entries (through the scripted service), the output framing with the rendering
// transforms, frames read ahead and written behind.
// Input: byte 0 the width (1 to 8), byte 1 the height (1 to 8), byte 2 the zoom, byte 3 the number
// of entries k, then 4 bytes per entry (source step, phase, tx, ty), byte 4 + 4k the number of
// worker threads (1 or 2), and the rest is the stream.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/interpolation/interpolation_fake_testonly.h"
#include "platform/rendering/rendering.h"
#include "retime/retime.h"

namespace {

// A phase byte: copies (0 or below), in-between phases, the ends, beyond them, not a number.
double phaseOf(std::uint8_t byte) {
  if (byte == 255) return std::numeric_limits<double>::quiet_NaN();
  if (byte == 254) return 1e300;
  if (byte < 96) return -double(byte % 3);
  return double(byte - 96) / 64.0;
}

// A shift byte: none, tiny (below the straight limit), sub-pixel, whole pixels, far off, infinite.
double shiftOf(std::uint8_t byte) {
  if (byte < 128) return 0;
  if (byte == 255) return std::numeric_limits<double>::infinity();
  if (byte == 254) return -1e300;
  if (byte < 140) return 0.0005;
  return double(std::int8_t(byte * 37)) / 8.0;
}

std::string contents(FILE* file) {
  std::string all;
  ::lseek(fileno(file), 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t got; (got = ::read(fileno(file), chunk, sizeof chunk)) > 0;)
    all.append(chunk, std::size_t(got));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  vantera::RetimePlan plan;
  plan.width = data[0] % 8 + 1;
  plan.height = data[1] % 8 + 1;
  plan.zoom = data[2] < 128 ? 1.0 : 1.0 + double(data[2] - 128) / 16.0;
  const std::size_t entries = data[3];
  if (size < 5 + 4 * entries) return 0;
  std::int64_t src = 0;
  for (std::size_t k = 0; k < entries; ++k) {
    const std::uint8_t* entry = data + 4 + 4 * k;
    src += std::int8_t(entry[0]) / 16;
    plan.frames.push_back({src, phaseOf(entry[1]), shiftOf(entry[2]), shiftOf(entry[3])});
  }
  static const vantera::WorkPool one(1);
  static const vantera::WorkPool two(2);
  const vantera::WorkPool& pool = data[4 + 4 * entries] % 2 == 0 ? one : two;
  static const auto context = vantera::makeRenderContext(two);

  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* progress = std::tmpfile();
  if (in == nullptr || out == nullptr || progress == nullptr) __builtin_trap();
  const std::size_t streamAt = 5 + 4 * entries;
  std::fwrite(data + streamAt, 1, size - streamAt, in);
  std::fflush(in);
  ::lseek(fileno(in), 0, SEEK_SET);

  vantera::FakeInterpolation interpolation;
  const vantera::Status status =
      vantera::retime(plan, interpolation, *context, {fileno(in), fileno(out), fileno(progress)}, pool);

  // Whole frames only, each followed by its progress line; all of them on success.
  const std::size_t frameBytes = std::size_t(plan.width * plan.height * 8);
  const std::string written = contents(out);
  const std::string lines = contents(progress);
  if (written.size() % frameBytes != 0) __builtin_trap();
  const std::size_t frames = written.size() / frameBytes;
  std::string expected;
  for (std::size_t k = 1; k <= frames; ++k) expected += "f " + std::to_string(k) + "\n";
  if (lines != expected) __builtin_trap();
  if (!status && frames != plan.frames.size()) __builtin_trap();
  if (status && (status->status != 1 || status->message.empty() || frames > plan.frames.size()))
    __builtin_trap();
  if (interpolation.sessionsStarted > 1) __builtin_trap();
  std::fclose(in);
  std::fclose(out);
  std::fclose(progress);
  return 0;
}
