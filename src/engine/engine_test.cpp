#include "engine/engine.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/half.h"
#include "base/srgb.h"
#include "base/work_pool_testonly.h"
#include "engine/kernels.h"
#include "engine/pictures_testonly.h"
#include "engine/shared.h"

namespace vantera {
namespace {

// A smooth, detailed pattern of several waves; `seed` picks unrelated patterns. Colour and alpha
// all vary, so warping errors show in every channel.
float wave(float x, float y, int channel, int seed) {
  const float s = float(seed * 7 + channel);
  return 0.5f + 0.2f * std::sin(0.31f * x + 0.17f * y + s) + 0.15f * std::cos(0.23f * y - 0.13f * x + 2 * s) +
         0.1f * std::sin(0.11f * (x + y) + 3 * s);
}

// The pattern moved right by `shift` pixels.
Picture pattern(std::int64_t w, std::int64_t h, float shift, int seed = 0) {
  Picture picture{w, h, std::vector<float>(std::size_t(w * h * 4))};
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        picture.pixels[std::size_t((y * w + x) * 4 + c)] = wave(float(x) - shift, float(y), c, seed);
      }
    }
  }
  return picture;
}

// Smooth noise of three octaves (cells of 5, 17 and 41 pixels), coarse structure and fine
// detail as in real pictures; each seed gives an unrelated picture.
Picture noise(std::int64_t w, std::int64_t h, std::uint32_t seed) {
  const auto lattice = [seed](std::int64_t i, std::int64_t j, std::int64_t octave) {
    std::uint32_t v = std::uint32_t(i * 73856093) ^ std::uint32_t(j * 19349663) ^ (seed * 83492791u) ^
                      std::uint32_t(octave * 2654435761u);
    v = (v ^ (v >> 13)) * 1274126177u;
    return float((v ^ (v >> 16)) & 0xffffu) / 65535.0f;
  };
  const auto octave = [&](std::int64_t x, std::int64_t y, std::int64_t cell, std::int64_t key) {
    const float fx = float(x % cell) / float(cell);
    const float fy = float(y % cell) / float(cell);
    const std::int64_t i = x / cell;
    const std::int64_t j = y / cell;
    const float top = lattice(i, j, key) * (1 - fx) + lattice(i + 1, j, key) * fx;
    const float bottom = lattice(i, j + 1, key) * (1 - fx) + lattice(i + 1, j + 1, key) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  Picture picture{w, h, std::vector<float>(std::size_t(w * h * 4))};
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        picture.pixels[std::size_t((y * w + x) * 4 + c)] = 0.3f * octave(x, y, 5, 3 * c) +
                                                           0.3f * octave(x, y, 17, 3 * c + 1) +
                                                           0.4f * octave(x, y, 41, 3 * c + 2);
      }
    }
  }
  return picture;
}

// Mean absolute difference over all channels, `margin` pixels in from every edge.
double meanDifference(const Picture& a, const Picture& b, std::int64_t margin) {
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t y = margin; y < a.height - margin; ++y) {
    for (std::int64_t x = margin; x < a.width - margin; ++x) {
      for (int c = 0; c < 4; ++c) sum += std::fabs(a.at(x, y)[c] - b.at(x, y)[c]);
      count += 4;
    }
  }
  return sum / double(count);
}

TEST(InterpolationEngine, TranslatedPatternLandsHalfway) {
  const Picture a = pattern(128, 96, 0);
  const Picture b = pattern(128, 96, 6);
  const Picture middle = synthesize(a, b, 0.5f);
  const Picture truth = pattern(128, 96, 3);
  Picture blend = truth;
  for (std::size_t i = 0; i < blend.pixels.size(); ++i) blend.pixels[i] = 0.5f * (a.pixels[i] + b.pixels[i]);
  const double error = meanDifference(middle, truth, 10);
  EXPECT_LT(error, 0.004);
  EXPECT_LT(error * 10, meanDifference(blend, truth, 10));
}

TEST(InterpolationEngine, QuarterPhaseFollowsTheMotion) {
  const Picture a = pattern(128, 96, 0);
  const Picture b = pattern(128, 96, 8);
  EXPECT_LT(meanDifference(synthesize(a, b, 0.25f), pattern(128, 96, 2), 10), 0.005);
}

// A picture moved right by `shift` whole pixels, the uncovered strip filled from the far side.
Picture shifted(const Picture& picture, std::int64_t shift) {
  Picture moved = picture;
  for (std::int64_t y = 0; y < picture.height; ++y) {
    for (std::int64_t x = 0; x < picture.width; ++x) {
      const std::int64_t from = (x - shift + picture.width) % picture.width;
      std::memcpy(&moved.pixels[std::size_t((y * picture.width + x) * 4)], picture.at(from, y),
                  4 * sizeof(float));
    }
  }
  return moved;
}

