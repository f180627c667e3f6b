// The motion of a pair: both flows, the splat ranks of every motion pixel, and whether the pair is
// a scene cut.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "engine/border_motion.h"
#include "engine/fine_motion.h"
#include "engine/flow.h"
#include "engine/shared.h"

namespace vantera {
namespace {

// A scene cut: after motion compensation the frames still differ by more than this share of
// what two unrelated pictures of their kind differ by (the other frame point-mirrored), and by
// more than cutMinimumDifference 8-bit grey levels on average. Real motion stays near 0.1 of it,
// unrelated shots above 0.5.
constexpr double cutShareOfUnrelated = 0.35;
constexpr double cutMinimumDifference = 2.0;
// ... and their colour histograms differ by more than this (sum of absolute differences of the
// shares, 0 to 2).
constexpr double cutColourChange = 0.15;

// Non-finite vectors of a flow become 0.
void sanitize(const WorkPool& pool, MotionField& flow) {
  pool.parallelFor(flow.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      float* row = flow.row(y);
      for (std::int64_t x = 0; x < flow.width; ++x) {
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

double meanOf(const Plane<float>& values) {
  double sum = 0;
  for (float v : values.elements) sum += v;
  return values.elements.empty() ? 0.0 : sum / double(values.elements.size());
}

// Ranks pixels x to x + 3 of row y as the loop of rankPixels does, by the same operations four at
// a time; the sums take the pixels in order.
void rankFour(const MotionField& flow, const MotionField& reverse, const PreparedFrame& from,
              const PreparedFrame& to, float offset, int x, int y, std::int32_t* rank, Agreement& row) {
  const auto w = int(flow.width);
  const auto h = int(flow.height);
  const float* f = flow.row(y) + 2 * std::size_t(x);
  const __m128 first = _mm_loadu_ps(f);
  const __m128 second = _mm_loadu_ps(f + 4);
  const __m128 moveX = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 moveY = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
  const __m128 tx = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(x, x + 1, x + 2, x + 3)), moveX);
  const __m128 ty = _mm_add_ps(_mm_set1_ps(float(y)), moveY);
  // The taps of sampleField and sampleGrey, which read fields of one size.
  const __m128 cx = _mm_max_ps(_mm_min_ps(tx, _mm_set1_ps(float(w - 1))), _mm_setzero_ps());
  const __m128 cy = _mm_max_ps(_mm_min_ps(ty, _mm_set1_ps(float(h - 1))), _mm_setzero_ps());
  const __m128i x0 = _mm_cvttps_epi32(cx);
  const __m128i y0 = _mm_cvttps_epi32(cy);
  const __m128 fx = _mm_sub_ps(cx, _mm_cvtepi32_ps(x0));
  const __m128 fy = _mm_sub_ps(cy, _mm_cvtepi32_ps(y0));
  // One further unless at the last column or row (a true comparison is -1).
  const __m128i x1 = _mm_sub_epi32(x0, _mm_cmplt_epi32(x0, _mm_set1_epi32(w - 1)));
  const __m128i y1 = _mm_sub_epi32(y0, _mm_cmplt_epi32(y0, _mm_set1_epi32(h - 1)));
  alignas(16) std::int32_t left[4];
  alignas(16) std::int32_t right[4];
  alignas(16) std::int32_t top[4];
  alignas(16) std::int32_t bottom[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(right), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(top), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(bottom), y1);
  // The reverse field and the grey picture are packed planes of one size: one pixel number
  // serves both gathers.
  const auto at = [&](const std::int32_t* rows, const std::int32_t* columns, int k) {
    return std::size_t(rows[k]) * std::size_t(w) + std::size_t(columns[k]);
  };
  // Both components of one tap of the reverse field for the four pixels.
  const auto vectors = [&](const std::int32_t* rows, const std::int32_t* columns, __m128& across,
                           __m128& down) {
    const auto pair = [&](int k) {
      return _mm_loadl_pi(_mm_setzero_ps(),
                          reinterpret_cast<const __m64*>(&reverse.elements[2 * at(rows, columns, k)]));
    };
    const __m128 low = _mm_unpacklo_ps(pair(0), pair(1));
    const __m128 high = _mm_unpacklo_ps(pair(2), pair(3));
    across = _mm_movelh_ps(low, high);
    down = _mm_movehl_ps(high, low);
  };
  const auto grey = [&](const std::int32_t* rows, const std::int32_t* columns) {
    const float* g = to.grey.elements.data();
    return _mm_setr_ps(g[at(rows, columns, 0)], g[at(rows, columns, 1)], g[at(rows, columns, 2)],
                       g[at(rows, columns, 3)]);
  };
  const auto lerp = [](__m128 a, __m128 b, __m128 share) {
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), share));
  };
  __m128 topLeftX;
  __m128 topLeftY;
  __m128 topRightX;
  __m128 topRightY;
  __m128 bottomLeftX;
  __m128 bottomLeftY;
  __m128 bottomRightX;
  __m128 bottomRightY;
  vectors(top, left, topLeftX, topLeftY);
  vectors(top, right, topRightX, topRightY);
  vectors(bottom, left, bottomLeftX, bottomLeftY);
  vectors(bottom, right, bottomRightX, bottomRightY);
  const __m128 backX = lerp(lerp(topLeftX, topRightX, fx), lerp(bottomLeftX, bottomRightX, fx), fy);
  const __m128 backY = lerp(lerp(topLeftY, topRightY, fx), lerp(bottomLeftY, bottomRightY, fx), fy);
  const __m128 tripX = _mm_add_ps(moveX, backX);
  const __m128 tripY = _mm_add_ps(moveY, backY);
  const __m128 roundTrip = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(tripX, tripX), _mm_mul_ps(tripY, tripY)));
  const __m128 sampled = lerp(lerp(grey(top, left), grey(top, right), fx),
                              lerp(grey(bottom, left), grey(bottom, right), fx), fy);
  const __m128 own = _mm_sub_ps(_mm_loadu_ps(from.grey.row(y) + x), _mm_set1_ps(offset));
  const float* mirroredRow = to.grey.row(h - 1 - y);
  const __m128 mirroredFour = _mm_loadu_ps(mirroredRow + (w - 4 - x));
  const __m128 mirrored = _mm_shuffle_ps(mirroredFour, mirroredFour, _MM_SHUFFLE(0, 1, 2, 3));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 difference = _mm_and_ps(_mm_sub_ps(own, sampled), magnitude);
  const __m128 unrelated = _mm_and_ps(_mm_sub_ps(own, mirrored), magnitude);
  alignas(16) float differences[4];
  alignas(16) float unrelatedDifferences[4];
  _mm_store_ps(differences, difference);
  _mm_store_ps(unrelatedDifferences, unrelated);
  for (int k = 0; k < 4; ++k) {
    row.compensated += differences[k];
    row.unrelated += unrelatedDifferences[k];
  }
  const __m128 score = _mm_add_ps(_mm_min_ps(difference, _mm_set1_ps(255.0f)),
                                  _mm_mul_ps(_mm_set1_ps(4.0f), _mm_min_ps(roundTrip, _mm_set1_ps(64.0f))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rank), _mm_cvttps_epi32(_mm_mul_ps(score, _mm_set1_ps(64.0f))));
}

