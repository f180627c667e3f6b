#include "engine/flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "base/cpu_testonly.h"
#include "base/work_pool_testonly.h"

namespace vantera {
namespace {

// Smooth value noise of three octaves (cells of 5, 13 and 37 pixels) moved by (dx, dy): structure
// at every scale, nowhere periodic, and every displacement exact, also below a pixel.
std::vector<float> texture(int width, int height, float dx, float dy) {
  const auto lattice = [](int i, int j, int octave) {
    auto v =
        (std::uint32_t(i) * 73856093u) ^ (std::uint32_t(j) * 19349663u) ^ (std::uint32_t(octave) * 83492791u);
    v = (v ^ (v >> 13)) * 1274126177u;
    return float((v ^ (v >> 16)) & 0xffffu) / 65535.0f;
  };
  const auto smooth = [](float t) { return t * t * (3.0f - 2.0f * t); };
  const auto octave = [&](float x, float y, float cell, int key) {
    const float i = std::floor(x / cell);
    const float j = std::floor(y / cell);
    const float fx = smooth(x / cell - i);
    const float fy = smooth(y / cell - j);
    const auto ii = int(i);
    const auto jj = int(j);
    const float top = lattice(ii, jj, key) * (1 - fx) + lattice(ii + 1, jj, key) * fx;
    const float bottom = lattice(ii, jj + 1, key) * (1 - fx) + lattice(ii + 1, jj + 1, key) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  std::vector<float> grey(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Offset so that the lattice cells never straddle zero.
      const float u = float(x) - dx + 100.0f;
      const float v = float(y) - dy + 100.0f;
      grey[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
          255.0f * (0.3f * octave(u, v, 5, 0) + 0.3f * octave(u, v, 13, 1) + 0.4f * octave(u, v, 37, 2));
    }
  }
  return grey;
}

struct Flows {
  std::vector<float> forward;
  std::vector<float> backward;
};

Flows flowsBetween(const std::vector<float>& a, const std::vector<float>& b, int width, int height,
                   const WorkPool& pool = testPool(), const FlowSearch& search = {}) {
  FlowPyramid pyramidA;
  FlowPyramid pyramidB;
  buildFlowPyramid(pool, packedPlane<const float>(a.data(), width, height), pyramidA);
  buildFlowPyramid(pool, packedPlane<const float>(b.data(), width, height), pyramidB);
  Plane<float> forward;
  Plane<float> backward;
  patchFlows(pool, pyramidA, pyramidB, search, forward, backward);
  for (const Plane<float>* field : {&forward, &backward}) {
    EXPECT_EQ(field->stride, 2 * std::size_t(field->width)) << "rows are packed";
    EXPECT_EQ(field->elements.size(), field->stride * std::size_t(field->height));
  }
  return {std::move(forward.elements), std::move(backward.elements)};
}

// The mean and the largest error of a flow against (dx, dy) over the pixels `margin` in from
// every edge.
struct Errors {
  double mean = 0;
  double largest = 0;
};

Errors errorsOf(const std::vector<float>& flow, int width, int height, int margin, float dx, float dy) {
  Errors errors;
  int count = 0;
  for (int y = margin; y < height - margin; ++y) {
    for (int x = margin; x < width - margin; ++x) {
      const std::size_t at = 2 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
      const double error = std::hypot(flow[at] - dx, flow[at + 1] - dy);
      errors.mean += error;
      errors.largest = std::fmax(errors.largest, error);
      ++count;
    }
  }
  errors.mean /= count;
  return errors;
}

struct Shift {
  float dx = 0;
  float dy = 0;
};

class PatchFlow : public testing::TestWithParam<Shift> {};

// Still, below a pixel, a few pixels, and further than a patch, which only the coarser levels find.
INSTANTIATE_TEST_SUITE_P(Shifts, PatchFlow,
                         testing::Values(Shift{0, 0}, Shift{0.5f, -0.25f}, Shift{3, 2}, Shift{-17, 9}));

TEST_P(PatchFlow, FindsATranslationBothWays) {
  constexpr int width = 160;
  constexpr int height = 120;
  const Shift shift = GetParam();
  const Flows flows =
      flowsBetween(texture(width, height, 0, 0), texture(width, height, shift.dx, shift.dy), width, height);
  ASSERT_EQ(flows.forward.size(), 2u * width * height);
  ASSERT_EQ(flows.backward.size(), 2u * width * height);
  // Patches near the edges see in the moved picture what the other never showed.
  const int margin = int(std::ceil(std::fmax(std::fabs(shift.dx), std::fabs(shift.dy)))) + flowPatchSize;
  // Bilinear resampling smooths the moved picture between pixels, which pulls fractions a little
  // towards whole pixels.
  for (const Errors errors : {errorsOf(flows.forward, width, height, margin, shift.dx, shift.dy),
                              errorsOf(flows.backward, width, height, margin, -shift.dx, -shift.dy)}) {
    EXPECT_LT(errors.mean, 0.05);
    EXPECT_LT(errors.largest, 0.5);
  }
}

// A disc in a 3-pixel checker of two grey levels, not two patches across, that moves much further
// than its size over a background panning two pixels to the right.
struct FastDisc {
  float x = 0;  // centre in the first picture [pixels]
  float y = 0;
  float dx = 0;  // move to the second picture [pixels]
  float dy = 0;
  float diameter = 14;
  float light = 200;
  float dark = 50;
};

void PrintTo(const FastDisc& disc, std::ostream* os) {
  *os << "disc of " << disc.diameter << " at " << disc.x << ", " << disc.y << " moving " << disc.dx << ", "
      << disc.dy;
}

// The picture at t = 0 or 1; each pixel takes the mean of 4 x 4 points, so that the disc's edge
// is smooth as a camera records it.
std::vector<float> withDisc(int width, int height, const FastDisc& disc, float t) {
  std::vector<float> grey = texture(width, height, 2 * t, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float covered = 0;
      float sum = 0;
      for (int s = 0; s < 16; ++s) {
        const float u = float(x) + (float(s % 4) + 0.5f) / 4 - (disc.x + disc.dx * t);
        const float v = float(y) + (float(s / 4) + 0.5f) / 4 - (disc.y + disc.dy * t);
        if (4 * (u * u + v * v) > disc.diameter * disc.diameter) continue;
        const bool light = (int(std::floor(u / 3)) + int(std::floor(v / 3))) % 2 == 0;
        covered += 1.0f / 16;
        sum += (light ? disc.light : disc.dark) / 16;
      }
      float& pixel = grey[std::size_t(y) * std::size_t(width) + std::size_t(x)];
      pixel = pixel * (1 - covered) + sum;
    }
  }
  return grey;
}

// The share of the pixels within `radius` of (cx, cy) whose flow lies within a pixel of (dx, dy).
double shareFound(const std::vector<float>& flow, int width, float cx, float cy, float radius, float dx,
                  float dy) {
  int found = 0;
  int count = 0;
  for (auto y = int(std::ceil(cy - radius)); y <= int(std::floor(cy + radius)); ++y) {
    for (auto x = int(std::ceil(cx - radius)); x <= int(std::floor(cx + radius)); ++x) {
      if (std::hypot(float(x) - cx, float(y) - cy) > radius) continue;
      const std::size_t at = 2 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
      found += std::hypot(flow[at] - dx, flow[at + 1] - dy) < 1 ? 1 : 0;
      ++count;
    }
  }
  return double(found) / count;
}

class FastDiscFlow : public testing::TestWithParam<FastDisc> {};

// The coarser levels blur such a disc away, and the wide search finds its motion for a few of
// its patches only: the rest of the disc must take it over from them, each way.
TEST_P(FastDiscFlow, FindsTheMotionOverMostOfTheDiscBothWays) {
  constexpr int width = 160;
  constexpr int height = 120;
  const FastDisc& disc = GetParam();
  const Flows flows =
      flowsBetween(withDisc(width, height, disc, 0), withDisc(width, height, disc, 1), width, height);
  // Inside the disc's anti-aliased rim.
  const float inside = disc.diameter / 2 - 2;
  EXPECT_GT(shareFound(flows.forward, width, disc.x, disc.y, inside, disc.dx, disc.dy), 0.5);
  EXPECT_GT(shareFound(flows.backward, width, disc.x + disc.dx, disc.y + disc.dy, inside, -disc.dx, -disc.dy),
            0.5);
}

// The last two move an odd number of whole pixels along both axes: a checker this fine
// fits only within a pixel of its motion, which no grid of every second displacement holds.
INSTANTIATE_TEST_SUITE_P(Discs, FastDiscFlow,
                         testing::Values(FastDisc{75.2f, 51.7f, 24.6f, -5.4f, 14.5f, 215, 52},
                                         FastDisc{34.5f, 82.3f, 28.8f, 12.3f, 11.6f, 194, 46},
                                         FastDisc{59.7f, 89.0f, 5.4f, -35.7f, 14.0f, 177, 66},
                                         FastDisc{125.0f, 68.7f, 19.0f, -21.8f, 11.8f, 211, 28},
                                         FastDisc{40.5f, 80.5f, 27.0f, -31.0f, 12.0f, 205, 40},
                                         FastDisc{110.5f, 40.5f, -33.0f, 25.0f, 12.0f, 190, 55}));

// A tile of pixel noise repeated every 30 pixels across and down, of which the second picture
// covers a square with flat grey, as an object coming into view would: the patches of the first
// picture there fit poorly, and the texture fits them as well one tile away to the left as to the
// right, above or below. No such motion stands out, so none may be taken, nor spread over the
// square.
TEST(PatchFlow, TakesNoFarMotionThatARepeatingTextureFitsAtManyPlaces) {
  constexpr int width = 160;
  constexpr int height = 120;
  constexpr int tile = 30;
  const auto pictureOf = [&](bool covered) {
    std::vector<float> grey(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto v = (std::uint32_t(x % tile) * 73856093u) ^ (std::uint32_t(y % tile) * 19349663u);
        v = (v ^ (v >> 13)) * 1274126177u;
        const float noise = float((v ^ (v >> 16)) & 0xffu) / 255.0f;
        const bool inside = x >= 72 && x < 88 && y >= 52 && y < 68;
        grey[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
            covered && inside ? 128.0f : 60.0f + 140.0f * noise;
      }
    }
    return grey;
  };
  const Flows flows = flowsBetween(pictureOf(false), pictureOf(true), width, height);
  int far = 0;
  int count = 0;
  for (int y = 52; y < 68; ++y) {
    for (int x = 72; x < 88; ++x) {
      const std::size_t at = 2 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
      far += std::hypot(flows.forward[at], flows.forward[at + 1]) > 3 ? 1 : 0;
      ++count;
    }
  }
  EXPECT_LT(double(far) / count, 0.1);
}

// A bright textured block moving over a still darker ground: a motion edge along a sharp colour
// edge.
struct MovingBlock {
  int left = 0;  // the block's columns [left, right) and rows [top, bottom) in the first picture
  int right = 0;
  int top = 0;
  int bottom = 0;
  int dx = 0;  // its move to the second picture [pixels]
  int dy = 0;
};

void PrintTo(const MovingBlock& block, std::ostream* os) {
  *os << "block " << block.left << "-" << block.right << " x " << block.top << "-" << block.bottom
      << " moving " << block.dx << ", " << block.dy;
}

std::vector<float> withBlock(int width, int height, const MovingBlock& block, int t) {
  std::vector<float> grey = texture(width, height, 0, 0);
  const std::vector<float> inside =
      texture(width, height, float(t * block.dx) + 31.0f, float(t * block.dy) + 17.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = std::size_t(y) * std::size_t(width) + std::size_t(x);
      const bool covered = x >= block.left + t * block.dx && x < block.right + t * block.dx &&
                           y >= block.top + t * block.dy && y < block.bottom + t * block.dy;
      grey[at] = covered ? 110.0f + 0.55f * inside[at] : 0.7f * grey[at];
    }
  }
  return grey;
}

class BlockFlow : public testing::TestWithParam<MovingBlock> {};

// Across the block's edges on the sides both pictures show, every pixel from one pixel off the
// edge on holds a motion nearer its own region's than the other's, on most lines: the motion edge
// follows the picture's, not the patch grid's.
TEST_P(BlockFlow, TheMotionEdgeFollowsTheColourEdge) {
  constexpr int width = 160;
  constexpr int height = 120;
  const MovingBlock& block = GetParam();
  const Flows flows =
      flowsBetween(withBlock(width, height, block, 0), withBlock(width, height, block, 1), width, height);
  // Forward, the edge the block moves away from; backward, in the second picture, the edge it
  // moved towards (beyond which lies ground the first picture showed).
  const auto check = [&](const std::vector<float>& flow, int edge, bool across, int dx, int dy,
                         const char* direction) {
    // Along the middle of the edge, away from the block's corners.
    const int from = across ? block.top + 10 : block.left + 10;
    const int to = across ? block.bottom - 10 : block.right - 10;
    int lines = 0;
    int followed = 0;
    for (int along = from; along < to; ++along) {
      bool follows = true;
      for (int offset = -6; offset < 6; ++offset) {
        if (offset == -1 || offset == 0) continue;
        const int x = across ? edge + offset : along;
        const int y = across ? along : edge + offset;
        // Offsets from 0 on lie on the block's side where the block is to the right or below.
        const bool onBlock = (offset >= 0) == (across ? dx > 0 : dy > 0);
        const float ownX = onBlock ? float(dx) : 0.0f;
        const float ownY = onBlock ? float(dy) : 0.0f;
        const std::size_t at = 2 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
        const float apart = std::hypot(flow[at] - ownX, flow[at + 1] - ownY);
        const float other = std::hypot(flow[at] - (float(dx) - ownX), flow[at + 1] - (float(dy) - ownY));
        follows = follows && apart < other;
      }
      followed += follows ? 1 : 0;
      ++lines;
    }
    // The few lines left are where the ground's texture is too faint to tell the motions apart.
    EXPECT_GE(followed, 0.7 * lines) << direction;
  };
  const bool across = block.dx != 0;
  if (across) {
    const int behind = block.dx > 0 ? block.left : block.right;
    const int ahead = (block.dx > 0 ? block.right : block.left) + block.dx;
    check(flows.forward, behind, true, block.dx, 0, "forward");
    check(flows.backward, ahead, true, -block.dx, 0, "backward");
  } else {
    const int behind = block.dy > 0 ? block.top : block.bottom;
    const int ahead = (block.dy > 0 ? block.bottom : block.top) + block.dy;
    check(flows.forward, behind, false, 0, block.dy, "forward");
    check(flows.backward, ahead, false, 0, -block.dy, "backward");
  }
}

// Edges across and along rows, on and off the patch grid, moving either way.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockFlow,
                         testing::Values(MovingBlock{61, 112, 30, 90, 4, 0},
                                         MovingBlock{50, 101, 25, 88, -5, 0},
                                         MovingBlock{40, 120, 44, 95, 0, 3},
                                         MovingBlock{35, 110, 31, 80, 0, -6}));