TEST(InterpolationEngine, LargeMotionIsFollowed) {
  const Picture a = noise(256, 128, 3);
  const Picture middle = synthesize(a, shifted(a, 24), 0.5f);
  const Picture truth = shifted(a, 12);
  Picture blend = truth;
  const Picture b = shifted(a, 24);
  for (std::size_t i = 0; i < blend.pixels.size(); ++i) blend.pixels[i] = 0.5f * (a.pixels[i] + b.pixels[i]);
  // Away from the seam of the wrap-around and the frame edges.
  double error = 0;
  double blendError = 0;
  int count = 0;
  for (std::int64_t y = 16; y < 112; ++y) {
    for (std::int64_t x = 64; x < 192; ++x) {
      for (int c = 0; c < 4; ++c) {
        error += std::fabs(middle.at(x, y)[c] - truth.at(x, y)[c]);
        blendError += std::fabs(blend.at(x, y)[c] - truth.at(x, y)[c]);
        ++count;
      }
    }
  }
  EXPECT_LT(error / count, 0.01);
  EXPECT_LT(error * 5, blendError);
}

// A scene of a textured background and a textured rectangle in front of it, each moved right by
// whole pixels: what a camera would record at one instant.
struct Scene {
  std::int64_t width = 160;
  std::int64_t height = 96;
  std::int64_t left = 40;  // the rectangle's place before any move
  std::int64_t top = 24;
  std::int64_t side = 48;
  std::int64_t rectangleHeight = 48;
};

Picture recorded(const Scene& scene, const Picture& back, const Picture& front, std::int64_t backShift,
                 std::int64_t frontShift) {
  Picture picture = shifted(back, backShift);
  for (std::int64_t y = scene.top; y < scene.top + scene.rectangleHeight; ++y) {
    for (std::int64_t x = scene.left + frontShift; x < scene.left + frontShift + scene.side; ++x) {
      if (x < 0 || x >= scene.width) continue;
      std::memcpy(&picture.pixels[std::size_t((y * scene.width + x) * 4)], front.at(x - frontShift, y),
                  4 * sizeof(float));
    }
  }
  return picture;
}

// Mean absolute difference over all channels inside a rectangle of pixels.
double regionDifference(const Picture& a, const Picture& b, std::int64_t left, std::int64_t top,
                        std::int64_t right, std::int64_t bottom) {
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t y = top; y < bottom; ++y) {
    for (std::int64_t x = left; x < right; ++x) {
      for (int c = 0; c < 4; ++c) sum += std::fabs(a.at(x, y)[c] - b.at(x, y)[c]);
      count += 4;
    }
  }
  return sum / double(count);
}

// A foreground moving across a still background covers background on its leading side and
// uncovers it on its trailing side: each strip exists in one frame only and must come from it,
// the front object kept whole and sharp-edged.
TEST(InterpolationEngine, OccludingEdgesTakeTheFrameThatShowsTheBackground) {
  const Scene scene;
  const Picture back = noise(scene.width, scene.height, 11);
  const Picture front = noise(scene.width, scene.height, 12);
  const Picture a = recorded(scene, back, front, 0, 0);
  const Picture b = recorded(scene, back, front, 0, 12);
  const Picture truth = recorded(scene, back, front, 0, 6);
  const Picture middle = synthesize(a, b, 0.5f);
  const Picture blend = mean(a, b);
  // The strips along both vertical edges, where the picture changes between the frames.
  const std::int64_t top = scene.top + 4;
  const std::int64_t bottom = scene.top + scene.rectangleHeight - 4;
  const double trailing = regionDifference(middle, truth, scene.left - 2, top, scene.left + 14, bottom);
  const double leading =
      regionDifference(middle, truth, scene.left + scene.side - 2, top, scene.left + scene.side + 14, bottom);
  const double blendLeading =
      regionDifference(blend, truth, scene.left + scene.side - 2, top, scene.left + scene.side + 14, bottom);
  EXPECT_LT(trailing, 0.02);
  EXPECT_LT(leading, 0.02);
  EXPECT_LT(2 * leading, blendLeading);
  EXPECT_LT(meanDifference(middle, truth, 4), 0.004);
}