// Ranks every pixel of the `from` frame for splatting: motion-compensated grey difference (less
// `offset`, the difference of the frames' mean greys, so fades do not count) plus the forward-backward
// round-trip distance, in 1/64 units.
Agreement rankPixels(const WorkPool& pool, const MotionField& flow, const MotionField& reverse,
                     const PreparedFrame& from, const PreparedFrame& to, float offset,
                     Plane<std::int32_t>& rank) {
  const auto w = int(flow.width);
  const auto h = int(flow.height);
  // Every value is written below.
  reshape(rank, w, h, std::size_t(w));
  // Sums per row, added up in row order afterwards, keep the totals independent of threading.
  std::vector<Agreement> rows(static_cast<std::size_t>(h));
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.row(y);
      const float* g = from.grey.row(y);
      const float* mirrored = to.grey.row(h - 1 - y);
      std::int32_t* r = rank.row(y);
      Agreement& row = rows[std::size_t(y)];
      int x = 0;
      for (; x + 4 <= w; x += 4) rankFour(flow, reverse, from, to, offset, x, int(y), r + x, row);
      for (; x < w; ++x) {
        const float tx = float(x) + f[2 * x];
        const float ty = float(y) + f[2 * x + 1];
        const Vec2 back = sampleField(reverse, tx, ty);
        const float roundTrip = std::sqrt(squaredLength(f[2 * x] + back.x, f[2 * x + 1] + back.y));
        const float difference = std::fabs(g[x] - offset - sampleGrey(to.grey, tx, ty));
        row.compensated += difference;
        row.unrelated += std::fabs(g[x] - offset - mirrored[w - 1 - x]);
        // std::fmin by a comparison (NaN gives the bound too), which compiles to one instruction.
        const float score =
            (difference < 255.0f ? difference : 255.0f) + 4.0f * (roundTrip < 64.0f ? roundTrip : 64.0f);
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

// Where the motions of two pixels meet at a target and both fit about as well, the one moving
// unlike most of the picture is more likely the object in front (a ball over the ground, a
// player the camera follows over a panning background): the ranks of pixels moving with the
// picture's dominant motion are raised by up to dominantPenalty grey levels, the less they differ
// from it the more [motion pixels, from dominantReach on not at all].
constexpr float dominantPenalty = 4.0f;
constexpr float dominantReach = 4.0f;

// The rim of an object mixes it with what lies behind, which differs between the frames, so its
// pixels fit worse than the object's inside and would lose to the ground at the targets they
// share, thinning the object (a small ball by half). A pixel moving unlike the dominant motion by
// at least rimSpreadApart pixels therefore ranks no worse than a neighbour moving within
// rimSpreadSame pixels of it plus rimSpreadCost grey levels, over rimSpreadPasses pixels. Ground
// moving with the picture keeps its own rank: where it is being covered it fits poorly for good
// reason.
constexpr float rimSpreadApart = 8.0f;
constexpr float rimSpreadSame = 1.0f;
constexpr float rimSpreadCost = 0.5f;
constexpr int rimSpreadPasses = 3;

void spreadRanksAlongRims(const WorkPool& pool, const MotionField& flow, Vec2 dominant,
                          Plane<std::int32_t>& rank) {
  const auto w = int(flow.width);
  const auto h = int(flow.height);
  const auto cost = std::int32_t(64.0f * rimSpreadCost);
  // Every value is written below.
  Plane<std::int32_t> spread;
  reshape(spread, rank.width, rank.height, rank.stride);
  for (int pass = 0; pass < rimSpreadPasses; ++pass) {
    pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (auto y = int(begin); y < int(end); ++y) {
        const int firstRow = std::max(y - 1, 0);
        const int lastRow = std::min(y + 1, h - 1);
        const float* f = flow.row(y);
        const std::int32_t* r = rank.row(y);
        std::int32_t* out = spread.row(y);
        for (int x = 0; x < w; ++x) {
          const float vx = f[2 * x];
          const float vy = f[2 * x + 1];
          std::int32_t best = r[x];
          if (squaredLength(vx - dominant.x, vy - dominant.y) >= rimSpreadApart * rimSpreadApart) {
            for (int qy = firstRow; qy <= lastRow; ++qy) {
              const float* neighbours = flow.row(qy);
              const std::int32_t* ranks = rank.row(qy);
              for (int qx = std::max(x - 1, 0); qx <= std::min(x + 1, w - 1); ++qx) {
                const float apart = squaredLength(neighbours[2 * qx] - vx, neighbours[2 * qx + 1] - vy);
                if (apart <= rimSpreadSame * rimSpreadSame) best = std::min(best, ranks[qx] + cost);
              }
            }
          }
          out[x] = best;
        }
      }
    });
    std::swap(rank, spread);
  }
}