// A textured square held close to the camera in a small frame: it moves further than the finest
// level's searches reach, while the background pans a few pixels the other way.
struct HeldSquare {
  float side = 0;
  float dx = 0;  // move to the second picture [pixels]
  float dy = 0;
};

void PrintTo(const HeldSquare& square, std::ostream* os) {
  *os << "square of " << square.side << " moving " << square.dx << ", " << square.dy;
}

constexpr int heldWidth = 368;
constexpr int heldHeight = 480;
constexpr float heldLeft = 120;
constexpr float heldTop = 180;

// The picture at t = 0 or 1: the background moved by -(dx, dy) / 15, the square a part of the
// texture far from the background's.
std::vector<float> withSquare(const HeldSquare& square, float t) {
  std::vector<float> grey = texture(heldWidth, heldHeight, -square.dx / 15 * t, -square.dy / 15 * t);
  const std::vector<float> front = texture(heldWidth, heldHeight, 700 + square.dx * t, 900 + square.dy * t);
  for (int y = 0; y < heldHeight; ++y) {
    for (int x = 0; x < heldWidth; ++x) {
      const float u = float(x) - (heldLeft + square.dx * t);
      const float v = float(y) - (heldTop + square.dy * t);
      const std::size_t at = std::size_t(y) * std::size_t(heldWidth) + std::size_t(x);
      if (u >= 0 && v >= 0 && u < square.side && v < square.side) grey[at] = front[at];
    }
  }
  return grey;
}

