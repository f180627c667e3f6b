// The motion through every pixel of the frame at one phase: both flows splatted to the phase,
// holes filled from their neighbourhood, and where motion edges lie.
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "base/unset_vector.h"
#include "engine/shared.h"
#include "engine/window_ranges.h"

namespace vantera {
namespace {

constexpr std::uint64_t emptyKey = std::numeric_limits<std::uint64_t>::max();

// Pixels ranked worse than this [grey levels, as rankPixels counts] are not splatted: their motion
// explains neither frame (it leads onto something else, as where an object moved over the point,
// or it fits nowhere), and the targets only they would reach take the motion around them instead.
constexpr std::int32_t worstSplatRank = 40 * 64;

// Rows [begin, end) of splat, writing only the targets in rows [firstTarget, endTarget);
// `shared`: other threads write the same keys at the same time.
template <bool shared>
void splatRows(const MotionField& flow, const Plane<std::int32_t>& rank, float travel, std::uint64_t side,
               const PlaneView<std::uint64_t>& keys, std::int64_t begin, std::int64_t end, int firstTarget,
               int endTarget) {
  const auto w = int(flow.width);
  const auto h = int(flow.height);
  const auto keep = [](std::uint64_t& target, std::uint64_t key) {
    if constexpr (shared) {
      std::atomic_ref<std::uint64_t> slot(target);
      std::uint64_t current = slot.load(std::memory_order_relaxed);
      while (key < current && !slot.compare_exchange_weak(current, key, std::memory_order_relaxed)) {
      }
    } else {
      target = std::min(target, key);
    }
  };
  for (std::int64_t y = begin; y < end; ++y) {
    const float* f = flow.row(y);
    const std::int32_t* r = rank.row(y);
    for (int x = 0; x < w; ++x) {
      const float qx = float(x) + travel * f[2 * x];
      const float qy = float(y) + travel * f[2 * x + 1];
      if (!(qx > -1.0f && qx < float(w) && qy > -1.0f && qy < float(h))) continue;
      // Rounded down: truncation, one less where that went up (between -1 and 0).
      const int left = int(qx) - (float(int(qx)) > qx ? 1 : 0);
      const int top = int(qy) - (float(int(qy)) > qy ? 1 : 0);
      if (top + 1 < firstTarget || top >= endTarget || r[x] > worstSplatRank) continue;
      // The pixel's number counts the packed pixels of the field, row by row.
      const std::uint64_t key =
          (std::uint64_t(std::uint32_t(r[x])) << 32) | (std::uint64_t(y * w + x) << 1) | side;
      if (left >= 0 && left + 1 < w && top >= firstTarget && top + 1 < endTarget) {
        const PlaneView<std::uint64_t> reached = keys.rows(top, 2);
        std::uint64_t* upper = reached.row(0) + left;
        std::uint64_t* lower = reached.row(1) + left;
        keep(upper[0], key);
        keep(upper[1], key);
        keep(lower[0], key);
        keep(lower[1], key);
        continue;
      }
      for (int ty = std::max(top, firstTarget); ty <= std::min(top + 1, endTarget - 1); ++ty) {
        std::uint64_t* row = keys.row(ty);
        for (int tx = left; tx <= left + 1; ++tx) {
          if (tx >= 0 && tx < w) keep(row[tx], key);
        }
      }
    }
  }
}

// Target rows a band of splat covers, each band made by one piece.
constexpr int splatBandRows = 8;

// Splats the motion of every pixel of one frame to its position at the phase. Each target keeps
// the candidate with the smallest key (rank, then pixel), which makes the result independent of
// the order in which candidates arrive. Across cores each band of target rows is made by one
// piece, from the source rows whose motion reaches it, in plain memory: an atomic exchange costs
// more than the rest of a pixel's work. Where motion spreads rows so far that the bands would
// each read much of the frame, the rows are split instead and the targets exchanged atomically.
void splat(const WorkPool& pool, const MotionField& flow, const Plane<std::int32_t>& rank, float travel,
           std::uint64_t side, const PlaneView<std::uint64_t>& keys) {
  const auto w = int(flow.width);
  const auto h = int(flow.height);
  if (pool.threads() == 1) return splatRows<false>(flow, rank, travel, side, keys, 0, h, 0, h);
  // The first and last band each source row's targets fall in; none in view: first above last.
  std::vector<std::array<int, 2>> reach(static_cast<std::size_t>(h));
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.row(y);
      float low = float(h);
      float high = -1.0f;
      for (int x = 0; x < w; ++x) {
        const float qy = float(y) + travel * f[2 * x + 1];
        if (!(qy > -1.0f && qy < float(h))) continue;
        low = std::min(low, qy);
        high = std::max(high, qy);
      }
      reach[std::size_t(y)] = low > high
                                  ? std::array<int, 2>{1, 0}
                                  : std::array<int, 2>{std::max(0, int(std::floor(low))) / splatBandRows,
                                                       std::min(h - 1, int(high) + 1) / splatBandRows};
    }
  });
  std::int64_t visits = 0;
  for (const auto& [first, last] : reach) visits += std::max(0, last - first + 1);
  if (visits > 2 * std::int64_t(h)) {
    pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      splatRows<true>(flow, rank, travel, side, keys, begin, end, 0, h);
    });
    return;
  }
  const int bands = (h + splatBandRows - 1) / splatBandRows;
  pool.parallelFor(bands, 1, [&](std::int64_t begin, std::int64_t end) {
    for (auto band = int(begin); band < int(end); ++band) {
      for (int y = 0; y < h; ++y) {
        const auto [first, last] = reach[std::size_t(y)];
        if (band < first || band > last) continue;
        splatRows<false>(flow, rank, travel, side, keys, y, y + 1, band * splatBandRows,
                         std::min(h, (band + 1) * splatBandRows));
      }
    }
  });
}

