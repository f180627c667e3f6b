// Scenes the in-between frames are judged on, each rendered by the test at the two source
// instants and at the halfway instant (the truth): small textured balls moving far over a
// panning background, a textured square held close to the camera in a small frame, and a textured
// block leaving the picture across each of its borders.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "base/work_pool_testonly.h"
#include "engine/engine.h"
#include "engine/pictures_testonly.h"

namespace vantera {
namespace {

// Smooth value noise of three octaves (cells of 5, 17 and 41 pixels) at any integer place, so
// that a pan by whole pixels is exact; each seed gives an unrelated picture.
Colour textured(std::int64_t x, std::int64_t y, std::uint32_t seed) {
  const auto lattice = [seed](std::int64_t i, std::int64_t j, std::uint32_t key) {
    std::uint32_t v =
        std::uint32_t(i * 73856093) ^ std::uint32_t(j * 19349663) ^ (seed * 83492791u) ^ (key * 2654435761u);
    v = (v ^ (v >> 13)) * 1274126177u;
    return float((v ^ (v >> 16)) & 0xffffu) / 65535.0f;
  };
  const auto octave = [&](std::int64_t cell, std::uint32_t key) {
    // Shifted far into the positive range so that division rounds down.
    const std::int64_t px = x + 4100 * cell;
    const std::int64_t py = y + 4100 * cell;
    const float fx = float(px % cell) / float(cell);
    const float fy = float(py % cell) / float(cell);
    const std::int64_t i = px / cell;
    const std::int64_t j = py / cell;
    const float top = lattice(i, j, key) * (1 - fx) + lattice(i + 1, j, key) * fx;
    const float bottom = lattice(i, j + 1, key) * (1 - fx) + lattice(i + 1, j + 1, key) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  const auto channel = [&](std::uint32_t c) {
    return 0.3f * octave(5, 3 * c) + 0.3f * octave(17, 3 * c + 1) + 0.4f * octave(41, 3 * c + 2);
  };
  return {channel(0), channel(1), channel(2)};
}

// A disc of two colours in a checker of 3-pixel cells that moves with it, its edge sharp.
struct Ball {
  double x = 0;  // centre at the first frame [pixels]
  double y = 0;
  double dx = 0;  // move from the first frame to the second [pixels]
  double dy = 0;
  double diameter = 12;
  Colour light;
  Colour dark;
};

struct BallScene {
  std::int64_t width = 192;
  std::int64_t height = 144;
  std::uint32_t seed = 1;  // of the background
  std::int64_t panX = 0;   // background move from the first frame to the second, even [pixels]
  std::int64_t panY = 0;
  std::vector<Ball> balls;
};

// What a camera records at instant t (0, 0.5 or 1): each pixel averages 4x4 points, in linear
// light, so the balls' edges and checker are anti-aliased.
Picture recorded(const BallScene& scene, double t) {
  Picture picture{scene.width, scene.height, std::vector<float>(std::size_t(scene.width * scene.height * 4))};
  const auto panX = std::int64_t(std::lround(double(scene.panX) * t));
  const auto panY = std::int64_t(std::lround(double(scene.panY) * t));
  for (std::int64_t y = 0; y < scene.height; ++y) {
    for (std::int64_t x = 0; x < scene.width; ++x) {
      const Colour back = textured(x - panX, y - panY, scene.seed);
      Colour sum;
      for (int s = 0; s < 16; ++s) {
        const double px = double(x) + (s % 4 + 0.5) / 4;
        const double py = double(y) + (s / 4 + 0.5) / 4;
        Colour c = back;
        for (const Ball& ball : scene.balls) {
          const double u = px - (ball.x + 0.5 + ball.dx * t);
          const double v = py - (ball.y + 0.5 + ball.dy * t);
          if (4 * (u * u + v * v) > ball.diameter * ball.diameter) continue;
          const bool light = (int(std::floor(u / 3)) + int(std::floor(v / 3))) % 2 == 0;
          c = light ? ball.light : ball.dark;
        }
        sum = {sum.r + c.r / 16, sum.g + c.g / 16, sum.b + c.b / 16};
      }
      picture.set(x, y, sum);
    }
  }
  return picture;
}

struct Window {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

// The pixels a ball covers at instant t, grown by `margin`, within the frame.
Window around(const BallScene& scene, const Ball& ball, double t, std::int64_t margin) {
  const double r = ball.diameter / 2;
  const double cx = ball.x + 0.5 + ball.dx * t;
  const double cy = ball.y + 0.5 + ball.dy * t;
  return {std::max<std::int64_t>(0, std::int64_t(std::floor(cx - r)) - margin),
          std::max<std::int64_t>(0, std::int64_t(std::floor(cy - r)) - margin),
          std::min(scene.width, std::int64_t(std::ceil(cx + r)) + margin),
          std::min(scene.height, std::int64_t(std::ceil(cy + r)) + margin)};
}

// Mean absolute difference over R, G and B inside a window, leaving out the pixels of `except`.
double difference(const Picture& a, const Picture& b, const Window& w, const Window& except = {}) {
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t y = w.top; y < w.bottom; ++y) {
    for (std::int64_t x = w.left; x < w.right; ++x) {
      if (x >= except.left && x < except.right && y >= except.top && y < except.bottom) continue;
      for (int c = 0; c < 3; ++c) sum += std::fabs(a.at(x, y)[c] - b.at(x, y)[c]);
      count += 3;
    }
  }
  return sum / double(count);
}

constexpr Colour orange{0.9f, 0.35f, 0.05f};
constexpr Colour navy{0.02f, 0.05f, 0.3f};
constexpr Colour white{0.95f, 0.95f, 0.9f};
constexpr Colour crimson{0.4f, 0.01f, 0.05f};
constexpr Colour lime{0.5f, 0.9f, 0.1f};
constexpr Colour black{0.01f, 0.01f, 0.02f};

void PrintTo(const BallScene& scene, std::ostream* os) {
  *os << scene.balls.size() << " balls on background " << scene.seed << ", pan " << scene.panX << ", "
      << scene.panY;
}

class SmallFastBalls : public testing::TestWithParam<BallScene> {};

// The scene recorded at both ends and halfway, and the engine's frame halfway.
struct Halfway {
  Picture a;
  Picture b;
  Picture truth;
  Picture middle;
};

Halfway halfway(const BallScene& scene) {
  Halfway frames{recorded(scene, 0), recorded(scene, 1), recorded(scene, 0.5), {}};
  frames.middle = synthesize(frames.a, frames.b, 0.5f);
  return frames;
}

// Balls smaller than a search patch moving two to three times their size: halfway each must
// appear once, whole and in its place.
TEST_P(SmallFastBalls, AppearWholeHalfway) {
  const BallScene& scene = GetParam();
  const Halfway frames = halfway(scene);
  const Picture& truth = frames.truth;
  const Picture& middle = frames.middle;
  const Picture blend = mean(frames.a, frames.b);
  for (std::size_t i = 0; i < scene.balls.size(); ++i) {
    const Ball& ball = scene.balls[i];
    const double whole = difference(middle, truth, around(scene, ball, 0.5, 2));
    EXPECT_LT(whole, 0.03) << "ball " << i;
    EXPECT_LT(whole * 4, difference(blend, truth, around(scene, ball, 0.5, 2))) << "ball " << i;
  }
}

// ... and neither of its places in the source frames may keep a ghost of it (the background
// shows there).
TEST_P(SmallFastBalls, LeaveNoGhostWhereTheyWere) {
  const BallScene& scene = GetParam();
  const Halfway frames = halfway(scene);
  const Picture& truth = frames.truth;
  const Picture& middle = frames.middle;
  for (std::size_t i = 0; i < scene.balls.size(); ++i) {
    const Ball& ball = scene.balls[i];
    // Where the places overlap, the halfway ball is judged by the test above.
    const Window halfwayPlace = around(scene, ball, 0.5, 0);
    EXPECT_LT(difference(middle, truth, around(scene, ball, 0, 1), halfwayPlace), 0.02)
        << "ghost at a of ball " << i;
    EXPECT_LT(difference(middle, truth, around(scene, ball, 1, 1), halfwayPlace), 0.02)
        << "ghost at b of ball " << i;
  }
}

// Mean absolute difference over R, G and B in the ring of pixels whose centres lie within 1.5
// pixels of the ball's edge at instant t: its rim, where the ball's colour mixes with the ground's.
double rimDifference(const Picture& a, const Picture& b, const Ball& ball, double t) {
  const double r = ball.diameter / 2;
  const double cx = ball.x + 0.5 + ball.dx * t;
  const double cy = ball.y + 0.5 + ball.dy * t;
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t y = 0; y < a.height; ++y) {
    for (std::int64_t x = 0; x < a.width; ++x) {
      if (std::fabs(std::hypot(double(x) + 0.5 - cx, double(y) + 0.5 - cy) - r) >= 1.5) continue;
      for (int c = 0; c < 3; ++c) sum += std::fabs(a.at(x, y)[c] - b.at(x, y)[c]);
      count += 3;
    }
  }
  return sum / double(count);
}

// ... and at their rims halfway the ground they pass over must show through as it does in the
// truth, not the other ground each rim covered in the source frames (on the mean of a scene's
// balls: how much of a rim pixel is ground depends on where the pixel grid cuts it).
TEST_P(SmallFastBalls, ShowTheGroundAtTheirRims) {
  const BallScene& scene = GetParam();
  const Halfway frames = halfway(scene);
  double sum = 0;
  for (const Ball& ball : scene.balls) sum += rimDifference(frames.middle, frames.truth, ball, 0.5);
  EXPECT_LT(sum / double(scene.balls.size()), 0.025);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SmallFastBalls,
    testing::Values(
        // Across, up and down, under a pan to the right.
        BallScene{192,
                  144,
                  3,
                  2,
                  0,
                  {Ball{30, 30, 32, 4, 12, orange, navy}, Ball{150, 70, -28, 14, 14, white, crimson},
                   Ball{60, 115, 20, -22, 10, lime, black}}},
        // Diagonal and vertical moves at up to 40 pixels, under a diagonal pan.
        BallScene{192,
                  144,
                  7,
                  -2,
                  2,
                  {Ball{28, 24, 28, 28, 16, white, navy}, Ball{160, 30, 0, 40, 12, orange, black},
                   Ball{110, 120, -36, -10, 11, lime, crimson}, Ball{70, 70, 24, -6, 14, crimson, white}}},
        // A frame longer than the motion resolution, whose motion is found at half its size: the
        // balls cover fewer motion pixels than a search patch.
        BallScene{768,
                  160,
                  5,
                  2,
                  0,
                  {Ball{200, 50, 32, 6, 14, orange, navy}, Ball{520, 110, -30, -12, 13, white, crimson},
                   Ball{400, 60, 10, 34, 12, lime, black}}}));

// A textured square moving far in a 368x480 frame while the background pans the other way, as an
// object a hand moves close to a turning camera; moves even, so that halfway is exact.
struct HeldSquare {
  std::int64_t side = 0;
  std::int64_t dx = 0;  // move from the first frame to the second [pixels]
  std::int64_t dy = 0;
};

constexpr std::int64_t heldWidth = 368;
constexpr std::int64_t heldHeight = 480;
constexpr std::int64_t heldLeft = 120;
constexpr std::int64_t heldTop = 180;
constexpr std::int64_t heldPan = -4;  // of the background, along the square's larger move component

// The scene at the instant whose moves are (squareX, squareY) for the square and (panX, panY) for
// the background.
Picture recorded(const HeldSquare& square, std::int64_t squareX, std::int64_t squareY, std::int64_t panX,
                 std::int64_t panY) {
  Picture picture{heldWidth, heldHeight, std::vector<float>(std::size_t(heldWidth * heldHeight * 4))};
  for (std::int64_t y = 0; y < heldHeight; ++y) {
    for (std::int64_t x = 0; x < heldWidth; ++x) {
      const std::int64_t u = x - heldLeft - squareX;
      const std::int64_t v = y - heldTop - squareY;
      const bool inside = u >= 0 && v >= 0 && u < square.side && v < square.side;
      picture.set(x, y, inside ? textured(u, v, 22) : textured(x - panX, y - panY, 21));
    }
  }
  return picture;
}

void PrintTo(const HeldSquare& square, std::ostream* os) {
  *os << "square of " << square.side << " moving " << square.dx << ", " << square.dy;
}

class HeldCloseInASmallFrame : public testing::TestWithParam<HeldSquare> {};

// Halfway the square must lie halfway, whole, rather than part of the way or torn.
TEST_P(HeldCloseInASmallFrame, IsPlacedHalfway) {
  const HeldSquare& square = GetParam();
  const bool across = std::abs(square.dx) >= std::abs(square.dy);
  const std::int64_t panX = across ? heldPan : 0;
  const std::int64_t panY = across ? 0 : heldPan;
  const Picture a = recorded(square, 0, 0, 0, 0);
  const Picture b = recorded(square, square.dx, square.dy, panX, panY);
  const Picture truth = recorded(square, square.dx / 2, square.dy / 2, panX / 2, panY / 2);
  const Picture middle = synthesize(a, b, 0.5f);
  const Window place{heldLeft + square.dx / 2, heldTop + square.dy / 2,
                     heldLeft + square.dx / 2 + square.side, heldTop + square.dy / 2 + square.side};
  const double error = difference(middle, truth, place);
  EXPECT_LT(error, 0.02);
  EXPECT_LT(error * 4, difference(mean(a, b), truth, place));
}

INSTANTIATE_TEST_SUITE_P(Squares, HeldCloseInASmallFrame,
                         testing::Values(HeldSquare{96, 40, 0}, HeldSquare{64, 60, 0}, HeldSquare{56, 0, 60},
                                         HeldSquare{72, -36, 48}));

// A textured block moving across a border of the frame, over a still textured background. The
// scene is laid out for the right border: u runs along the move (towards the border), v across it;
// each exit lays it out towards its own border.
enum class Exit { right, left, down, up };

struct BorderCase {
  std::int64_t left = 0;  // the block's near edge along u in the first frame
  std::int64_t move = 0;  // its move to the second frame, even [pixels]
  Exit exit = Exit::right;
};

struct BorderScene {
  std::int64_t length = 160;  // along u
  std::int64_t breadth = 96;  // along v
  std::int64_t top = 32;
  std::int64_t side = 40;
};

bool acrossRows(Exit exit) { return exit == Exit::right || exit == Exit::left; }

// The picture's pixel at (u, v) of the scene.
struct Place {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

Place placed(const BorderScene& scene, Exit exit, std::int64_t u, std::int64_t v) {
  switch (exit) {
    case Exit::right:
      return {u, v};
    case Exit::left:
      return {scene.length - 1 - u, v};
    case Exit::down:
      return {v, u};
    case Exit::up:
      return {v, scene.length - 1 - u};
  }
  return {};
}

Picture recorded(const BorderScene& scene, Exit exit, std::int64_t left) {
  const std::int64_t width = acrossRows(exit) ? scene.length : scene.breadth;
  const std::int64_t height = acrossRows(exit) ? scene.breadth : scene.length;
  Picture picture{width, height, std::vector<float>(std::size_t(width * height * 4))};
  for (std::int64_t v = 0; v < scene.breadth; ++v) {
    for (std::int64_t u = 0; u < scene.length; ++u) {
      const bool block = v >= scene.top && v < scene.top + scene.side && u >= left && u < left + scene.side;
      // The block's texture is its own, finer and of more contrast than the background.
      const Colour c = block ? textured(2 * (u - left), 2 * (v - scene.top), 12) : textured(u, v, 11);
      const Place at = placed(scene, exit, u, v);
      picture.set(at.x, at.y, c);
    }
  }
  return picture;
}

// The pixels of [uBegin, uEnd) x [vBegin, vEnd) of the scene in the picture.
Window placedWindow(const BorderScene& scene, Exit exit, std::int64_t uBegin, std::int64_t uEnd,
                    std::int64_t vBegin, std::int64_t vEnd) {
  const Place first = placed(scene, exit, uBegin, vBegin);
  const Place last = placed(scene, exit, uEnd - 1, vEnd - 1);
  return {std::min(first.x, last.x), std::min(first.y, last.y), std::max(first.x, last.x) + 1,
          std::max(first.y, last.y) + 1};
}

void PrintTo(const BorderCase& c, std::ostream* os) {
  constexpr const char* exits[] = {"right", "left", "down", "up"};
  *os << "block from " << c.left << " moving " << c.move << " " << exits[int(c.exit)];
}

class LeavingTheFrame : public testing::TestWithParam<BorderCase> {};

// Next to the border, halfway, lies background that only the second frame shows (the block has
// left it) and the part of the block that only the first frame still holds: each must come
// from the frame that shows it, not be smeared from the other frame's edge pixels.
TEST_P(LeavingTheFrame, TakesEachPartFromTheFrameThatShowsIt) {
  const BorderCase& c = GetParam();
  const BorderScene scene;
  const Picture a = recorded(scene, c.exit, c.left);
  const Picture b = recorded(scene, c.exit, c.left + c.move);
  const Picture truth = recorded(scene, c.exit, c.left + c.move / 2);
  const Picture middle = synthesize(a, b, 0.5f);
  // From where the block's near edge was in the first frame to the border, the block's rows and
  // a few beside them.
  const Window border =
      placedWindow(scene, c.exit, c.left - 2, scene.length, scene.top - 4, scene.top + scene.side + 4);
  const double error = difference(middle, truth, border);
  EXPECT_LT(error, 0.02);
  EXPECT_LT(error * 3, difference(mean(a, b), truth, border));
}

// Whole, then partly out; and partly out, then mostly, across each border.
INSTANTIATE_TEST_SUITE_P(Crossing, LeavingTheFrame,
                         testing::Values(BorderCase{120, 16}, BorderCase{128, 24, Exit::right},
                                         BorderCase{128, 24, Exit::left}, BorderCase{128, 24, Exit::down},
                                         BorderCase{128, 24, Exit::up}));
// Gone from the second frame, the block leaves nothing that tells how far it moved: every move
// from 24 pixels on gives the same two frames, while the halfway truths of moves 28 and 36 differ
// by 0.042, more than twice the bound, so no frame made from the two can meet it for both.
INSTANTIATE_TEST_SUITE_P(DISABLED_Gone, LeavingTheFrame,
                         testing::Values(BorderCase{136, 28}));  // partly out, then gone

}  // namespace
}  // namespace vantera
