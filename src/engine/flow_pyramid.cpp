// The pyramid a frame's grey picture is searched on: each level a binomial blur of the finer one
// at half the size, with a replicated border and its gradients.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "engine/flow.h"

namespace vantera {
namespace {

// Levels are built one after another, finest first, because each coarser one is filtered from the
// one before, while the rows within a level are shared out over the pool. A level is sized, its
// interior filled, its border replicated, and only then are its gradients taken. Both the
// gradients and the next level's blur read past the picture's edge, so the border must be complete
// before either starts. Row workers write only their own rows of the output and read planes that
// are already finished.
constexpr int patch = flowPatchSize;

// The number of levels the search uses for a picture: the coarsest has about four patches along
// its longer side and at least one along its shorter.
int levelCount(int width, int height) {
  const double longSide = std::max(width, height);
  const double shortSide = std::min(width, height);
  const int coarsest =
      std::min(int(std::log2(longSide / (4.0 * patch)) + 0.5), int(std::log2(shortSide / patch)));
  return std::max(coarsest, 0) + 1;
}

// Fills the replicated border around the rows of a level's picture.
void replicateBorder(FlowLevel& level) {
  Plane<float>& padded = level.padded;
  for (int y = 0; y < level.height; ++y) {
    float* row = padded.row(y + flowBorder);
    std::fill(row, row + flowBorder, row[flowBorder]);
    std::fill(row + flowBorder + level.width, row + padded.stride, row[flowBorder + level.width - 1]);
  }
  // The side borders are filled by now, so copying whole padded rows also gives the four corners
  // their values.
  const float* first = padded.row(flowBorder);
  const float* last = padded.row(flowBorder + level.height - 1);
  for (int y = 0; y < flowBorder; ++y) {
    std::copy(first, first + padded.stride, padded.row(y));
    std::copy(last, last + padded.stride, padded.row(flowBorder + level.height + y));
  }
}

void sizeLevel(FlowLevel& level, int width, int height) {
  level.width = width;
  level.height = height;
  const int paddedWidth = width + 2 * flowBorder;
  reshape(level.padded, paddedWidth, height + 2 * flowBorder, std::size_t(paddedWidth));
  reshape(level.gradients, width, height, std::size_t(width));
}

// Sobel gradients, scaled to grey levels per pixel.
void gradientRows(FlowLevel& level, int firstRow, int endRow) {
  for (int y = firstRow; y < endRow; ++y) {
    // At the picture's edges these reads fall one pixel into the border.
    const float* up = level.at(0, y - 1);
    const float* mid = level.at(0, y);
    const float* down = level.at(0, y + 1);
    float* gx = level.gradients.plane(0).row(y);
    float* gy = level.gradients.plane(1).row(y);
    for (int x = 0; x < level.width; ++x) {
      // A ramp rising by 1 per pixel gives differences of 2 with weights 1 + 2 + 1, hence 8, which
      // the factor 0.125 brings back to 1.
      gx[x] =
          ((up[x + 1] - up[x - 1]) + 2.0f * (mid[x + 1] - mid[x - 1]) + (down[x + 1] - down[x - 1])) * 0.125f;
      gy[x] = ((down[x - 1] - up[x - 1]) + 2.0f * (down[x] - up[x]) + (down[x + 1] - up[x + 1])) * 0.125f;
    }
  }
}

// Rows of the next coarser level: a 1-4-6-4-1 binomial blur of the finer one, every second pixel.
void shrinkRows(const FlowLevel& finer, FlowLevel& coarser, int firstRow, int endRow) {
  constexpr std::array<float, 5> taps{1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
  // The last output pixel reads column entries up to 2 (width - 1) + 4, so the span is 2 width +
  // 3.
  const int span = 2 * coarser.width + 3;
  std::vector<float> column(static_cast<std::size_t>(span));
  for (int y = firstRow; y < endRow; ++y) {
    for (int x = 0; x < span; ++x) {
      float sum = 0;
      // The vertical pass comes first. Entry x holds finer column x - 2, so output pixel x is
      // centred on finer column 2x, and the reads beyond the picture stay within the border.
      for (int k = 0; k < 5; ++k) sum += taps[std::size_t(k)] * *finer.at(x - 2, 2 * y + k - 2);
      column[std::size_t(x)] = sum;
    }
    float* out = coarser.padded.row(y + flowBorder) + flowBorder;
    for (int x = 0; x < coarser.width; ++x) {
      float sum = 0;
      for (int k = 0; k < 5; ++k) sum += taps[std::size_t(k)] * column[2 * std::size_t(x) + std::size_t(k)];
      // The taps sum to 16 in each direction, so dividing by 256 keeps a flat area at its grey
      // value.
      out[x] = sum * (1.0f / 256.0f);
    }
  }
}

// The wide search's planes of level 0 (see FlowLevel), rows [firstRow, endRow) of each.
void splitByParity(FlowLevel& level, int firstRow, int endRow) {
  const Plane<float>& padded = level.padded;
  const auto paddedWidth = int(padded.width);
  const auto spreadRows = int(level.spreadsByParity.height);
  std::vector<double> columnSums(static_cast<std::size_t>(paddedWidth));
  std::vector<double> columnSquares(static_cast<std::size_t>(paddedWidth));
  for (int y = firstRow; y < endRow; ++y) {
    const float* row = padded.row(y);
    for (std::size_t parity = 0; parity < 2; ++parity) {
      float* out = level.columnsByParity.plane(parity).row(y);
      const auto half = int(level.columnsByParity.width);
      for (int k = 0; k < half; ++k) {
        const int x = 2 * k + int(parity);
        out[k] = x < paddedWidth ? row[x] : 0.0f;
      }
    }
    // A patch-sized square starting at this row would pass the bottom of the padded picture, so
    // such rows have columns by parity but no spreads.
    if (y >= spreadRows) continue;
    // The column sums are taken afresh for every row, so a row's spreads do not depend on where a
    // worker's range begins.
    std::fill(columnSums.begin(), columnSums.end(), 0.0);
    std::fill(columnSquares.begin(), columnSquares.end(), 0.0);
    for (int r = 0; r < patch; ++r) {
      const float* source = padded.row(y + r);
      for (int x = 0; x < paddedWidth; ++x) {
        const double v = source[x];
        columnSums[std::size_t(x)] += v;
        columnSquares[std::size_t(x)] += v * v;
      }
    }
    float* spreads[2] = {level.spreadsByParity.plane(0).row(y), level.spreadsByParity.plane(1).row(y)};
    // Squares start no further right than paddedWidth - patch; the entries beyond that keep these
    // zeros.
    std::fill(spreads[0], spreads[0] + level.spreadsByParity.width, 0.0f);
    std::fill(spreads[1], spreads[1] + level.spreadsByParity.width, 0.0f);
    double sum = 0;
    double squares = 0;
    for (int x = 0; x < paddedWidth; ++x) {
      sum += columnSums[std::size_t(x)];
      squares += columnSquares[std::size_t(x)];
      // From here on the window would hold patch + 1 columns, so the one that left it is taken
      // out.
      if (x >= patch) {
        sum -= columnSums[std::size_t(x - patch)];
        squares -= columnSquares[std::size_t(x - patch)];
      }
      const int first = x - patch + 1;
      // The spread is the sum of squares less sum² / 64: with 32 pixels of 0 and 32 of 2 that is
      // 128 - 64² / 64 = 64. The square starting at column 5 goes to plane 1, entry 2.
      if (first >= 0) spreads[first & 1][first >> 1] = float(squares - sum * sum / double(patch * patch));
    }
  }
}

}  // namespace

void buildFlowPyramid(const WorkPool& pool, const PlaneView<const float>& grey, FlowPyramid& pyramid) {
  const auto width = int(grey.width);
  const auto height = int(grey.height);
  if (width < patch || height < patch) {
    pyramid.levels.clear();
    return;
  }
  // Resized once before the loop, so the references to this level and the finer one stay valid.
  pyramid.levels.resize(std::size_t(levelCount(width, height)));
  constexpr std::int64_t grain = 16;
  for (std::size_t l = 0; l < pyramid.levels.size(); ++l) {
    FlowLevel& level = pyramid.levels[l];
    if (l == 0) {
      sizeLevel(level, width, height);
      pool.parallelFor(height, grain, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = int(begin); y < int(end); ++y)
          std::copy(grey.row(y), grey.row(y) + width, level.padded.row(y + flowBorder) + flowBorder);
      });
    } else {
      const FlowLevel& finer = pyramid.levels[l - 1];
      // Rounding up keeps a pixel for every even column and row of the finer level: 37 columns
      // become 19, centred on 0 to 36.
      sizeLevel(level, (finer.width + 1) / 2, (finer.height + 1) / 2);
      pool.parallelFor(level.height, grain, [&](std::int64_t begin, std::int64_t end) {
        shrinkRows(finer, level, int(begin), int(end));
      });
    }
    replicateBorder(level);
    pool.parallelFor(level.height, grain, [&](std::int64_t begin, std::int64_t end) {
      gradientRows(level, int(begin), int(end));
    });
    if (l == 0) {
      const auto paddedWidth = std::int64_t(level.padded.width);
      const auto paddedHeight = std::int64_t(level.padded.height);
      // Rounding up makes room for the extra even column of an odd padded width; the odd plane
      // then holds a zero there.
      const std::int64_t half = (paddedWidth + 1) / 2 + wideLanes;
      reshape(level.columnsByParity, half, paddedHeight, std::size_t(half));
      reshape(level.spreadsByParity, half, paddedHeight - patch + 1, std::size_t(half));
      pool.parallelFor(paddedHeight, grain, [&](std::int64_t begin, std::int64_t end) {
        splitByParity(level, int(begin), int(end));
      });
    }
  }
}

}  // namespace vantera
