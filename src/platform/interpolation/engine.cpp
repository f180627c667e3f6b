#include "platform/interpolation/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/srgb.h"

namespace vantera {
namespace {

constexpr std::int64_t rowGrain = 8;

// A scene cut: after motion compensation the frames still differ by more than this share of
// what two unrelated pictures of their kind differ by (the other frame point-mirrored), and by
// more than cutMinimumDifference 8-bit grey levels on average. Real motion stays near 0.1 of it,
// unrelated shots above 0.5.
constexpr double cutShareOfUnrelated = 0.35;
constexpr double cutMinimumDifference = 2.0;

struct Vec2 {
  float x = 0;
  float y = 0;
};

float squaredLength(float x, float y) { return x * x + y * y; }

float clampCoordinate(float value, float limit) {
  // Written as comparisons, which compile to min/max instructions; NaN ends up at a bound, so
  // every coordinate lies inside the image.
  const float below = value < limit ? value : limit;
  return below > 0.0f ? below : 0.0f;
}

// Bilinear sample of a two-channel float field, clamped to its border.
Vec2 sampleField(const cv::Mat& field, float x, float y) {
  const int w = field.cols;
  const int h = field.rows;
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const float fx = x - float(x0);
  const float fy = y - float(y0);
  const auto* row0 = field.ptr<float>(y0);
  const auto* row1 = field.ptr<float>(y1);
  Vec2 result;
  const float top0 = row0[2 * x0] + (row0[2 * x1] - row0[2 * x0]) * fx;
  const float bottom0 = row1[2 * x0] + (row1[2 * x1] - row1[2 * x0]) * fx;
  result.x = top0 + (bottom0 - top0) * fy;
  const float top1 = row0[2 * x0 + 1] + (row0[2 * x1 + 1] - row0[2 * x0 + 1]) * fx;
  const float bottom1 = row1[2 * x0 + 1] + (row1[2 * x1 + 1] - row1[2 * x0 + 1]) * fx;
  result.y = top1 + (bottom1 - top1) * fy;
  return result;
}

float sampleGrey(const cv::Mat& grey, float x, float y) {
  const int w = grey.cols;
  const int h = grey.rows;
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const float fx = x - float(x0);
  const float fy = y - float(y0);
  const auto* row0 = grey.ptr<float>(y0);
  const auto* row1 = grey.ptr<float>(y1);
  const float top = row0[x0] + (row0[x1] - row0[x0]) * fx;
  const float bottom = row1[x0] + (row1[x1] - row1[x0]) * fx;
  return top + (bottom - top) * fy;
}

// Cubic convolution weights (Catmull-Rom) of the four taps around a fraction in [0, 1).
void cubicWeights(float f, float* w) {
  const float f2 = f * f;
  const float f3 = f2 * f;
  w[0] = -0.5f * f3 + f2 - 0.5f * f;
  w[1] = 1.5f * f3 - 2.5f * f2 + 1.0f;
  w[2] = -1.5f * f3 + 2.0f * f2 + 0.5f * f;
  w[3] = 0.5f * f3 - 0.5f * f2;
}

// Bicubic sample of all four channels of an RGBA image, clamped to its border. Overshoot at
// edges is kept: values are never clamped.
void sampleRgba(const FloatImage& image, float x, float y, float* out) {
  const auto w = int(image.width);
  const auto h = int(image.height);
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  float wx[4];
  float wy[4];
  cubicWeights(x - float(x0), wx);
  cubicWeights(y - float(y0), wy);
  int columns[4];
  for (int i = 0; i < 4; ++i) columns[i] = 4 * std::clamp(x0 - 1 + i, 0, w - 1);
  float sum[4] = {0, 0, 0, 0};
  for (int j = 0; j < 4; ++j) {
    const float* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    float line[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 4; ++c) line[c] += wx[i] * row[columns[i] + c];
    }
    for (int c = 0; c < 4; ++c) sum[c] += wy[j] * line[c];
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

// sRGB-encoded luma in [0, 255] of every pixel: the picture the flow is estimated on.
cv::Mat perceptualGrey(const FloatImage& image) {
  constexpr int steps = 4096;
  static const std::array<float, steps + 1> encodeTable = [] {
    std::array<float, steps + 1> table{};
    for (int i = 0; i <= steps; ++i) table[std::size_t(i)] = 255.0f * linearToSrgb(float(i) / float(steps));
    return table;
  }();
  cv::Mat grey(int(image.height), int(image.width), CV_32F);
  parallelFor(image.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* in = image.pixels + std::size_t(y) * image.stride;
      auto* out = grey.ptr<float>(int(y));
      for (std::int64_t x = 0; x < image.width; ++x) {
        const float* p = in + 4 * x;
        const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        const float position = clampCoordinate(luma, 1.0f) * float(steps);
        const int index = std::min(int(position), steps - 1);
        const float fraction = position - float(index);
        out[x] = encodeTable[std::size_t(index)] +
                 (encodeTable[std::size_t(index) + 1] - encodeTable[std::size_t(index)]) * fraction;
      }
    }
  });
  return grey;
}

cv::Mat flowBetween(const cv::Mat& from, const cv::Mat& to, const MotionSettings& settings) {
  auto dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  // The search starts at the coarsest level the method builds for this size (its own rule);
  // the finest level must not lie above it.
  const double longSide = std::max(from.cols, from.rows);
  const double shortSide = std::min(from.cols, from.rows);
  const int coarsest = std::min(int(std::log2(longSide / (4.0 * settings.patchSize)) + 0.5),
                                int(std::log2(shortSide / settings.patchSize)));
  int finest = 0;
  while ((std::max(from.cols, from.rows) >> finest) > settings.finestSide) ++finest;
  dis->setFinestScale(std::min(finest, std::max(coarsest, 0)));
  dis->setPatchSize(settings.patchSize);
  dis->setPatchStride(settings.patchStride);
  dis->setGradientDescentIterations(settings.gradientIterations);
  dis->setVariationalRefinementIterations(settings.refinementIterations);
  dis->setUseSpatialPropagation(true);
  dis->setUseMeanNormalization(true);
  cv::Mat flow;
  dis->calc(from, to, flow);
  return flow;
}

// Non-finite vectors of a flow become 0.
void sanitize(cv::Mat& flow) {
  parallelFor(flow.rows, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      auto* row = flow.ptr<float>(int(y));
      for (int x = 0; x < flow.cols; ++x) {
        const bool finite = std::isfinite(row[2 * x]) && std::isfinite(row[2 * x + 1]);
        row[2 * x] = finite ? row[2 * x] : 0.0f;
        row[2 * x + 1] = finite ? row[2 * x + 1] : 0.0f;
      }
    }
  });
}