void preferUnlikeTheDominantMotion(const WorkPool& pool, const MotionField& flow, Vec2 dominant,
                                   Plane<std::int32_t>& rank) {
  const float perPixel = 64.0f * dominantPenalty / dominantReach;
  pool.parallelFor(flow.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.row(y);
      std::int32_t* r = rank.row(y);
      for (std::int64_t x = 0; x < flow.width; ++x) {
        const float apart = std::sqrt(squaredLength(f[2 * x] - dominant.x, f[2 * x + 1] - dominant.y));
        r[x] += std::int32_t(perPixel * (dominantReach - std::min(apart, dominantReach)));
      }
    }
  });
}

}  // namespace

Vec2 dominantMotion(const MotionField& flow) {
  std::vector<float> xs;
  std::vector<float> ys;
  for (std::int64_t y = 0; y < flow.height; y += 4) {
    const float* row = flow.row(y);
    for (std::int64_t x = 0; x < flow.width; x += 4) {
      xs.push_back(row[2 * x]);
      ys.push_back(row[2 * x + 1]);
    }
  }
  const auto median = [](std::vector<float>& values) {
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  };
  return {median(xs), median(ys)};
}

MotionEstimate estimateMotion(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                              const MotionSettings& settings) {
  MotionEstimate motion;
  if (a.grey.elements.empty() || b.grey.elements.empty()) return motion;
  // Pictures too small for the patch search are blended.
  patchFlows(pool, a.pyramid, b.pyramid,
             FlowSearch{.patchStride = settings.patchStride, .iterations = settings.gradientIterations},
             motion.forward, motion.backward);
  if (motion.forward.elements.empty()) return MotionEstimate{};
  findSmallObjectMotion(pool, a, b, motion.forward, motion.backward);
  extendMotionPastBorders(pool, motion.forward, motion.backward);
  return motionFromFlows(pool, a, b, std::move(motion.forward), std::move(motion.backward));
}