// One level of the pyramid that fills holes: its motion, two floats (x, y) a pixel, and whether
// each pixel holds one.
struct MotionLevel {
  PlaneView<float> motion;
  PlaneView<std::uint8_t> valid;
};

// Fills targets that no pixel reached with the mean motion of the nearest reached ones, level by
// level of a pyramid (pull), then back down (push). Each level's pixels depend only on the level
// before, so its rows are made in parallel.
void fillHoles(const WorkPool& pool, const MotionLevel& finest) {
  std::vector<MotionLevel> levels{finest};
  // The coarser levels' memory; moving a plane keeps its elements where they are.
  std::vector<MotionField> motions;
  std::vector<Plane<std::uint8_t>> valids;
  while (true) {
    const MotionLevel below = levels.back();
    const auto belowWidth = int(below.valid.width);
    const auto belowHeight = int(below.valid.height);
    bool complete = true;
    for (int y = 0; y < belowHeight && complete; ++y) {
      const std::uint8_t* row = below.valid.row(y);
      complete = std::all_of(row, row + belowWidth, [](std::uint8_t v) { return v != 0; });
    }
    if (complete || (belowWidth == 1 && belowHeight == 1)) break;
    const int width = (belowWidth + 1) / 2;
    const int height = (belowHeight + 1) / 2;
    const auto pixels = std::size_t(width) * std::size_t(height);
    motions.push_back(
        MotionField{width, height, 2 * std::size_t(width), std::vector<float>(2 * pixels, 0.0f)});
    valids.push_back(
        Plane<std::uint8_t>{width, height, std::size_t(width), std::vector<std::uint8_t>(pixels, 0)});
    const MotionLevel above{motions.back().view(), valids.back().view()};
    pool.parallelFor(height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (auto y = int(begin); y < int(end); ++y) {
        // The one or two rows below that this row covers.
        const int rows = std::min(2 * y + 2, belowHeight) - 2 * y;
        const std::array<const float*, 2> belowMotion{below.motion.row(2 * y),
                                                      below.motion.row(2 * y + rows - 1)};
        const std::array<const std::uint8_t*, 2> belowValid{below.valid.row(2 * y),
                                                            below.valid.row(2 * y + rows - 1)};
        float* motion = above.motion.row(y);
        std::uint8_t* valid = above.valid.row(y);
        for (int x = 0; x < width; ++x) {
          Vec2 sum;
          int count = 0;
          for (std::size_t k = 0; k < std::size_t(rows); ++k) {
            for (int cx = 2 * x; cx < std::min(2 * x + 2, belowWidth); ++cx) {
              if (belowValid[k][cx] == 0) continue;
              sum.x += belowMotion[k][2 * cx];
              sum.y += belowMotion[k][2 * cx + 1];
              ++count;
            }
          }
          if (count == 0) continue;
          motion[2 * x] = sum.x / float(count);
          motion[2 * x + 1] = sum.y / float(count);
          valid[x] = 1;
        }
      }
    });
    levels.push_back(above);
  }
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    const MotionLevel& level = levels[k];
    const MotionLevel& parent = levels[k + 1];
    pool.parallelFor(level.valid.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (auto y = int(begin); y < int(end); ++y) {
        float* motion = level.motion.row(y);
        std::uint8_t* valid = level.valid.row(y);
        const float* parentMotion = parent.motion.row(y / 2);
        const std::uint8_t* parentValid = parent.valid.row(y / 2);
        for (int x = 0; x < int(level.valid.width); ++x) {
          if (valid[x] != 0) continue;
          const bool held = parentValid[x / 2] != 0;
          motion[2 * x] = held ? parentMotion[2 * (x / 2)] : 0.0f;
          motion[2 * x + 1] = held ? parentMotion[2 * (x / 2) + 1] : 0.0f;
          valid[x] = 1;
        }
      }
    });
  }
}

