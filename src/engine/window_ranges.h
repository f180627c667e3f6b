// The minima and maxima of values over sliding windows, at a cost per value that does not grow
// with the window: the motion-edge marks read them over windows of several radii at once.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vantera {

// One window's outputs: `lows` and `highs` each hold the elements the window is taken around.
struct WindowOutput {
  std::size_t radius = 0;
  float* lows = nullptr;
  float* highs = nullptr;
};

// `elements` elements of `lanes` floats each (element i at i * lanes), held twice: in `lows` and in
// `highs`, each the same values or the lows and highs of windows taken along another axis. The
// first and last `reach` elements repeat the ends (or continue the values) so that each window
// lies inside. For each of `windows` (radius at most `reach`), element i of its outputs, for i in
// [0, elements - 2 reach), is lane by lane the minimum of `lows` and the maximum of `highs` over
// the elements reach + i - radius to reach + i + radius. Both inputs are worked on in place and
// left unspecified. An output may be the front of its own input when it is the only window:
// outputs are written in order, each from elements at or after its own.
void windowRanges(float* lows, float* highs, std::size_t elements, std::size_t lanes, std::size_t reach,
                  std::span<const WindowOutput> windows);

// The same over `count` elements whose windows are cut at both ends: `values` is not changed;
// `lows` and `highs` are the working memory, sized here, so that a caller going row by row
// allocates once.
void clampedWindowRanges(const float* values, std::size_t count, std::size_t lanes,
                         std::span<const WindowOutput> windows, std::vector<float>& lows,
                         std::vector<float>& highs);

}  // namespace vantera