class HeldSquareFlow : public testing::TestWithParam<HeldSquare> {};

// The coarsest levels blur such a square into its surroundings and the finer ones start from
// their motion: the level that first resolves the square must search far enough to find it.
TEST_P(HeldSquareFlow, FindsTheMotionOverTheSquareBothWays) {
  const HeldSquare& square = GetParam();
  const Flows flows = flowsBetween(withSquare(square, 0), withSquare(square, 1), heldWidth, heldHeight);
  const float cx = heldLeft + square.side / 2;
  const float cy = heldTop + square.side / 2;
  // Inside the square, clear of the patches that straddle its edge.
  const float inside = square.side / 2 - float(flowPatchSize);
  EXPECT_GT(shareFound(flows.forward, heldWidth, cx, cy, inside, square.dx, square.dy), 0.9);
  EXPECT_GT(
      shareFound(flows.backward, heldWidth, cx + square.dx, cy + square.dy, inside, -square.dx, -square.dy),
      0.9);
}

INSTANTIATE_TEST_SUITE_P(Squares, HeldSquareFlow,
                         testing::Values(HeldSquare{96, 40, 0}, HeldSquare{56, 60, 0}, HeldSquare{56, 0, 60},
                                         HeldSquare{72, 60, 0}, HeldSquare{96, -60, 0},
                                         HeldSquare{64, 36, -48}));