// The motion (a towards b) through every pixel of the frame at phase t.
void intermediateMotion(const WorkPool& pool, const MotionEstimate& motion, float t, MotionField& through) {
  const auto w = int(motion.forward.width);
  const auto h = int(motion.forward.height);
  const std::size_t n = std::size_t(w) * std::size_t(h);
  // Emptied across the cores, not by one thread first.
  UnsetVector<std::uint64_t> keys(n);
  const PlaneView<std::uint64_t> targets = packedPlane(keys.data(), w, h);
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    std::fill(targets.row(begin), targets.row(end), emptyKey);
  });
  splat(pool, motion.forward, motion.rankA, t, 0, targets);
  splat(pool, motion.backward, motion.rankB, 1 - t, 1, targets);
  // Every value is written below.
  reshape(through, w, h, 2 * std::size_t(w));
  bool holes = false;
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    bool found = false;
    for (std::int64_t y = begin; y < end; ++y) {
      const std::uint64_t* keyRow = targets.row(y);
      float* out = through.row(y);
      for (int x = 0; x < w; ++x) {
        const std::uint64_t key = keyRow[x];
        float* v = out + 2 * x;
        if (key == emptyKey) {
          v[0] = 0.0f;
          v[1] = 0.0f;
          found = true;
          continue;
        }
        // The key's pixel number counts the packed pixels of the field it came from.
        const auto pixel = std::size_t((key & 0xffffffffu) >> 1);
        const bool fromB = (key & 1u) != 0;
        const float* f = (fromB ? motion.backward : motion.forward).elements.data() + 2 * pixel;
        v[0] = fromB ? -f[0] : f[0];
        v[1] = fromB ? -f[1] : f[1];
      }
    }
    if (found) std::atomic_ref<bool>(holes).store(true, std::memory_order_relaxed);
  });
  if (!holes) return;
  std::vector<std::uint8_t> reached(n);
  const PlaneView<std::uint8_t> reachedRows = packedPlane(reached.data(), w, h);
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const std::uint64_t* keyRow = targets.row(y);
      std::uint8_t* row = reachedRows.row(y);
      for (int x = 0; x < w; ++x) row[x] = keyRow[x] != emptyKey ? 1 : 0;
    }
  });
  fillHoles(pool, MotionLevel{through.view(), reachedRows});
}