// At the motion edges of a foreground moving over a still background, only pixels whose motion at
// the phase fails its round trip through the two flows at both ends are marked for the motions
// farther out, and nothing away from the foreground's outline is marked at all.
TEST(InterpolationEngine, DoubtfulMotionAtMotionEdgesIsMarkedForTheFartherMotions) {
  const Scene scene;
  const Picture back = noise(scene.width, scene.height, 11);
  const Picture front = noise(scene.width, scene.height, 12);
  const PreparedFrame a = prepareFrame(testPool(), recorded(scene, back, front, 0, 0).view());
  const PreparedFrame b = prepareFrame(testPool(), recorded(scene, back, front, 0, 12).view());
  const MotionEstimate motion = estimateMotion(testPool(), a, b);
  ASSERT_EQ(motion.kind, PairKind::motion);
  for (const float t : {0.5f, 0.3f}) {
    const PhaseMotion phase = phaseMotion(testPool(), motion, a, t);
    // Frames this small are searched at full resolution.
    ASSERT_EQ(phase.through.width, scene.width);
    std::int64_t marked = 0;
    for (std::int64_t y = 0; y < scene.height; ++y) {
      for (std::int64_t x = 0; x < scene.width; ++x) {
        const std::uint8_t edge = phase.edges.row(y)[x];
        const float* v = phase.through.row(y) + 2 * x;
        const Vec2 there = sampleField(motion.forward, float(x) - t * v[0], float(y) - t * v[1]);
        const Vec2 home = sampleField(motion.backward, float(x) + (1 - t) * v[0], float(y) + (1 - t) * v[1]);
        const bool fails =
            squaredLength(there.x - v[0], there.y - v[1]) > hypothesisDoubt * hypothesisDoubt &&
            squaredLength(home.x + v[0], home.y + v[1]) > hypothesisDoubt * hypothesisDoubt;
        if ((edge & farEdge) != 0) {
          ++marked;
          EXPECT_TRUE(fails) << x << ", " << y << " at " << t;
        }
        // Beyond the reach of the far hypotheses around the foreground's path (whose motion edges
        // the flow blurs over about a patch), every motion agrees.
        const auto reach = std::int64_t(hypothesisFarReach) + flowPatchSize;
        const bool nearFront = x >= scene.left - reach && x < scene.left + 12 + scene.side + reach &&
                               y >= scene.top - reach && y < scene.top + scene.rectangleHeight + reach;
        if (!nearFront) {
          EXPECT_EQ(edge, 0) << x << ", " << y << " at " << t;
        }
      }
    }
    EXPECT_GT(marked, 0) << t;
  }
}

// An object smaller than a search patch that moves twice its size: the coarser levels of the
// search blur it away, and it must still appear whole halfway instead of as two faint ghosts.
TEST(InterpolationEngine, ASmallFastObjectIsKeptWhole) {
  for (const std::int64_t side : {6, 10}) {
    Scene scene;
    scene.top = 44;
    scene.side = side;
    scene.rectangleHeight = side;
    const Picture back = noise(scene.width, scene.height, 11);
    Picture front = back;
    for (std::size_t i = 0; i < front.pixels.size(); ++i) front.pixels[i] = i % 4 == 1 ? 0.1f : 0.95f;
    const Picture a = recorded(scene, back, front, 0, 0);
    const Picture b = recorded(scene, back, front, 0, 12);
    const Picture truth = recorded(scene, back, front, 0, 6);
    const Picture middle = synthesize(a, b, 0.5f);
    const auto region = [&](const Picture& picture, std::int64_t shift) {
      const std::int64_t left = scene.left + shift;
      return regionDifference(picture, truth, left, scene.top, left + side, scene.top + side);
    };
    EXPECT_LT(region(middle, 6), 0.1) << side;
    EXPECT_LT(region(middle, 6) * 4, region(mean(a, b), 6)) << side;
    // Where it was and where it will be, the background shows: a motion that reads the object in one
    // frame and the background in the other must not mix the object back in as a trail.
    EXPECT_LT(region(middle, 0), 0.05) << side;
    EXPECT_LT(region(middle, 12), 0.05) << side;
  }
}

// A finely textured square smaller than a search patch moving a fractional number of pixels
// right over still ground, and the engine's frame halfway made from the true motion.
struct SlidingChecker {
  static constexpr std::int64_t w = 96;
  static constexpr std::int64_t h = 64;
  static constexpr double side = 11;
  static constexpr double top = 26.3;
  static constexpr double start = 20.4;
  static constexpr double move = 27.3;
  Picture back = noise(w, h, 5);