// How well one frame is explained by the other under the estimated motion.
struct Agreement {
  double compensated = 0;  // sum of motion-compensated grey differences
  double unrelated = 0;    // sum of grey differences to the point-mirrored other frame
};

// Ranks every pixel of the `from` frame for splatting: motion-compensated grey difference (each
// frame's mean grey taken out, so fades do not count) plus the forward-backward round-trip
// distance, in 1/64 units.
Agreement rankPixels(const cv::Mat& flow, const cv::Mat& reverse, const cv::Mat& greyFrom,
                     const cv::Mat& greyTo, cv::Mat& rank) {
  rank.create(flow.rows, flow.cols, CV_32S);
  const auto offset = float(cv::mean(greyFrom)[0] - cv::mean(greyTo)[0]);
  // Sums per row, added up in row order afterwards, keep the totals independent of threading.
  std::vector<Agreement> rows(std::size_t(flow.rows));
  parallelFor(flow.rows, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const auto* f = flow.ptr<float>(int(y));
      const auto* g = greyFrom.ptr<float>(int(y));
      const auto* mirrored = greyTo.ptr<float>(flow.rows - 1 - int(y));
      auto* r = rank.ptr<std::int32_t>(int(y));
      Agreement& row = rows[std::size_t(y)];
      for (int x = 0; x < flow.cols; ++x) {
        const float tx = float(x) + f[2 * x];
        const float ty = float(y) + f[2 * x + 1];
        const Vec2 back = sampleField(reverse, tx, ty);
        const float roundTrip = std::sqrt(squaredLength(f[2 * x] + back.x, f[2 * x + 1] + back.y));
        const float difference = std::fabs(g[x] - offset - sampleGrey(greyTo, tx, ty));
        row.compensated += difference;
        row.unrelated += std::fabs(g[x] - offset - mirrored[flow.cols - 1 - x]);
        const float score = std::fmin(difference, 255.0f) + 4.0f * std::fmin(roundTrip, 64.0f);
        r[x] = std::int32_t(score * 64.0f);
      }
    }
  });
  Agreement total;
  for (const Agreement& row : rows) {
    total.compensated += row.compensated;
    total.unrelated += row.unrelated;
  }
  return total;
}