// Output rows of motion-edge marks one stripe works out at a time: with the rows its windows
// reach above and below, a few hundred kilobytes at most.
constexpr std::int64_t edgeChunkRows = 32;

// Pixel pairs (x, y, x, y) whose windowed ranges in `lows` and `highs` span more than
// hypothesisSpread full-resolution pixels, marked `mark` in `row`; `w` pixels.
void markSpans(const float* lows, const float* highs, int w, __m128 scales, float scaleX, float scaleY,
               std::uint8_t mark, std::uint8_t* row) {
  const float limit = hypothesisSpread * hypothesisSpread;
  int x = 0;
  for (; x + 2 <= w; x += 2) {
    const std::size_t at = 2 * std::size_t(x);
    const __m128 spans = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(highs + at), _mm_loadu_ps(lows + at)), scales);
    const __m128 squares = _mm_mul_ps(spans, spans);
    const __m128 lengths = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
    const int beyond = _mm_movemask_ps(_mm_cmpgt_ps(lengths, _mm_set1_ps(limit)));
    row[x] = (beyond & 1) != 0 ? mark : 0;
    row[x + 1] = (beyond & 4) != 0 ? mark : 0;
  }
  for (; x < w; ++x) {
    const std::size_t at = 2 * std::size_t(x);
    const float spanX = (highs[at] - lows[at]) * scaleX;
    const float spanY = (highs[at + 1] - lows[at + 1]) * scaleY;
    row[x] = spanX * spanX + spanY * spanY > limit ? mark : 0;
  }
}

