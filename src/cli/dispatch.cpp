#include "cli/dispatch.h"

#include <unistd.h>
#include <cstdio>

#include "cli/fail.h"
#include "documents/documents.h"
#include "motion/motion.h"
#include "pairs/pairs.h"
#include "platform/interpolation/interpolation.h"
#include "platform/rendering/rendering.h"
#include "retime/retime.h"

namespace vantera {
namespace {

constexpr std::string_view usage = "Aufruf: vantera-interp <auftrag.json>";
constexpr std::string_view motionUsage = "Aufruf: vantera-interp --motion <breite> <höhe>";

void failOn(const Status& status) {
  if (status) fail(status->status, status->message);
}

[[noreturn]] void probe() {
  const bool available = makeFrameInterpolation()->isSupported();
  std::fputs(available ? "ok\n" : "nicht unterstützt\n", stdout);
  std::exit(available ? 0 : 2);
}

}  // namespace

std::optional<std::int64_t> parseSizeArgument(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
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

int dispatch(const std::vector<std::string>& args) {
  // Created for every mode, the probe included, before any argument is looked at.
  const auto context = makeRenderContext();
  const std::size_t count = args.empty() ? 0 : args.size() - 1;

  if (count == 1 && args[1] == "--check") probe();
  if (count == 1) {
    const auto text = readDocument(args[1]);
    if (!text) fail(1, usage);
    const auto order = decodeOrder(*text);
    if (!order) fail(1, "Auftrag nicht lesbar");
    const auto processor = makeFrameInterpolation();
    const auto images = makeModuleImageFiles();
    failOn(runOrder(*order, *processor, *context, *images, STDOUT_FILENO));
    return 0;
  }
  if (count == 2 && args[1] == "--retime") {
    const auto text = readDocument(args[2]);
    const auto plan = text ? decodePlan(*text) : std::nullopt;
    if (!plan) fail(1, "Plan nicht lesbar");
    const auto interpolator = makeFrameInterpolation();
    failOn(retime(*plan, *interpolator, *context, RetimeStreams{}));
    std::exit(0);
  }
  if (count == 3 && args[1] == "--motion") {
    const auto width = parseSizeArgument(args[2]);
    const auto height = width ? parseSizeArgument(args[3]) : std::nullopt;
    if (!width || !height || *width < 1 || *height < 1) fail(1, motionUsage);
    failOn(motion(*width, *height, *makeImageAnalysis(), MotionStreams{}));
    std::exit(0);
  }
  fail(1, usage);
}

}  // namespace vantera