  // The square at its left edge `left`: a checker of 3-pixel cells, each pixel the mean of 4 x 4
  // points, as a camera records it.
  Picture recordedAt(double left) const {
    Picture picture = back;
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        double share = 0;
        double light = 0;
        for (int k = 0; k < 16; ++k) {
          const double u = double(x) + (k % 4 + 0.5) / 4 - left;
          const double v = double(y) + (k / 4 + 0.5) / 4 - top;
          if (u < 0 || u >= side || v < 0 || v >= side) continue;
          share += 1.0 / 16;
          light += (int(u / 3) + int(v / 3)) % 2 == 0 ? 1.0 / 16 : 0.0;
        }
        if (share == 0) continue;
        float* p = &picture.pixels[std::size_t((y * w + x) * 4)];
        const float dark = 0.02f;
        const float bright = 0.8f;
        for (int c = 0; c < 3; ++c) {
          p[c] = float((1 - share) * p[c] + light * bright + (share - light) * dark);
        }
      }
    }
    return picture;
  }

  // The true motion of the frame whose square lies at `left`, towards the other (`sign` -1: back).
  static MotionField trueFlow(double left, float sign) {
    MotionField field{w, h, 2 * std::size_t(w), std::vector<float>(2 * std::size_t(w * h), 0.0f)};
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        const double cx = double(x) + 0.5 - left;
        const double cy = double(y) + 0.5 - top;
        if (cx >= 0 && cx < side && cy >= 0 && cy < side) field.row(y)[2 * x] = sign * float(move);
      }
    }
    return field;
  }

  Picture halfway() const {
    const Picture a = recordedAt(start);
    const Picture b = recordedAt(start + move);
    const PreparedFrame preparedA = prepareFrame(testPool(), a.view());
    const PreparedFrame preparedB = prepareFrame(testPool(), b.view());
    // Frames this small are searched at full resolution.
    EXPECT_EQ(preparedA.grey.width, w);
    const MotionEstimate motion = motionFromFlows(testPool(), preparedA, preparedB, trueFlow(start, 1.0f),
                                                  trueFlow(start + move, -1.0f));
    EXPECT_EQ(motion.kind, PairKind::motion);
    Picture middle{w, h, std::vector<float>(a.pixels.size())};
    synthesizeMotion(testPool(), motion, preparedA, preparedB, 0.5f, middle.mutableView());
    return middle;
  }

  // The mean absolute difference of two pictures over the square's pixels whole at `left`.
  static double squareDifference(const Picture& picture, const Picture& truth, double left) {
    const auto x = std::int64_t(std::floor(left)) + 1;
    const auto y = std::int64_t(std::floor(top)) + 1;
    return regionDifference(picture, truth, x, y, x + 11, y + 11);
  }
};

// Fed the true motion, both frames hold the square's motion, and at its place halfway both also
// show the ground it passes over, which fits better than the square resampled between pixels. The
// square must be drawn as it is, not mixed with that ground.
TEST(InterpolationEngine, ASmallObjectBothFramesHoldIsNotMixedWithTheGroundItPasses) {
  const SlidingChecker scene;
  const Picture middle = scene.halfway();
  const double place = SlidingChecker::start + SlidingChecker::move / 2;
  const Picture truth = scene.recordedAt(place);
  // Resampled between pixels, it keeps about 0.07 of error; mixed with the ground near its
  // outline, more.
  const double error = SlidingChecker::squareDifference(middle, truth, place);
  EXPECT_LT(error, 0.075);
  EXPECT_LT(error, 0.4 * SlidingChecker::squareDifference(scene.back, truth, place));
}

// ... and where it was and where it will be, the ground shows: there one frame shows the square,
// which moves far otherwise, and the other the ground, which moves with the pixel. Mixed, half a
// square would stay behind and half appear ahead.
TEST(InterpolationEngine, ASmallFastObjectLeavesNoGhostGivenItsMotion) {
  const SlidingChecker scene;
  const Picture middle = scene.halfway();
  const Picture truth = scene.recordedAt(SlidingChecker::start + SlidingChecker::move / 2);
  for (const double left : {SlidingChecker::start, SlidingChecker::start + SlidingChecker::move}) {
    const double error = SlidingChecker::squareDifference(middle, truth, left);
    // A half square would keep about 0.1.
    EXPECT_LT(error, 0.03) << left;
  }
}