// Motion pixels near a motion edge: where the motion within `nearRadius` pixels (marked nearEdge
// in `edges`) and within `wideRadius` pixels (marked in `wideEdges`) varies by more than
// hypothesisSpread full-resolution pixels. Away from them every hypothesis agrees with the pixel's
// own motion, and one is enough. Both from one pass: the ranges along each row for both windows,
// then along the columns of a chunk of rows.
void motionEdges(const WorkPool& pool, const MotionField& field, int nearRadius, int wideRadius, float scaleX,
                 float scaleY, Plane<std::uint8_t>& edges, Plane<std::uint8_t>& wideEdges) {
  const auto w = int(field.width);
  const auto h = int(field.height);
  // Every value is written below.
  edges =
      Plane<std::uint8_t>{w, h, std::size_t(w), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
  wideEdges =
      Plane<std::uint8_t>{w, h, std::size_t(w), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
  const __m128 scales = _mm_setr_ps(scaleX, scaleY, scaleX, scaleY);
  const auto reach = std::size_t(std::max({nearRadius, wideRadius, 0}));
  const std::size_t pairs = 2 * std::size_t(w);
  // Each piece also ranges over the rows its windows reach above and below: one long piece a
  // thread.
  const std::int64_t grain = std::max<std::int64_t>(rowGrain, (h + pool.threads() - 1) / pool.threads());
  pool.parallelFor(h, grain, [&](std::int64_t begin, std::int64_t end) {
    const std::size_t chunk = std::size_t(std::min(end - begin, edgeChunkRows)) + 2 * reach;
    // The working memory of one row; then the row ranges of a chunk of rows and those its windows
    // reach, for each window.
    std::vector<float> rowLows;
    std::vector<float> rowHighs;
    std::vector<float> nearLows(chunk * pairs);
    std::vector<float> nearHighs(chunk * pairs);
    std::vector<float> wideLows(chunk * pairs);
    std::vector<float> wideHighs(chunk * pairs);
    for (std::int64_t first = begin; first < end; first += edgeChunkRows) {
      const std::int64_t last = std::min(end, first + edgeChunkRows);
      const std::size_t rows = std::size_t(last - first) + 2 * reach;
      for (std::size_t k = 0; k < rows; ++k) {
        const float* f =
            field.row(std::clamp<std::int64_t>(first - std::int64_t(reach) + std::int64_t(k), 0, h - 1));
        const std::array<WindowOutput, 2> windows{
            WindowOutput{std::size_t(nearRadius), &nearLows[k * pairs], &nearHighs[k * pairs]},
            WindowOutput{std::size_t(wideRadius), &wideLows[k * pairs], &wideHighs[k * pairs]}};
        clampedWindowRanges(f, std::size_t(w), 2, windows, rowLows, rowHighs);
      }
      // Down the columns, each into the front of its own rows.
      const std::array<WindowOutput, 1> nearDown{
          WindowOutput{std::size_t(nearRadius), nearLows.data(), nearHighs.data()}};
      windowRanges(nearLows.data(), nearHighs.data(), rows, pairs, reach, nearDown);
      const std::array<WindowOutput, 1> wideDown{
          WindowOutput{std::size_t(wideRadius), wideLows.data(), wideHighs.data()}};
      windowRanges(wideLows.data(), wideHighs.data(), rows, pairs, reach, wideDown);
      for (std::int64_t y = first; y < last; ++y) {
        const std::size_t at = std::size_t(y - first) * pairs;
        markSpans(&nearLows[at], &nearHighs[at], w, scales, scaleX, scaleY, nearEdge, edges.row(y));
        markSpans(&wideLows[at], &wideHighs[at], w, scales, scaleX, scaleY, 1, wideEdges.row(y));
      }
    }
  });
}

// Marks farEdge on the motion pixels of `wideEdges` (those near a motion edge within
// hypothesisFarReach) whose own motion fails its round trip through the flows of the pair at both
// ends, and heldMotion on those near a motion edge whose own motion is held at both ends.
void markDoubtfulMotion(const WorkPool& pool, const MotionEstimate& motion, const MotionField& through,
                        float t, const Plane<std::uint8_t>& wideEdges, float scaleX, float scaleY,
                        Plane<std::uint8_t>& edges) {
  const float limit = hypothesisDoubt * hypothesisDoubt;
  const float heldLimit = hypothesisHeld * hypothesisHeld;
  pool.parallelFor(edges.height, edgeRowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* v = through.row(y);
      const std::uint8_t* wide = wideEdges.row(y);
      std::uint8_t* out = edges.row(y);
      for (std::int64_t x = 0; x < edges.width; ++x) {
        if (wide[x] == 0) continue;
        const float vx = v[2 * x];
        const float vy = v[2 * x + 1];
        const Vec2 there = sampleField(motion.forward, float(x) - t * vx, float(y) - t * vy);
        const Vec2 back = sampleField(motion.backward, float(x) + (1 - t) * vx, float(y) + (1 - t) * vy);
        const float missA = squaredLength((there.x - vx) * scaleX, (there.y - vy) * scaleY);
        const float missB = squaredLength((back.x + vx) * scaleX, (back.y + vy) * scaleY);
        if (missA > limit && missB > limit) out[x] |= farEdge;
        if (missA <= heldLimit && missB <= heldLimit && (out[x] & nearEdge) != 0) out[x] |= heldMotion;
      }
    }
  });
}

// What the ghost tests look at: the pair's motion, the phase, the picture's dominant motion and
// the scale of a motion pixel in full-resolution pixels.
struct GhostTest {
  const MotionEstimate* motion = nullptr;
  float t = 0;
  Vec2 dominant;
  float scaleX = 1;
  float scaleY = 1;
};

// Whether the pixel of one frame (its field `flow` and splat ranks `rank`, the other frame's field
// `reverse`) nearest the point (x, y) moves confidently otherwise than `own` (towards the other
// frame): its motion lies ghostApart full-resolution pixels or more from `own`, survives its round
// trip within ghostRoundTrip and fits within ghostFit. Then its motion into `found`. Points outside
// the frame: nullopt.
std::optional<bool> foreignAt(const GhostTest& test, const MotionField& flow, const MotionField& reverse,
                              const Plane<std::int32_t>& rank, float x, float y, Vec2 own, Vec2& found) {
  // Within the frame, truncation rounds down.
  const float sx = x + 0.5f;
  const float sy = y + 0.5f;
  if (!(sx >= 0.0f && sx < float(flow.width) && sy >= 0.0f && sy < float(flow.height))) return std::nullopt;
  const auto px = std::int64_t(sx);
  const auto py = std::int64_t(sy);
  const float* f = flow.row(py) + 2 * px;
  if (squaredLength((f[0] - own.x) * test.scaleX, (f[1] - own.y) * test.scaleY) < ghostApart * ghostApart ||
      rank.row(py)[px] > std::int32_t(64.0f * ghostFit)) {
    return false;
  }
  const Vec2 back = sampleField(reverse, float(px) + f[0], float(py) + f[1]);
  found = {f[0], f[1]};
  return squaredLength((back.x + f[0]) * test.scaleX, (back.y + f[1]) * test.scaleY) <=
         ghostRoundTrip * ghostRoundTrip;
}