void copyImage(const FloatImage& from, const MutableFloatImage& to) {
  parallelFor(to.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      std::memcpy(to.pixels + std::size_t(y) * to.stride, from.pixels + std::size_t(y) * from.stride,
                  std::size_t(to.width) * 4 * sizeof(float));
    }
  });
}

void blendImages(const FloatImage& a, const FloatImage& b, float t, const MutableFloatImage& out) {
  parallelFor(out.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* rowA = a.pixels + std::size_t(y) * a.stride;
      const float* rowB = b.pixels + std::size_t(y) * b.stride;
      float* rowOut = out.pixels + std::size_t(y) * out.stride;
      for (std::int64_t i = 0; i < out.width * 4; ++i) rowOut[i] = rowA[i] * (1 - t) + rowB[i] * t;
    }
  });
}

constexpr std::uint64_t emptyKey = std::numeric_limits<std::uint64_t>::max();

// Splats the motion of every pixel of one frame to its position at the phase. Each target keeps
// the candidate with the smallest key (rank, then pixel), which makes the result independent of
// the order in which threads arrive.
void splat(const cv::Mat& flow, const cv::Mat& rank, float travel, std::uint64_t side,
           std::vector<std::uint64_t>& keys) {
  const int w = flow.cols;
  const int h = flow.rows;
  parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const auto* f = flow.ptr<float>(int(y));
      const auto* r = rank.ptr<std::int32_t>(int(y));
      for (int x = 0; x < w; ++x) {
        const float qx = float(x) + travel * f[2 * x];
        const float qy = float(y) + travel * f[2 * x + 1];
        if (!(qx > -1.0f && qx < float(w) && qy > -1.0f && qy < float(h))) continue;
        const int left = int(std::floor(qx));
        const int top = int(std::floor(qy));
        const std::uint64_t key =
            (std::uint64_t(std::uint32_t(r[x])) << 32) | (std::uint64_t(y * w + x) << 1) | side;
        for (int ty = top; ty <= top + 1; ++ty) {
          if (ty < 0 || ty >= h) continue;
          for (int tx = left; tx <= left + 1; ++tx) {
            if (tx < 0 || tx >= w) continue;
            std::atomic_ref<std::uint64_t> slot(keys[std::size_t(ty) * std::size_t(w) + std::size_t(tx)]);
            std::uint64_t current = slot.load(std::memory_order_relaxed);
            while (key < current && !slot.compare_exchange_weak(current, key, std::memory_order_relaxed)) {
            }
          }
        }
      }
    }
  });
}

struct MotionLevel {
  int width = 0;
  int height = 0;
  std::vector<Vec2> motion;
  std::vector<std::uint8_t> valid;
};

// Fills targets that no pixel reached with the mean motion of the nearest reached ones, level by
// level of a pyramid (pull), then back down (push).
void fillHoles(MotionLevel& finest) {
  std::vector<MotionLevel> levels;
  levels.push_back(std::move(finest));
  while (true) {
    const MotionLevel& below = levels.back();
    const bool complete =
        std::all_of(below.valid.begin(), below.valid.end(), [](std::uint8_t v) { return v != 0; });
    if (complete || (below.width == 1 && below.height == 1)) break;
    MotionLevel above;
    above.width = (below.width + 1) / 2;
    above.height = (below.height + 1) / 2;
    above.motion.assign(std::size_t(above.width) * std::size_t(above.height), Vec2{});
    above.valid.assign(above.motion.size(), 0);
    for (int y = 0; y < above.height; ++y) {
      for (int x = 0; x < above.width; ++x) {
        Vec2 sum;
        int count = 0;
        for (int cy = 2 * y; cy < std::min(2 * y + 2, below.height); ++cy) {
          for (int cx = 2 * x; cx < std::min(2 * x + 2, below.width); ++cx) {
            const std::size_t i = std::size_t(cy) * std::size_t(below.width) + std::size_t(cx);
            if (below.valid[i] == 0) continue;
            sum.x += below.motion[i].x;
            sum.y += below.motion[i].y;
            ++count;
          }
        }
        if (count == 0) continue;
        const std::size_t j = std::size_t(y) * std::size_t(above.width) + std::size_t(x);
        above.motion[j] = Vec2{sum.x / float(count), sum.y / float(count)};
        above.valid[j] = 1;
      }
    }
    levels.push_back(std::move(above));
  }
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    MotionLevel& level = levels[k];
    const MotionLevel& parent = levels[k + 1];
    for (int y = 0; y < level.height; ++y) {
      for (int x = 0; x < level.width; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(level.width) + std::size_t(x);
        if (level.valid[i] != 0) continue;
        const std::size_t j = std::size_t(y / 2) * std::size_t(parent.width) + std::size_t(x / 2);
        level.motion[i] = parent.valid[j] != 0 ? parent.motion[j] : Vec2{};
        level.valid[i] = 1;
      }
    }
  }
  finest = std::move(levels.front());
}