// A textureless, slightly shaded region under a pan, recorded with fresh sensor noise in every
// frame: any motion fits there, and the two frames must still be mixed evenly (their noise
// averaged), not one taken here and the other there.
TEST(InterpolationEngine, TexturelessPanIsMixedEvenly) {
  const std::int64_t w = 160;
  const std::int64_t h = 96;
  const auto frame = [&](std::int64_t shift, std::uint32_t grain) {
    Picture picture = shifted(noise(w, h, 21), shift);
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 24; x < w - 24; ++x) {
        float* p = &picture.pixels[std::size_t((y * w + x) * 4)];
        for (int c = 0; c < 4; ++c) {
          std::uint32_t v = std::uint32_t(((y * w + x) * 4 + c) * 2654435761u) ^ (grain * 40503u);
          v = (v ^ (v >> 15)) * 2246822519u;
          v ^= v >> 13;
          const float noise = grain == 0 ? 0.0f : (float(v & 0xffffu) / 65535.0f - 0.5f) * 0.04f;
          p[c] = 0.3f + 0.001f * float(x - shift) + 0.0005f * float(y) + noise;
        }
      }
    }
    return picture;
  };
  const Picture middle = synthesize(frame(0, 1), frame(6, 2), 0.5f);
  const Picture clean = frame(3, 0);
  // Averaging two noisy frames leaves 0.71 of one frame's noise, and resampling smooths it further;
  // taking either frame alone leaves all of it.
  const double error = regionDifference(middle, clean, 40, 8, w - 40, h - 8);
  EXPECT_LT(error, 0.006);
  EXPECT_LT(error, 0.65 * regionDifference(frame(3, 1), clean, 40, 8, w - 40, h - 8));
}

TEST(InterpolationEngine, AFadeIsNoCut) {
  const Picture a = noise(96, 64, 4);
  Picture b = a;
  for (float& value : b.pixels) value *= 0.4f;
  EXPECT_EQ(estimateMotion(testPool(), a.view(), b.view()).kind, PairKind::motion);
  const Picture middle = synthesize(a, b, 0.5f);
  // Colour is mixed as recorded (sRGB-encoded), alpha as is.
  Picture truth = a;
  for (std::size_t i = 0; i < truth.pixels.size(); ++i) {
    const float value = a.pixels[i];
    truth.pixels[i] =
        i % 4 == 3 ? 0.7f * value : srgbToLinear(0.5f * (linearToSrgb(value) + linearToSrgb(0.4f * value)));
  }
  EXPECT_LT(meanDifference(middle, truth, 4), 0.01);
}

TEST(InterpolationEngine, PhasesAtOrBeyondTheEndsGiveTheFramesThemselves) {
  const Picture a = pattern(64, 48, 0);
  const Picture b = pattern(64, 48, 3);
  for (float phase : {-2.0f, 0.0f}) EXPECT_EQ(synthesize(a, b, phase).pixels, a.pixels);
  for (float phase : {1.0f, 7.5f}) EXPECT_EQ(synthesize(a, b, phase).pixels, b.pixels);
}

// A phase that is no number is taken as 0 by every entry point, the motion at the phase too.
TEST(InterpolationEngine, ANanPhaseIsPhaseZeroEverywhere) {
  const Picture a = pattern(64, 48, 0);
  const Picture b = pattern(64, 48, 3);
  EXPECT_EQ(synthesize(a, b, std::nanf("")).pixels, a.pixels);
  const PreparedFrame preparedA = prepareFrame(testPool(), a.view());
  const PreparedFrame preparedB = prepareFrame(testPool(), b.view());
  const MotionEstimate motion = estimateMotion(testPool(), preparedA, preparedB);
  EXPECT_EQ(phaseMotion(testPool(), motion, preparedA, std::nanf("")).through,
            phaseMotion(testPool(), motion, preparedA, 0.0f).through);
}

TEST(InterpolationEngine, UnrelatedPicturesAreACutShownAsTheNearerFrame) {
  const Picture a = noise(96, 64, 1);
  const Picture b = noise(96, 64, 2);
  EXPECT_EQ(estimateMotion(testPool(), a.view(), b.view()).kind, PairKind::cut);
  EXPECT_EQ(synthesize(a, b, 0.3f).pixels, a.pixels);
  EXPECT_EQ(synthesize(a, b, 0.5f).pixels, b.pixels);
  EXPECT_EQ(synthesize(a, b, 0.8f).pixels, b.pixels);
}

TEST(InterpolationEngine, MovingPicturesAreNoCut) {
  const Picture a = pattern(96, 64, 0, 1);
  EXPECT_EQ(estimateMotion(testPool(), a.view(), pattern(96, 64, 5, 1).view()).kind, PairKind::motion);
}

struct TinySize {
  std::int64_t width;
  std::int64_t height;
};

class TinyFrames : public testing::TestWithParam<TinySize> {};

