// Sliding-window minima and maxima by doubling: after level k every element holds the range of
// the 2^k elements from it on, and a window of any width is the union of two such spans that
// overlap, one from its start and one ending at its end. Each level is one pass of minima and
// maxima over the values, so a window of w elements costs about log2(w) passes, and windows of
// several widths share the levels below theirs.
#include "engine/window_ranges.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <span>

#include "base/cpu.h"

namespace vantera {
namespace {

// to[i] = min(from[i + first], from[i + second]) for lows, max for highs, over `floats` floats.
[[gnu::always_inline]] inline void combine(const float* lows, const float* highs, std::size_t floats,
                                           std::size_t first, std::size_t second, float* toLows,
                                           float* toHighs) {
  std::size_t i = 0;
  for (; i + 4 <= floats; i += 4) {
    _mm_storeu_ps(toLows + i, _mm_min_ps(_mm_loadu_ps(lows + i + first), _mm_loadu_ps(lows + i + second)));
    _mm_storeu_ps(toHighs + i, _mm_max_ps(_mm_loadu_ps(highs + i + first), _mm_loadu_ps(highs + i + second)));
  }
  for (; i < floats; ++i) {
    toLows[i] = std::min(lows[i + first], lows[i + second]);
    toHighs[i] = std::max(highs[i + first], highs[i + second]);
  }
}

// combine eight floats at a time, for processors with AVX; minima and maxima are exact, so the
// same floats come out.
__attribute__((target("avx"))) void combineAvx(const float* lows, const float* highs, std::size_t floats,
                                               std::size_t first, std::size_t second, float* toLows,
                                               float* toHighs) {
  std::size_t i = 0;
  for (; i + 8 <= floats; i += 8) {
    _mm256_storeu_ps(toLows + i,
                     _mm256_min_ps(_mm256_loadu_ps(lows + i + first), _mm256_loadu_ps(lows + i + second)));
    _mm256_storeu_ps(toHighs + i,
                     _mm256_max_ps(_mm256_loadu_ps(highs + i + first), _mm256_loadu_ps(highs + i + second)));
  }
  // The rest as the baseline form takes it, its last few one at a time; inlined, so that no
  // baseline code runs with the wide registers' upper halves in use.
  combine(lows + i, highs + i, floats - i, first, second, toLows + i, toHighs + i);
}

using Combine = void (*)(const float* lows, const float* highs, std::size_t floats, std::size_t first,
                         std::size_t second, float* toLows, float* toHighs);
constexpr KernelVariant<Combine> combineVariants[] = {
    {InstructionSet::baseline, "sse2", combine},
    {InstructionSet::avx, "avx", combineAvx},
};

}  // namespace

void windowRanges(float* lows, float* highs, std::size_t elements, std::size_t lanes, std::size_t reach,
                  std::span<const WindowOutput> windows) {
  if (elements <= 2 * reach) return;
  const Combine combine = chooseKernel(std::span(combineVariants));
  const std::size_t count = elements - 2 * reach;
  std::size_t widest = 1;
  for (const WindowOutput& window : windows) widest = std::max(widest, 2 * window.radius + 1);
  // `span` elements from each element on are held; those without as many after them are not read.
  for (std::size_t span = 1;; span *= 2) {
    for (const WindowOutput& window : windows) {
      const std::size_t width = 2 * window.radius + 1;
      if (std::bit_floor(width) != span) continue;
      combine(lows, highs, count * lanes, (reach - window.radius) * lanes,
              (reach + window.radius + 1 - span) * lanes, window.lows, window.highs);
    }
    if (2 * span > widest) break;
    // In place, in order: element i reads element i + span, not yet raised to this level.
    combine(lows, highs, (elements - span) * lanes, 0, span * lanes, lows, highs);
  }
}

void clampedWindowRanges(const float* values, std::size_t count, std::size_t lanes,
                         std::span<const WindowOutput> windows, std::vector<float>& lows,
                         std::vector<float>& highs) {
  if (count == 0) return;
  std::size_t reach = 0;
  for (const WindowOutput& window : windows) reach = std::max(reach, window.radius);
  // A window cut at an end holds the end element, so repeating it changes neither range.
  const std::size_t elements = count + 2 * reach;
  lows.resize(elements * lanes);
  for (std::size_t i = 0; i < elements; ++i) {
    const std::size_t from = std::min(count - 1, i < reach ? 0 : i - reach);
    std::copy_n(values + from * lanes, lanes, lows.begin() + std::ptrdiff_t(i * lanes));
  }
  highs.assign(lows.begin(), lows.end());
  windowRanges(lows.data(), highs.data(), elements, lanes, reach, windows);
}

}  // namespace vantera