// ghostInA where the motion `own` through the motion pixel (x, y) leads in frame a onto something
// else moving confidently while in frame b it leads onto no such thing: frame a shows that thing
// where b shows what moves with the pixel, as at the place a small fast object left. ghostInB the
// other way round; 0 where neither holds. Only a thing moving unlike the picture's dominant motion
// by ghostApart more than `own` counts, as it lies in front: one behind would leave what moves with
// the pixel in view in both frames. Points outside either frame are left to the border shares. The
// thing's motion (a towards b) into `other`.
std::uint8_t ghostAlong(const GhostTest& test, int x, std::int64_t y, Vec2 own, Vec2& other) {
  const MotionEstimate& motion = *test.motion;
  const float t = test.t;
  Vec2 inA;
  Vec2 inB;
  const std::optional<bool> foreignA = foreignAt(test, motion.forward, motion.backward, motion.rankA,
                                                 float(x) - t * own.x, float(y) - t * own.y, own, inA);
  const std::optional<bool> foreignB =
      foreignAt(test, motion.backward, motion.forward, motion.rankB, float(x) + (1 - t) * own.x,
                float(y) + (1 - t) * own.y, Vec2{-own.x, -own.y}, inB);
  if (!foreignA || !foreignB || *foreignA == *foreignB) return 0;
  other = *foreignA ? inA : Vec2{-inB.x, -inB.y};
  const Vec2 d = test.dominant;
  const float otherApart =
      std::sqrt(squaredLength((other.x - d.x) * test.scaleX, (other.y - d.y) * test.scaleY));
  const float ownApart = std::sqrt(squaredLength((own.x - d.x) * test.scaleX, (own.y - d.y) * test.scaleY));
  if (otherApart < ownApart + ghostApart) return 0;
  return *foreignA ? ghostInA : ghostInB;
}