TEST_P(TinyFrames, AreBlendedPerChannel) {
  const auto [w, h] = GetParam();
  Picture a{w, h, std::vector<float>(std::size_t(w * h * 4))};
  Picture b = a;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    a.pixels[i] = float(i % 5) - 1.0f;  // includes values below 0 and above 1
    b.pixels[i] = 3.0f;
  }
  EXPECT_EQ(estimateMotion(testPool(), a.view(), b.view()).kind, PairKind::blend);
  const Picture out = synthesize(a, b, 0.25f);
  for (std::size_t i = 0; i < out.pixels.size(); ++i)
    EXPECT_FLOAT_EQ(out.pixels[i], 0.75f * a.pixels[i] + 0.75f);
}

class ExtremeShapes : public testing::TestWithParam<TinySize> {};

TEST_P(ExtremeShapes, AreMotionCompensated) {
  const auto [w, h] = GetParam();
  const Picture a = noise(w, h, 5);
  const Picture b = shifted(a, 2);
  EXPECT_EQ(estimateMotion(testPool(), a.view(), b.view()).kind, PairKind::motion);
  EXPECT_LT(meanDifference(synthesize(a, b, 0.5f), shifted(a, 1), 8), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExtremeShapes,
                         testing::Values(TinySize{5000, 33}, TinySize{32, 2000}, TinySize{1100, 70}));

INSTANTIATE_TEST_SUITE_P(Sizes, TinyFrames,
                         testing::Values(TinySize{1, 1}, TinySize{2, 2}, TinySize{7, 5}, TinySize{300, 31}));

TEST(InterpolationEngine, ExtendedRangeIsKept) {
  Picture a = pattern(96, 64, 0);
  Picture b = pattern(96, 64, 4);
  for (auto* picture : {&a, &b}) {
    for (float& value : picture->pixels) value = 6.0f * value - 2.5f;
  }
  const Picture middle = synthesize(a, b, 0.5f);
  float low = 0;
  float high = 0;
  for (float value : middle.pixels) {
    low = std::min(low, value);
    high = std::max(high, value);
  }
  EXPECT_LT(low, -1.0f);
  EXPECT_GT(high, 2.0f);
}

// Large enough to take the shrunk motion path, small enough for a sanitizer build.
// Every colour value of a prepared frame is the sRGB encoding of the buffer's half float,
// including values outside [0, 1]; alpha passes through bit for bit, NaN included.
TEST(InterpolationEngine, PreparationEncodesEachHalfAsTheCurveDoes) {
  const std::vector<float> values = {0.0f, 1.0f, 0.5f, 0.0031f, -0.25f, 2.5f, 1e-7f, 60000.0f};
  std::vector<std::uint16_t> halves(std::size_t(minimumFlowSide * minimumFlowSide * 4), floatToHalf(0.2f));
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int c = 0; c < 3; ++c) halves[4 * i + std::size_t(c)] = floatToHalf(values[i]);
  }
  const std::uint16_t nan = 0x7e01;
  halves[3] = nan;
  PreparedFrame frame;
  prepareFrame(testPool(),
               HalfImage{halves.data(), minimumFlowSide, minimumFlowSide, std::size_t(minimumFlowSide) * 4},
               frame);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = linearToSrgb(halfToFloat(floatToHalf(values[i])));
    EXPECT_NEAR(halfToFloat(frame.encoded.elements[4 * i]), expected, std::fabs(expected) * 2e-3f + 1e-4f)
        << values[i];
  }
  EXPECT_EQ(frame.encoded.elements[3], nan);
}

// The left half moved down by `shift` rows and the right half up, wrapping round: motion that
// sends the pixels of one row to rows far apart.
Picture sheared(const Picture& picture, std::int64_t shift) {
  Picture moved = picture;
  for (std::int64_t y = 0; y < picture.height; ++y) {
    for (std::int64_t x = 0; x < picture.width; ++x) {
      const std::int64_t step = x < picture.width / 2 ? -shift : shift;
      const std::int64_t from = ((y + step) % picture.height + picture.height) % picture.height;
      std::memcpy(&moved.pixels[std::size_t((y * picture.width + x) * 4)], picture.at(x, from),
                  4 * sizeof(float));
    }
  }
  return moved;
}