// The motion (a towards b) through every pixel of the frame at phase t.
MotionLevel intermediateMotion(const MotionEstimate& motion, float t) {
  const int w = motion.forward.cols;
  const int h = motion.forward.rows;
  std::vector<std::uint64_t> keys(std::size_t(w) * std::size_t(h), emptyKey);
  splat(motion.forward, motion.rankA, t, 0, keys);
  splat(motion.backward, motion.rankB, 1 - t, 1, keys);
  MotionLevel level{w, h, std::vector<Vec2>(keys.size()), std::vector<std::uint8_t>(keys.size(), 0)};
  bool holes = false;
  parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    bool found = false;
    for (std::int64_t y = begin; y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
        const std::uint64_t key = keys[i];
        if (key == emptyKey) {
          found = true;
          continue;
        }
        const auto pixel = std::size_t((key & 0xffffffffu) >> 1);
        const int sx = int(pixel % std::size_t(w));
        const int sy = int(pixel / std::size_t(w));
        const bool fromB = (key & 1u) != 0;
        const auto* f = (fromB ? motion.backward : motion.forward).ptr<float>(sy);
        level.motion[i] = fromB ? Vec2{-f[2 * sx], -f[2 * sx + 1]} : Vec2{f[2 * sx], f[2 * sx + 1]};
        level.valid[i] = 1;
      }
    }
    if (found) std::atomic_ref<bool>(holes).store(true, std::memory_order_relaxed);
  });
  if (holes) fillHoles(level);
  return level;
}

}  // namespace

MotionEstimate estimateMotion(const FloatImage& a, const FloatImage& b, const MotionSettings& settings) {
  MotionEstimate motion;
  motion.visibilityTolerance = settings.visibilityTolerance;
  if (std::min(a.width, a.height) < minimumFlowSide) return motion;

  std::int64_t shrink = 1;
  while (std::max(a.width, a.height) > settings.maxFlowSide * shrink &&
         std::min(a.width, a.height) >= 2 * minimumFlowSide * shrink) {
    shrink *= 2;
  }
  cv::Mat greyA = perceptualGrey(a);
  cv::Mat greyB = perceptualGrey(b);
  if (shrink > 1) {
    const cv::Size size(int((a.width + shrink / 2) / shrink), int((a.height + shrink / 2) / shrink));
    cv::Mat shrunkA;
    cv::Mat shrunkB;
    cv::resize(greyA, shrunkA, size, 0, 0, cv::INTER_AREA);
    cv::resize(greyB, shrunkB, size, 0, 0, cv::INTER_AREA);
    greyA = shrunkA;
    greyB = shrunkB;
  }
  cv::Mat bytesA;
  cv::Mat bytesB;
  greyA.convertTo(bytesA, CV_8U);
  greyB.convertTo(bytesB, CV_8U);
  // The two directions are independent: the backward one runs beside the forward one. Each
  // result depends only on its inputs, not on how the work is spread over threads.
  // Should the flow method still refuse a shape, the pair is blended rather than failed.
  std::exception_ptr backwardFailure;
  std::thread backward([&] {
    try {
      motion.backward = flowBetween(bytesB, bytesA, settings);
    } catch (...) {
      backwardFailure = std::current_exception();
    }
  });
  bool refused = false;
  try {
    motion.forward = flowBetween(bytesA, bytesB, settings);
  } catch (const cv::Exception&) {
    refused = true;
  } catch (...) {
    backward.join();
    throw;
  }
  backward.join();
  if (backwardFailure) {
    try {
      std::rethrow_exception(backwardFailure);
    } catch (const cv::Exception&) {
      refused = true;
    }
  }
  if (refused) return motion;
  sanitize(motion.forward);
  sanitize(motion.backward);
  const Agreement ab = rankPixels(motion.forward, motion.backward, greyA, greyB, motion.rankA);
  const Agreement ba = rankPixels(motion.backward, motion.forward, greyB, greyA, motion.rankB);
  const double pixels = 2.0 * double(greyA.cols) * double(greyA.rows);
  const double compensated = (ab.compensated + ba.compensated) / pixels;
  const double unrelated = (ab.unrelated + ba.unrelated) / pixels;
  const bool cut = compensated > cutMinimumDifference && compensated > cutShareOfUnrelated * unrelated;
  motion.kind = cut ? PairKind::cut : PairKind::motion;
  return motion;
}