TEST(PatchFlow, SameBitsWhateverTheNumberOfThreadsAndTheProcessor) {
  constexpr int width = 200;
  constexpr int height = 150;
  const std::vector<float> a = texture(width, height, 0, 0);
  const std::vector<float> b = texture(width, height, 6.3f, -2.7f);
  const WorkPool one(1);
  const WorkPool many(7);
  const Flows alone = flowsBetween(a, b, width, height, one);
  const Flows shared = flowsBetween(a, b, width, height, many);
  EXPECT_EQ(alone.forward, shared.forward);
  EXPECT_EQ(alone.backward, shared.backward);
  const Flows plain = [&] {
    const KernelLimit baseline(InstructionSet::baseline);
    return flowsBetween(a, b, width, height, many);
  }();
  EXPECT_EQ(plain.forward, shared.forward);
  EXPECT_EQ(plain.backward, shared.backward);
}

TEST(PatchFlow, PicturesBelowAPatchHaveNoFlow) {
  const WorkPool& pool = testPool();
  FlowPyramid narrow;
  const std::vector<float> thin = texture(7, 40, 0, 0);
  buildFlowPyramid(pool, packedPlane(thin.data(), 7, 40), narrow);
  EXPECT_TRUE(narrow.levels.empty());
  const Flows flows = flowsBetween(texture(8, 8, 0, 0), texture(8, 8, 0.5f, 0), 8, 8);
  EXPECT_EQ(flows.forward.size(), 2u * 8 * 8);
}