TEST(InterpolationEngine, SameBytesWhateverTheNumberOfThreads) {
  const Picture a = pattern(1100, 72, 0);
  const Picture b = pattern(1100, 72, 4);
  const WorkPool one(1);
  const Picture single = synthesize(a, b, 0.4f, one);
  const Picture parallel = synthesize(a, b, 0.4f);
  const Picture again = synthesize(a, b, 0.4f);
  EXPECT_EQ(std::memcmp(single.pixels.data(), parallel.pixels.data(), single.pixels.size() * sizeof(float)),
            0);
  EXPECT_EQ(std::memcmp(again.pixels.data(), parallel.pixels.data(), again.pixels.size() * sizeof(float)), 0);
  EXPECT_LT(meanDifference(parallel, pattern(1100, 72, 1.6f), 12), 0.01);
  // Motion that spreads each row far apart, which the cores share out differently.
  const Picture c = noise(160, 96, 4);
  const Picture d = sheared(c, 24);
  const Picture spreadSingle = synthesize(c, d, 0.4f, one);
  const Picture spreadParallel = synthesize(c, d, 0.4f);
  EXPECT_EQ(std::memcmp(spreadSingle.pixels.data(), spreadParallel.pixels.data(),
                        spreadSingle.pixels.size() * sizeof(float)),
            0);
}

TEST(InterpolationEngine, BandsGiveTheBytesOfTheWholeFrame) {
  const Picture a = noise(96, 64, 6);
  const Picture b = shifted(a, 5);
  const PreparedFrame preparedA = prepareFrame(testPool(), a.view());
  const PreparedFrame preparedB = prepareFrame(testPool(), b.view());
  const MotionEstimate motion = estimateMotion(testPool(), preparedA, preparedB);
  Picture whole{96, 64, std::vector<float>(a.pixels.size())};
  synthesizeMotion(testPool(), motion, preparedA, preparedB, 0.4f, whole.mutableView());
  Picture banded = whole;
  std::fill(banded.pixels.begin(), banded.pixels.end(), 0.0f);
  const PhaseMotion through = phaseMotion(testPool(), motion, preparedA, 0.4f);
  for (std::int64_t top = 0; top < 64; top += 7) {
    const std::int64_t rows = std::min<std::int64_t>(7, 64 - top);
    synthesizeRows(testPool(), through, preparedA, preparedB, top, banded.mutableView().rows(top, rows));
  }
  EXPECT_EQ(std::memcmp(whole.pixels.data(), banded.pixels.data(), whole.pixels.size() * sizeof(float)), 0);
  // Into half floats: the float frame rounded, band by band too.
  std::vector<std::uint16_t> rounded(whole.pixels.size());
  floatsToHalves(whole.pixels.data(), rounded.data(), rounded.size());
  std::vector<std::uint16_t> halves(whole.pixels.size());
  const MutableHalfImage halfFrame = packedPlane(halves.data(), 96, 64, 4);
  for (std::int64_t top = 0; top < 64; top += 9) {
    const std::int64_t rows = std::min<std::int64_t>(9, 64 - top);
    synthesizeRows(testPool(), through, preparedA, preparedB, top, halfFrame.rows(top, rows));
  }
  EXPECT_EQ(halves, rounded);
}

// A frame prepared in memory left by a larger, unrelated frame is the frame prepared afresh.
TEST(InterpolationEngine, PreparingIntoUsedMemoryGivesTheBytesOfFreshMemory) {
  const auto prepare = [](const Picture& picture, PreparedFrame& frame) {
    std::vector<std::uint16_t> halves(picture.pixels.size());
    floatsToHalves(picture.pixels.data(), halves.data(), halves.size());
    prepareFrame(testPool(), {halves.data(), picture.width, picture.height, std::size_t(picture.width) * 4},
                 frame);
  };
  PreparedFrame used;
  prepare(noise(130, 90, 2), used);
  const Picture picture = noise(97, 65, 6);
  prepare(picture, used);
  const PreparedFrame fresh = prepareFrame(testPool(), picture.view());
  EXPECT_EQ(used.encoded, fresh.encoded);
  EXPECT_EQ(used.grey, fresh.grey);
  ASSERT_EQ(used.pyramid.levels.size(), fresh.pyramid.levels.size());
  for (std::size_t l = 0; l < used.pyramid.levels.size(); ++l) {
    EXPECT_EQ(used.pyramid.levels[l].padded, fresh.pyramid.levels[l].padded);
    EXPECT_EQ(used.pyramid.levels[l].gradients, fresh.pyramid.levels[l].gradients);
  }
  EXPECT_EQ(used.colours, fresh.colours);
}

struct SamplePoint {
  const char* name;
  float x;
  float y;
};