MotionEstimate motionFromFlows(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                               MotionField forward, MotionField backward) {
  MotionEstimate motion;
  const std::int64_t w = a.grey.width;
  const std::int64_t h = a.grey.height;
  motion.forward = std::move(forward);
  motion.backward = std::move(backward);
  // The two directions go through their stages side by side: each stage alone leaves cores idle.
  // The means, one long sum each, are taken beside the first.
  double meanA = 0;
  double meanB = 0;
  pool.both(
      [&] { pool.both([&] { sanitize(pool, motion.forward); }, [&] { sanitize(pool, motion.backward); }); },
      [&] { pool.both([&] { meanA = meanOf(a.grey); }, [&] { meanB = meanOf(b.grey); }); });
  const auto rankDirection = [&](const MotionField& flow, const MotionField& reverse,
                                 const PreparedFrame& from, const PreparedFrame& to, float offset,
                                 Plane<std::int32_t>& rank) {
    Agreement agreement;
    Vec2 dominant;
    pool.both([&] { agreement = rankPixels(pool, flow, reverse, from, to, offset, rank); },
              [&] { dominant = dominantMotion(flow); });
    spreadRanksAlongRims(pool, flow, dominant, rank);
    preferUnlikeTheDominantMotion(pool, flow, dominant, rank);
    return agreement;
  };
  Agreement ab;
  Agreement ba;
  pool.both(
      [&] { ab = rankDirection(motion.forward, motion.backward, a, b, float(meanA - meanB), motion.rankA); },
      [&] { ba = rankDirection(motion.backward, motion.forward, b, a, float(meanB - meanA), motion.rankB); });
  const double pixels = 2.0 * double(w) * double(h);
  const double compensated = (ab.compensated + ba.compensated) / pixels;
  const double unrelated = (ab.unrelated + ba.unrelated) / pixels;
  // Moving light and low contrast can defeat the motion estimate; a new shot also brings new
  // colours.
  double colourChange = 0;
  for (std::size_t k = 0; k < a.colours.size(); ++k) colourChange += std::fabs(a.colours[k] - b.colours[k]);
  const bool cut = compensated > cutMinimumDifference && compensated > cutShareOfUnrelated * unrelated &&
                   colourChange > cutColourChange;
  motion.kind = cut ? PairKind::cut : PairKind::motion;
  return motion;
}

MotionEstimate estimateMotion(const WorkPool& pool, const FloatImage& a, const FloatImage& b,
                              const MotionSettings& settings) {
  return estimateMotion(pool, prepareFrame(pool, a, settings), prepareFrame(pool, b, settings), settings);
}

}  // namespace vantera