// Where the ground, moving as most of the picture does, would show in one frame something in front
// that leaves its place by the phase (or, in the other frame, arrives later: ghostAlong along the
// dominant motion), the motion through the pixel nearer the ground's than the thing's by
// ghostApart, and that motion fits poorly in the frame that shows the place's ground (the flow
// there found only a guess, as the other frame had the thing in front of it), the pixel takes the
// dominant motion, marked groundMotion in `grounded`.
void groundWhereLeft(const WorkPool& pool, const GhostTest& test, MotionField& through,
                     Plane<std::uint8_t>& grounded) {
  const std::int64_t w = through.width;
  const std::int64_t h = through.height;
  const Vec2 d = test.dominant;
  Plane<std::uint8_t> found{w, h, std::size_t(w), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* v = through.row(y);
      std::uint8_t* out = found.row(y);
      for (std::int64_t x = 0; x < w; ++x) {
        Vec2 thing;
        const std::uint8_t ghost = ghostAlong(test, int(x), y, d, thing);
        if (ghost == 0) continue;
        const Vec2 own{v[2 * x], v[2 * x + 1]};
        const float toThing =
            std::sqrt(squaredLength((own.x - thing.x) * test.scaleX, (own.y - thing.y) * test.scaleY));
        const float toGround =
            std::sqrt(squaredLength((own.x - d.x) * test.scaleX, (own.y - d.y) * test.scaleY));
        // The pixel of the frame that shows the ground, along the pixel's own motion.
        const bool inB = ghost == ghostInA;
        const float travel = inB ? 1 - test.t : -test.t;
        const auto px = std::int64_t(std::clamp(float(x) + travel * own.x + 0.5f, 0.0f, float(w - 1)));
        const auto py = std::int64_t(std::clamp(float(y) + travel * own.y + 0.5f, 0.0f, float(h - 1)));
        const Plane<std::int32_t>& rank = inB ? test.motion->rankB : test.motion->rankA;
        out[x] = std::uint8_t(toThing >= toGround + ghostApart &&
                              rank.row(py)[px] > std::int32_t(64.0f * ghostFit));
      }
    }
  });
  grounded =
      Plane<std::uint8_t>{w, h, std::size_t(w), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      float* v = through.row(y);
      const std::array<const std::uint8_t*, 3> rows{found.row(std::max<std::int64_t>(y - 1, 0)), found.row(y),
                                                    found.row(std::min(y + 1, h - 1))};
      std::uint8_t* out = grounded.row(y);
      for (std::int64_t x = 0; x < w; ++x) {
        if (rows[1][x] == 0) continue;
        int support = 0;
        for (const std::uint8_t* row : rows) {
          support += row[std::max<std::int64_t>(x - 1, 0)] + row[x] + row[std::min(x + 1, w - 1)];
        }
        if (support < groundSupport) continue;
        v[2 * x] = d.x;
        v[2 * x + 1] = d.y;
        out[x] = groundMotion;
      }
    }
  });
}

// Marks ghostInA and ghostInB (ghostAlong) along each motion pixel's own motion, and groundMotion
// where `grounded` holds it.
void markGhosts(const WorkPool& pool, const GhostTest& test, const MotionField& through,
                const Plane<std::uint8_t>& grounded, Plane<std::uint8_t>& edges) {
  pool.parallelFor(through.height, edgeRowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* v = through.row(y);
      const std::uint8_t* ground = grounded.row(y);
      std::uint8_t* out = edges.row(y);
      for (int x = 0; x < int(through.width); ++x) {
        Vec2 other;
        out[x] |= std::uint8_t(ghostAlong(test, x, y, Vec2{v[2 * x], v[2 * x + 1]}, other) | ground[x]);
      }
    }
  });
}

// The median of nine values by a fixed network of 19 exchanges, which compiles to minima and
// maxima without branches.
inline float medianOfNine(std::array<float, 9> p) {
  const auto sort = [&](int i, int j) {
    const float low = std::min(p[std::size_t(i)], p[std::size_t(j)]);
    p[std::size_t(j)] = std::max(p[std::size_t(i)], p[std::size_t(j)]);
    p[std::size_t(i)] = low;
  };
  sort(1, 2);
  sort(4, 5);
  sort(7, 8);
  sort(0, 1);
  sort(3, 4);
  sort(6, 7);
  sort(1, 2);
  sort(4, 5);
  sort(7, 8);
  sort(0, 3);
  sort(5, 8);
  sort(4, 7);
  sort(3, 6);
  sort(1, 4);
  sort(2, 5);
  sort(4, 7);
  sort(4, 2);
  sort(6, 4);
  sort(4, 2);
  return p[4];
}

// Each component of the field replaced by its median over the 3 x 3 pixels around (the border
// repeated): single vectors that splatting left out of step with their neighbours are evened out,
// edges between regions of different motion kept.
void medianFilter(const WorkPool& pool, MotionField& field) {
  const auto w = int(field.width);
  const auto h = int(field.height);
  MotionField out{field.width, field.height, field.stride, std::vector<float>(field.elements.size())};
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (auto y = int(begin); y < int(end); ++y) {
      const std::array<const float*, 3> rows{field.row(std::max(y - 1, 0)), field.row(y),
                                             field.row(std::min(y + 1, h - 1))};
      float* outRow = out.row(y);
      for (int x = 0; x < w; ++x) {
        // The window's columns as offsets into a row, two floats a pixel.
        const std::array<std::size_t, 3> columns{2 * std::size_t(std::max(x - 1, 0)), 2 * std::size_t(x),
                                                 2 * std::size_t(std::min(x + 1, w - 1))};
        for (std::size_t c = 0; c < 2; ++c) {
          std::array<float, 9> window{};
          std::size_t k = 0;
          for (const float* row : rows) {
            for (const std::size_t column : columns) window[k++] = row[column + c];
          }
          outRow[2 * std::size_t(x) + c] = medianOfNine(window);
        }
      }
    }
  });
  field = std::move(out);
}