// Half floats of a noise picture spread over [-1, 2], so that the samples overshoot both ways.
std::vector<std::uint16_t> noiseHalves(std::int64_t w, std::int64_t h, std::uint32_t seed) {
  const Picture picture = noise(w, h, seed);
  std::vector<std::uint16_t> halves(picture.pixels.size());
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = floatToHalf(picture.pixels[i] * 3.0f - 1.0f);
  return halves;
}

// Every form of the kernel the processor runs against the reference, image a sampled at p and
// image b at q.
testing::AssertionResult kernelsMatchTheReference(const HalfImage& a, const HalfImage& b, SamplePoint p,
                                                  SamplePoint q) {
  float expectedA[4];
  float expectedB[4];
  sampleRgbaReference(a, p.x, p.y, expectedA);
  sampleRgbaReference(b, q.x, q.y, expectedB);
  const __m128 points = _mm_setr_ps(p.x, p.y, q.x, q.y);
  for (const KernelVariant<RgbaPairSampler>& variant : sampleRgbaPairVariants) {
    if (variant.needs > processorInstructionSet()) continue;
    __m128 colourA;
    __m128 colourB;
    variant.kernel.sample(a, b, points, colourA, colourB);
    alignas(16) float actualA[4];
    alignas(16) float actualB[4];
    _mm_store_ps(actualA, colourA);
    _mm_store_ps(actualB, colourB);
    if (std::memcmp(expectedA, actualA, sizeof(actualA)) != 0 ||
        std::memcmp(expectedB, actualB, sizeof(actualB)) != 0)
      return testing::AssertionFailure()
             << variant.name << " form at (" << p.x << ", " << p.y << ") and (" << q.x << ", " << q.y << ")";
  }
  return testing::AssertionSuccess();
}

TEST(BicubicKernel, PlainWideningIsExactForEveryHalf) {
  for (std::uint32_t first = 0; first < 65536; first += 4) {
    alignas(16) float widened[4];
    const std::uint16_t halves[4] = {std::uint16_t(first), std::uint16_t(first + 1), std::uint16_t(first + 2),
                                     std::uint16_t(first + 3)};
    _mm_store_ps(widened, PlainHalves::pixel(halves));
    for (int i = 0; i < 4; ++i) {
      const float expected = halfToFloat(halves[i]);
      ASSERT_EQ(std::memcmp(&widened[i], &expected, sizeof(float)), 0) << "half " << halves[i];
    }
  }
}

class BicubicKernel : public testing::TestWithParam<SamplePoint> {};

TEST_P(BicubicKernel, MatchesItsScalarReferenceToTheBit) {
  const std::vector<std::uint16_t> halves = noiseHalves(23, 17, 8);
  const HalfImage image{halves.data(), 23, 17, 23 * 4};
  const SamplePoint point = GetParam();
  EXPECT_TRUE(kernelsMatchTheReference(image, image, point, point));
  EXPECT_TRUE(kernelsMatchTheReference(image, image, SamplePoint{"middle", 11.5f, 8.5f}, point));
}

// Inside, across the border and beyond it, where the taps are read in place and where they are
// gathered.
TEST(BicubicKernel, MatchesItsScalarReferenceToTheBitAnywhere) {
  const std::vector<std::uint16_t> halvesA = noiseHalves(23, 17, 9);
  const std::vector<std::uint16_t> halvesB = noiseHalves(23, 17, 10);
  const HalfImage a{halvesA.data(), 23, 17, 23 * 4};
  const HalfImage b{halvesB.data(), 23, 17, 23 * 4};
  std::mt19937 random(5);
  const auto anywhere = [&] {
    return SamplePoint{"random", float(random() % 31000) / 1000.0f - 4.0f,
                       float(random() % 25000) / 1000.0f - 4.0f};
  };
  for (int k = 0; k < 4000; ++k) ASSERT_TRUE(kernelsMatchTheReference(a, b, anywhere(), anywhere()));
}

INSTANTIATE_TEST_SUITE_P(
    Points, BicubicKernel,
    testing::Values(SamplePoint{"inside", 7.3f, 9.8f}, SamplePoint{"onAPixel", 11.0f, 4.0f},
                    SamplePoint{"leftEdge", 0.4f, 8.5f}, SamplePoint{"bottomRightCorner", 21.9f, 15.7f},
                    SamplePoint{"beyondTheFrame", -30.0f, 80.0f}, SamplePoint{"lastInnerTap", 19.99f, 13.99f},
                    SamplePoint{"notANumber", std::nanf(""), 3.0f}),
    [](const testing::TestParamInfo<SamplePoint>& point) { return std::string(point.param.name); });

}  // namespace
}  // namespace vantera