// The wide search reads the finest level through its columns split by parity and the spread of
// every patch-sized square; odd and even sides, both parities of the first column.
TEST(PatchFlow, TheFinestLevelHoldsItsColumnsByParityAndEverySquaresSpread) {
  for (const auto& [width, height] : {std::pair{37, 23}, std::pair{40, 16}}) {
    FlowPyramid pyramid;
    const std::vector<float> grey = texture(width, height, 0, 0);
    buildFlowPyramid(testPool(), packedPlane(grey.data(), width, height), pyramid);
    ASSERT_FALSE(pyramid.levels.empty());
    const FlowLevel& level = pyramid.levels[0];
    const auto paddedWidth = int(level.padded.width);
    const auto paddedHeight = int(level.padded.height);
    for (int y = 0; y < paddedHeight; ++y) {
      for (int x = 0; x < int(2 * level.columnsByParity.width); ++x) {
        const float expected = x < paddedWidth ? level.padded.row(y)[x] : 0.0f;
        ASSERT_EQ(level.columnsByParity.plane(std::size_t(x & 1)).row(y)[x >> 1], expected) << x << ", " << y;
      }
    }
    ASSERT_EQ(int(level.spreadsByParity.height), paddedHeight - flowPatchSize + 1);
    for (int y = 0; y + flowPatchSize <= paddedHeight; ++y) {
      for (int x = 0; x + flowPatchSize <= paddedWidth; ++x) {
        double sum = 0;
        double squares = 0;
        for (int r = 0; r < flowPatchSize; ++r) {
          for (int c = 0; c < flowPatchSize; ++c) {
            const double v = level.padded.row(y + r)[x + c];
            sum += v;
            squares += v * v;
          }
        }
        const double spread = squares - sum * sum / (flowPatchSize * flowPatchSize);
        ASSERT_NEAR(level.spreadsByParity.plane(std::size_t(x & 1)).row(y)[x >> 1], spread,
                    1e-3 * spread + 0.05)
            << x << ", " << y;
      }
    }
    for (std::size_t l = 1; l < pyramid.levels.size(); ++l) {
      EXPECT_EQ(pyramid.levels[l].columnsByParity.width, 0) << "level " << l;
    }
  }
}

}  // namespace
}  // namespace vantera