void synthesizeFrame(const MotionEstimate& motion, const FloatImage& a, const FloatImage& b, float phase,
                     const MutableFloatImage& out) {
  const float t = std::isnan(phase) ? 0.0f : std::clamp(phase, 0.0f, 1.0f);
  if (t <= 0.0f) return copyImage(a, out);
  if (t >= 1.0f) return copyImage(b, out);
  if (motion.kind == PairKind::blend) return blendImages(a, b, t, out);
  if (motion.kind == PairKind::cut) return copyImage(t < 0.5f ? a : b, out);

  const MotionLevel through = intermediateMotion(motion, t);
  const cv::Mat field(through.height, through.width, CV_32FC2, const_cast<Vec2*>(through.motion.data()));
  // Full-resolution pixels per motion pixel, and the way back.
  const float scaleX = float(out.width) / float(field.cols);
  const float scaleY = float(out.height) / float(field.rows);
  const float inverseX = 1.0f / scaleX;
  const float inverseY = 1.0f / scaleY;
  const bool sameSize = field.cols == out.width && field.rows == out.height;
  const auto motionAt = [&](const cv::Mat& flow, float x, float y) {
    const Vec2 v = sampleField(flow, (x + 0.5f) * inverseX - 0.5f, (y + 0.5f) * inverseY - 0.5f);
    return Vec2{v.x * scaleX, v.y * scaleY};
  };
  // The tolerance holds in motion pixels: flows estimated on shrunk frames are coarser.
  const float tolerance = motion.visibilityTolerance * 0.5f * (scaleX + scaleY);
  const float inverseTolerance2 = 1.0f / (tolerance * tolerance);
  parallelFor(out.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      float* row = out.pixels + std::size_t(y) * out.stride;
      for (std::int64_t x = 0; x < out.width; ++x) {
        const Vec2 v = sameSize ? through.motion[std::size_t(y) * std::size_t(field.cols) + std::size_t(x)]
                                : motionAt(field, float(x), float(y));
        const float x0 = float(x) - t * v.x;
        const float y0 = float(y) - t * v.y;
        const float x1 = float(x) + (1 - t) * v.x;
        const float y1 = float(y) + (1 - t) * v.y;
        // A frame sees this point when its own flow there carries the same motion.
        const Vec2 seenA = motionAt(motion.forward, x0, y0);
        const Vec2 seenB = motionAt(motion.backward, x1, y1);
        const float missA = squaredLength(seenA.x - v.x, seenA.y - v.y) * inverseTolerance2;
        const float missB = squaredLength(seenB.x + v.x, seenB.y + v.y) * inverseTolerance2;
        float weightA = (1 - t) / (1 + missA);
        float weightB = t / (1 + missB);
        const float total = weightA + weightB;
        if (total > 0.0f) {
          weightA /= total;
          weightB /= total;
        } else {
          weightA = 1 - t;
          weightB = t;
        }
        float colourA[4];
        float colourB[4];
        sampleRgba(a, x0, y0, colourA);
        sampleRgba(b, x1, y1, colourB);
        for (int c = 0; c < 4; ++c) row[4 * x + c] = weightA * colourA[c] + weightB * colourB[c];
      }
    }
  });
}

}  // namespace vantera