// The share of a frame whose point lies outside its edges, where the other frame's lies inside.
constexpr float outsideShare = 0.02f;

// How much of each pixel of the frame at phase t comes from frame a: the phase's share, except
// where the motion through the pixel comes from outside one frame's edges and lands inside the
// other's (content entering or leaving the picture): that frame's clamped edge pixels are not
// what the point shows, and the other frame gives its colour.
void shareOfA(const WorkPool& pool, const MotionField& through, float t, MotionField& shares,
              std::vector<std::uint8_t>& unevenRows) {
  const auto w = int(through.width);
  const auto h = int(through.height);
  shares = MotionField{w, h, 2 * std::size_t(w), std::vector<float>(2 * std::size_t(w) * std::size_t(h))};
  unevenRows.assign(std::size_t(h), 0);
  const float even = evenShareOfA(t);
  const auto inside = [&](float x, float y) {
    return x > -0.5f && x < float(w) - 0.5f && y > -0.5f && y < float(h) - 0.5f;
  };
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (auto y = int(begin); y < int(end); ++y) {
      bool uneven = false;
      const float* motion = through.row(y);
      float* out = shares.row(y);
      for (int x = 0; x < w; ++x) {
        const float vx = motion[2 * x];
        const float vy = motion[2 * x + 1];
        const bool inA = inside(float(x) - t * vx, float(y) - t * vy);
        const bool inB = inside(float(x) + (1 - t) * vx, float(y) + (1 - t) * vy);
        const float weightA = (1 - t) * (inA || !inB ? 1.0f : outsideShare);
        const float weightB = t * (inB || !inA ? 1.0f : outsideShare);
        const float share = inA == inB ? even : weightA / (weightA + weightB);
        uneven = uneven || share != even;
        out[2 * x] = share;
        out[2 * x + 1] = share;
      }
      unevenRows[std::size_t(y)] = uneven ? 1 : 0;
    }
  });
}

}  // namespace

PhaseMotion phaseMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                        float phase) {
  PhaseMotion result;
  result.phase = std::isnan(phase) ? 0.0f : std::clamp(phase, 0.0f, 1.0f);
  // The picture's dominant motion, which the ghost tests weigh motions against, beside the rest.
  Vec2 dominant;
  pool.both(
      [&] {
        intermediateMotion(pool, motion, result.phase, result.through);
        medianFilter(pool, result.through);
      },
      [&] { dominant = dominantMotion(motion.forward); });
  const float scaleX = float(a.width) / float(result.through.width);
  const float scaleY = float(a.height) / float(result.through.height);
  result.groundX = dominant.x;
  result.groundY = dominant.y;
  const GhostTest ghosts{&motion, result.phase, dominant, scaleX, scaleY};
  Plane<std::uint8_t> grounded;
  groundWhereLeft(pool, ghosts, result.through, grounded);
  Plane<std::uint8_t> wideEdges;
  motionEdges(pool, result.through, int(hypothesisReach * std::fmax(1.0f / scaleX, 1.0f / scaleY)) + 2,
              int(hypothesisFarReach) + 2, scaleX, scaleY, result.edges, wideEdges);
  markDoubtfulMotion(pool, motion, result.through, result.phase, wideEdges, scaleX, scaleY, result.edges);
  markGhosts(pool, ghosts, result.through, grounded, result.edges);
  shareOfA(pool, result.through, result.phase, result.shareOfA, result.unevenShareRows);
  return result;
}

}  // namespace vantera
