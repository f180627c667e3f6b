/*
 * Maps the argument list to one mode and runs it to an exit status. dispatch matches the number of
 * arguments and then the exact first one; a lone argument that is no known option is taken as an
 * order file. Documents and sizes are checked before the interpolation or image analysis that a
 * task needs is made. A failing step ends the process through fail, directly or by way of failOn.
 * A finished order returns its status to the caller, while the other modes end the process
 * themselves.
 */
#include "cli/dispatch.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "cli/fail.h"
#include "documents/documents.h"
#include "frames/streams.h"
#include "motion/motion.h"
#include "pairs/pairs.h"
#include "platform/interpolation/interpolation.h"
#include "platform/rendering/rendering.h"
#include "retime/retime.h"

namespace vantera {
namespace {

constexpr std::string_view help = R"(vantera-interp: in-between frames, stream retiming and motion measures.
A host application runs it once per task; it reads no environment or settings.

Calls:
  vantera-interp ORDER.json
      Pair interpolation: for each job, one frame per phase between the images
      a (phase 0) and b (phase 1), written as RGBA16 frames to the file out.
      Prints "done <n>" on stdout when job n is complete.
  vantera-interp --retime PLAN.json
      Stream retiming: RGBA16 frames on stdin, one RGBA16 frame per plan entry
      on stdout, "f <n>" on stderr after each. Stops reading after the last
      source frame the plan needs.
  vantera-interp --motion WIDTH HEIGHT
      Motion analysis: BGRA8 frames on stdin, one line per consecutive pair,
      m <pair> <mean> <medianX> <medianY> <right> <down>  (pixels, x right,
      y down).
  vantera-interp --check
      Prints "ok" (status 0) or "nicht unterstützt" (status 2): whether frame
      interpolation is available.
  vantera-interp --help | --version

Documents (UTF-8 JSON; every key required, other keys ignored):
  order  {"width": 640, "height": 480, "jobs": [{"a": "f10.png",
          "b": "f11.png", "phases": [0.25, 0.5], "out": "f10-11.raw"}]}
  plan   {"width": 1920, "height": 1080, "zoom": 1.05, "frames": [
          {"src": 0, "phase": 0, "tx": 0, "ty": 0},
          {"src": 0, "phase": 0.5, "tx": 1.5, "ty": -0.25}]}
  A plan entry with phase 0 or less is source frame src; above 0 it is an
  in-between frame from src towards src + 1. The shifts tx (right) and ty
  (down), in source pixels, come before the zoom about the centre (a zoom
  below 1 counts as 1).

Frame formats (no header or padding, frames simply concatenated):
  RGBA16  width x height pixels, rows top to bottom, R G B A as unsigned
          16-bit little-endian values, sRGB-encoded (ffmpeg's rgba64le)
  BGRA8   width x height pixels, bytes B G R A (ffmpeg's bgra)

Exit status: 0 success; 1 a usage error, unreadable input or a failed step
(one line on stderr says which); 2 frame interpolation unavailable or the
frame size refused. Long plans and orders run as segments on several
machines: see scripts/split-plan in the source tree and vantera-interp(1).
)";

// VANTERA_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
constexpr std::string_view version = "vantera-interp " VANTERA_VERSION "\n";

// A Status that holds a value carries the fault to report; an empty one means success, and the
// caller goes on.
void failOn(const Status& status) {
  if (status) fail(*status);
}

[[noreturn]] void print(std::string_view text) {
  failOn(writeOut(STDOUT_FILENO, std::as_bytes(std::span(text))));
  endProcess(exitSuccess);
}

// An answer the host cannot get is no answer: the run fails as any other write to standard output.
[[noreturn]] void probe(const WorkPool& pool) {
  const bool available = makeFrameInterpolation(pool)->isSupported();
  const std::string_view answer = available ? "ok\n" : "nicht unterstützt\n";
  failOn(writeOut(STDOUT_FILENO, std::as_bytes(std::span(answer))));
  // Status 0 or 2 is given only after the answer has been written; a failed write has already
  // ended the run in failOn.
  endProcess(available ? exitSuccess : exitUnsupported);
}

}  // namespace

std::optional<std::int64_t> parseSizeArgument(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // Only one sign is taken off, so "+-1" fails at the '-' in the loop below.
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; the loop would run zero times and yield 0 for both.
  if (text.empty()) return std::nullopt;
  // For "-64" this goes 0, then 0 × 10 - 6 = -6, then -6 × 10 - 4 = -64.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Accumulating negatively reaches the lowest value as well.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

int dispatch(const std::vector<std::string>& args, const WorkPool& pool) {
  // Created for every mode, the probe included, before any argument is looked at.
  const auto context = makeRenderContext(pool);
  // Without the test, an empty list would wrap 0 - 1 round to the largest size_t.
  const std::size_t count = args.empty() ? 0 : args.size() - 1;

  // probe and print do not return, so a matched option never falls through to being read as a file
  // name.
  if (count == 1 && args[1] == "--check") probe(pool);
  if (count == 1 && args[1] == "--help") print(help);
  if (count == 1 && args[1] == "--version") print(version);
  // Any other lone argument is a file name. A bare "--retime" or "-h" therefore ends in the usage
  // message when no document of that name can be read.
  if (count == 1) {
    // The document's text is let go once decoded: the run holds only what it says.
    const auto order = [&] {
      const auto text = readDocument(args[1]);
      // An order file that cannot be read counts as a wrong call; text that is read but does not
      // decode gives orderUnreadable instead.
      if (!text) fail(fault(Fault::usage));
      return decodeOrder(*text);
    }();
    if (!order) fail(fault(Fault::orderUnreadable));
    const auto interpolation = makeFrameInterpolation(pool);
    const auto images = makeImageFiles(pool);
    failOn(runOrder(*order, *interpolation, *context, *images, pool, STDOUT_FILENO));
    return exitSuccess;
  }
  if (count == 2 && args[1] == "--retime") {
    const auto plan = [&] {
      const auto text = readDocument(args[2]);
      // Unlike an order, a plan that cannot be read and one that does not decode end in the same
      // fault.
      return text ? decodePlan(*text) : std::nullopt;
    }();
    if (!plan) fail(fault(Fault::planUnreadable));
    const auto interpolation = makeFrameInterpolation(pool);
    failOn(retime(*plan, *interpolation, *context, RetimeStreams{}, pool));
    endProcess(exitSuccess);
  }
  if (count == 3 && args[1] == "--motion") {
    const auto width = parseSizeArgument(args[2]);
    // The height is parsed only if the width was valid; one message covers both.
    const auto height = width ? parseSizeArgument(args[3]) : std::nullopt;
    // The emptiness tests must come first, as they keep the dereferences after them from touching
    // an empty optional.
    if (!width || !height || *width < 1 || *height < 1) fail(fault(Fault::motionUsage));
    // The temporary analysis lives until the end of this full expression, and so through the whole
    // motion call.
    failOn(motion(*width, *height, *makeImageAnalysis(pool), MotionStreams{}, pool));
    endProcess(exitSuccess);
  }
  // Reached when the count and first argument fit no mode, such as "--motion 64" or "--check x".
  fail(fault(Fault::usage));
}

}  // namespace vantera
