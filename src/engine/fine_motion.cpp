// Small objects' own motion on the fine grey pictures: doubtful places, a wide whole-pixel search
// of their fine patches, the agreement of both directions, and the motion carried into the flows.
#include "engine/fine_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "base/cpu.h"
#include "base/unset_vector.h"
#include "engine/flow.h"
#include "engine/patch_lanes.h"
#include "engine/shared.h"

namespace vantera {
namespace {

constexpr int patch = flowPatchSize;
constexpr float patchPixels = float(patch * patch);
// Grid spacing of the fine patches [fine pixels]: a patch's footprint is 4 x 4 motion pixels, and
// neighbouring ones overlap by half.
constexpr int fineStride = 2;
// A motion pixel whose own grey level differs from the other frame's at the end of its motion by
// more than this [grey levels] is doubtful: a small object given the motion of its background
// differs from what that motion leads to by its contrast with the background. A fine patch over at
// least fineDoubtful of them (of the 16 under it) lies on a small doubtful place when at most
// fineRingShare of the motion pixels in the ring fineRing wide around it are doubtful too: a wide
// region of them is noise, shading or a large object's uncovering, which the flow's own patches see
// as well as these would.
constexpr float fineDoubt = 16.0f;
constexpr int fineDoubtful = 6;
constexpr int fineRing = 4;
constexpr float fineRingShare = 0.25f;
// A searched patch that fits worse than this mean-normalised squared difference per pixel under
// the flow's motion tries every whole-pixel displacement within fineReach fine pixels, every
// second row, then the whole pixels around the best and the sub-pixel place between them.
constexpr float finePoorFit = 50.0f;
constexpr int fineReach = 40;
// The best is a new motion when it leaves less than fineGain of the flow's difference, and the best
// farther than two pixels from it leaves more than its difference plus fineMargin of the flow's
// (a repeating or flat texture fits at many places alike, a small object at one). Only the forward
// direction searches wide, on every second patch along both axes (a small object covers several);
// the patches between, and the backward patches within fineLanding fine pixels of where a find
// leads, try what was found (its reverse) and take it by the same gain. A find is taken where the
// other direction found its reverse within fineAgreement fine pixels of it, around where it leads.
constexpr float fineGain = 0.2f;
constexpr float fineMargin = 0.15f;
constexpr int fineLanding = 4;
constexpr float fineAgreement = 2.0f;
// A motion pixel under a taken patch, or up to fineRim motion pixels beside it (the object's rim,
// which no patch inside it covers), takes its motion when that leaves at least fineMarginPerPixel
// grey levels per fine pixel less absolute difference than its own: around the object the ground
// fits its own motion as well.
constexpr int fineRim = 1;
constexpr float fineMarginPerPixel = 2.0f;

// One direction: the fine pictures, the motion pictures and the flow from `from` to `to`.
struct FineDirection {
  const PreparedFrame* from = nullptr;
  const PreparedFrame* to = nullptr;
  const MotionField* flow = nullptr;
};

// What a fine patch found: its displacement [fine pixels], or nothing (FineFind{}). Left without
// defaults so that the grids of them are filled by the passes over their rows, spread over the
// cores, rather than zeroed by one thread first.
struct FineFind {
  float ux;
  float uy;
  bool found;
};

// The template of a fine patch: its rows, and the same less their mean with its spread.
struct Template {
  std::array<Lanes, patch> rows{};
  CentredPatch centred;
};

Template templateAt(const Plane<float>& grey, int x0, int y0) {
  Template t;
  for (int r = 0; r < patch; ++r) t.rows[std::size_t(r)] = load(grey.row(y0 + r) + x0);
  t.centred = centredPatch([&](int r) { return grey.row(y0 + r) + x0; });
  return t;
}

// The displacement kept so that the displaced patch and its bilinear neighbours lie inside `to`.
void clampInside(const Plane<float>& to, int x0, int y0, float& ux, float& uy) {
  ux = std::clamp(ux, -float(x0), float(to.width - patch - 1 - x0));
  uy = std::clamp(uy, -float(y0), float(to.height - patch - 1 - y0));
}

// Mean-normalised squared difference of the template against `to` displaced by (ux, uy), bilinear.
float fitAt(const Plane<float>& to, const Template& t, int x0, int y0, float ux, float uy) {
  clampInside(to, x0, y0, ux, uy);
  const float px = float(x0) + ux;
  const float py = float(y0) + uy;
  const float left = std::floor(px);
  const float top = std::floor(py);
  const float fx = px - left;
  const float fy = py - top;
  const auto across = [&](int r) {
    const float* row = to.row(std::int64_t(top) + r) + std::int64_t(left);
    return load(row) * (1.0f - fx) + load(row + 1) * fx;
  };
  Lanes upper = across(0);
  Lanes sd{};
  Lanes sdd{};
  for (int r = 0; r < patch; ++r) {
    const Lanes lower = across(r + 1);
    const Lanes diff = (upper * (1.0f - fy) + lower * fy) - t.rows[std::size_t(r)];
    sd += diff;
    sdd += diff * diff;
    upper = lower;
  }
  const float sum = laneSum(sd);
  return laneSum(sdd) - sum * sum / patchPixels;
}

// Columns of a count plane summed down in one piece of work.
constexpr std::int64_t columnGrain = 64;

// Adds each row of `counts` to the one below, all the way down: the counts above and left of
// each corner from those left of it in its row.
void sumDown(const WorkPool& pool, Plane<std::int32_t>& counts) {
  pool.parallelFor(counts.width, columnGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = 1; y < counts.height; ++y) {
      const std::int32_t* above = counts.row(y - 1);
      std::int32_t* row = counts.row(y);
      for (std::int64_t x = begin; x < end; ++x) row[x] += above[x];
    }
  });
}

// The number of doubtful motion pixels of `d` (see fineDoubt) above and left of each motion pixel
// corner: (width + 1) x (height + 1) counts, so that any rectangle's count is four reads.
Plane<std::int32_t> doubtCounts(const WorkPool& pool, const FineDirection& d) {
  const MotionField& flow = *d.flow;
  Plane<std::int32_t> counts;
  const std::int64_t stride = flow.width + 1;
  reshape(counts, stride, flow.height + 1, std::size_t(stride));
  std::fill(counts.row(0), counts.row(0) + stride, 0);
  pool.parallelFor(flow.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.row(y);
      const float* own = d.from->grey.row(y);
      std::int32_t* out = counts.row(y + 1);
      std::int32_t running = 0;
      out[0] = 0;
      const float lastX = float(flow.width - 1);
      const float lastY = float(flow.height - 1);
      // The nearest pixel at the end of the motion: a small object's contrast stands out either way.
      for (std::int64_t x = 0; x < flow.width; ++x) {
        const float tx = clampCoordinate(float(x) + f[2 * x], lastX);
        const float ty = clampCoordinate(float(y) + f[2 * x + 1], lastY);
        const float there = d.to->grey.row(std::int64_t(ty + 0.5f))[std::int64_t(tx + 0.5f)];
        running += std::fabs(own[x] - there) > fineDoubt ? 1 : 0;
        out[x + 1] = running;
      }
    }
  });
  sumDown(pool, counts);
  return counts;
}

// Doubtful motion pixels in [left, right) x [top, bottom), clamped to the field.
std::int32_t doubtIn(const Plane<std::int32_t>& counts, std::int64_t left, std::int64_t top,
                     std::int64_t right, std::int64_t bottom) {
  left = std::clamp<std::int64_t>(left, 0, counts.width - 1);
  right = std::clamp<std::int64_t>(right, 0, counts.width - 1);
  top = std::clamp<std::int64_t>(top, 0, counts.height - 1);
  bottom = std::clamp<std::int64_t>(bottom, 0, counts.height - 1);
  return counts.row(bottom)[right] - counts.row(bottom)[left] - counts.row(top)[right] +
         counts.row(top)[left];
}

// The best whole-pixel displacement within fineReach (every column, every second row) and the
// difference the best farther than two pixels from it leaves; eight columns weighed at once.
WideBest searchFine(const Plane<float>& to, const Plane<std::int32_t>& landings, const Template& t, int x0,
                    int y0) {
  constexpr float none = std::numeric_limits<float>::infinity();
  const int lowX = std::max(-fineReach, -x0);
  const int highX = std::min(fineReach, int(to.width) - patch - x0);
  const int lowY = std::max(-fineReach, -y0);
  const int highY = std::min(fineReach, int(to.height) - patch - y0);
  if (highX - lowX < 7 || lowY > highY) return {};
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  WideLanes lanes;
  constexpr int near = 2;
  for (int dy = lowY; dy <= highY; dy += 2) {
    const Lanes y = Lanes{} + float(dy);
    for (int dx = lowX; dx <= highX; dx += 8) {
      // The lanes past the last displacement would read past the row; they read its last
      // window instead and count as unreached.
      const int start = std::min(dx, highX - 7);
      // A small object's motion leads onto a doubtful place of the other frame: where it moved to,
      // the other direction's flow gives it the ground's motion too.
      const std::int64_t left = (x0 + start) / fineStride;
      const std::int64_t top = (y0 + dy) / fineStride;
      if (doubtIn(landings, left, top, left + 8 / fineStride + 1, top + 2) == 0) continue;
      Lanes sums{};
      Lanes squares{};
      Lanes correlation{};
      for (int r = 0; r < patch; ++r) {
        const float* row = to.row(y0 + dy + r) + x0 + start;
        const float* weights = &t.centred.values[std::size_t(r) * patch];
        for (int c = 0; c < patch; ++c) {
          const Lanes v = load(row + c);
          sums += v;
          squares += v * v;
          correlation += weights[c] * v;
        }
      }
      const Lanes x = float(start) + lane;
      const Lanes value =
          squares - sums * sums * (1.0f / patchPixels) + t.centred.spread - 2.0f * correlation;
      const auto valid = (x >= float(dx)) & (x <= float(highX));
      weigh(lanes, valid ? value : Lanes{} + none, x, y, float(near));
    }
  }
  return bestOfLanes(lanes, near);
}

// A fine patch about to search: its template, the flow's motion at its centre [fine pixels] and
// how well that fits it.
struct PatchStart {
  Template t;
  float ownX = 0;
  float ownY = 0;
  float fit = 0;
};

PatchStart patchStart(const FineDirection& d, int x0, int y0) {
  constexpr int halfPatch = patch / 2;
  PatchStart s;
  s.t = templateAt(d.from->fineGrey, x0, y0);
  const Vec2 own =
      sampleField(*d.flow, 0.5f * float(x0 + halfPatch) - 0.5f, 0.5f * float(y0 + halfPatch) - 0.5f);
  s.ownX = 2.0f * own.x;
  s.ownY = 2.0f * own.y;
  // A motion that is no number is left for the estimate to clear.
  if (!std::isfinite(s.ownX) || !std::isfinite(s.ownY)) return s;
  s.fit = fitAt(d.to->fineGrey, s.t, x0, y0, s.ownX, s.ownY);
  return s;
}

// The best of the whole pixels around (x, y) and the sub-pixel place of a parabola through each
// axis, from (x, y)'s difference `value`: the displacement and its difference.
struct Refined {
  float ux = 0;
  float uy = 0;
  float value = 0;
};

Refined refine(const Plane<float>& to, const Template& t, int x0, int y0, int x, int y, float value) {
  int bx = x;
  int by = y;
  for (int sy = -1; sy <= 1; ++sy) {
    for (int sx = -1; sx <= 1; ++sx) {
      if (sx == 0 && sy == 0) continue;
      const float v = fitAt(to, t, x0, y0, float(x + sx), float(y + sy));
      if (v < value) {
        value = v;
        bx = x + sx;
        by = y + sy;
      }
    }
  }
  const auto vertex = [](float low, float centre, float high) {
    const float curvature = low - 2.0f * centre + high;
    return curvature > 0.0f ? std::clamp(0.5f * (low - high) / curvature, -0.5f, 0.5f) : 0.0f;
  };
  const float fx = vertex(fitAt(to, t, x0, y0, float(bx - 1), float(by)), value,
                          fitAt(to, t, x0, y0, float(bx + 1), float(by)));
  const float fy = vertex(fitAt(to, t, x0, y0, float(bx), float(by - 1)), value,
                          fitAt(to, t, x0, y0, float(bx), float(by + 1)));
  Refined r{float(bx), float(by), value};
  const float sub = fitAt(to, t, x0, y0, r.ux + fx, r.uy + fy);
  if (sub < value) r = {r.ux + fx, r.uy + fy, sub};
  return r;
}

// The wide search of one fine patch: what it found, if its flow's motion fits it poorly and a far
// better, unique displacement exists.
FineFind searchPatch(const FineDirection& d, const Plane<std::int32_t>& landings, int x0, int y0) {
  const Plane<float>& to = d.to->fineGrey;
  const PatchStart s = patchStart(d, x0, y0);
  if (!(s.fit > finePoorFit * patchPixels)) return {};
  const WideBest wide = searchFine(to, landings, s.t, x0, y0);
  if (!(wide.best.value < fineGain * s.fit)) return {};
  const Refined r = refine(to, s.t, x0, y0, wide.best.x, wide.best.y, wide.best.value);
  const bool standsOut = wide.runnerUp - r.value > fineMargin * s.fit;
  const bool moved = squaredLength(r.ux - s.ownX, r.uy - s.ownY) > 1.0f;
  if (!standsOut || !moved) return {};
  return {r.ux, r.uy, true};
}

// A fine patch between the searched ones tries what they found around it: the best, refined, when
// it leaves less than fineGain of the flow's difference.
FineFind tryFinds(const FineDirection& d, int x0, int y0, std::span<const FineFind> around) {
  const Plane<float>& to = d.to->fineGrey;
  const PatchStart s = patchStart(d, x0, y0);
  if (!(s.fit > finePoorFit * patchPixels)) return {};
  float best = s.fit;
  int bx = 0;
  int by = 0;
  for (const FineFind& f : around) {
    if (!f.found) continue;
    const auto x = int(std::lround(f.ux));
    const auto y = int(std::lround(f.uy));
    const float v = fitAt(to, s.t, x0, y0, float(x), float(y));
    if (v < best) {
      best = v;
      bx = x;
      by = y;
    }
  }
  if (!(best < fineGain * s.fit)) return {};
  const Refined r = refine(to, s.t, x0, y0, bx, by, best);
  if (!(squaredLength(r.ux - s.ownX, r.uy - s.ownY) > 1.0f)) return {};
  return {r.ux, r.uy, true};
}

// The absolute grey difference of the fine pixels of motion pixel (x, y) against `to` displaced by
// (ux, uy) fine pixels.
float pixelMiss(const FineDirection& d, std::int64_t x, std::int64_t y, float ux, float uy) {
  const Plane<float>& from = d.from->fineGrey;
  const Plane<float>& to = d.to->fineGrey;
  float sum = 0;
  for (std::int64_t qy = 2 * y; qy < std::min(2 * y + 2, from.height); ++qy) {
    for (std::int64_t qx = 2 * x; qx < std::min(2 * x + 2, from.width); ++qx)
      sum += std::fabs(from.row(qy)[qx] - sampleGrey(to, float(qx) + ux, float(qy) + uy));
  }
  return sum;
}

// The patch grid of the fine pictures, shared by both directions, and what is known of each patch.
struct FineGrid {
  std::vector<int> xs;
  std::vector<int> ys;
  std::int64_t countX = 0;
  std::int64_t countY = 0;
  std::size_t at(std::int64_t i, std::int64_t j) const { return std::size_t(j * countX + i); }
};

// Whether a patch lies on a small doubtful place: enough doubtful motion pixels under it, few
// around it (a wide region of them is noise, shading or a large object's uncovering, where the
// flow's own patches see as much as these would).
bool onSmallDoubt(const Plane<std::int32_t>& doubt, const FineGrid& g, std::int64_t i, std::int64_t j) {
  const std::int64_t left = g.xs[std::size_t(i)] / 2;
  const std::int64_t top = g.ys[std::size_t(j)] / 2;
  constexpr std::int64_t side = patch / 2;
  const std::int32_t under = doubtIn(doubt, left, top, left + side, top + side);
  if (under < fineDoubtful) return false;
  const std::int32_t around =
      doubtIn(doubt, left - fineRing, top - fineRing, left + side + fineRing, top + side + fineRing) - under;
  constexpr int ringPixels = (side + 2 * fineRing) * (side + 2 * fineRing) - side * side;
  return float(around) <= fineRingShare * float(ringPixels);
}

// The motions offered to a backward patch: the reverses of the forward finds that lead within
// fineLanding fine pixels of it, the first offersKept in grid order.
constexpr std::size_t offersKept = 4;
struct Offers {
  std::size_t at = 0;  // the patch
  std::array<FineFind, offersKept> motions{};
  std::size_t count = 0;
};

// What the steps over the patches read and write, compiled for the baseline and for AVX: the same
// bits.
struct FineJob {
  const FineDirection* direction = nullptr;
  const FineGrid* grid = nullptr;
  const Plane<std::int32_t>* doubt = nullptr;         // of the direction, counted
  const Plane<std::int32_t>* landings = nullptr;      // chosen patches of the other direction, counted
  const std::vector<std::int64_t>* chosen = nullptr;  // patches searching wide
  const UnsetVector<FineFind>* searched = nullptr;
  const std::vector<std::uint8_t>* rowsWithFinds = nullptr;  // of `searched`
  const std::vector<Offers>* offers = nullptr;
  UnsetVector<FineFind>* finds = nullptr;
  std::vector<std::uint8_t>* findRows = nullptr;  // of `finds`
};

// The wide search of chosen patches [begin, end): few, and many of them in a few rows, so the work
// is spread by patch.
void widePatches(const FineJob& job, std::int64_t begin, std::int64_t end) {
  const FineGrid& g = *job.grid;
  for (std::int64_t k = begin; k < end; ++k) {
    const std::int64_t at = (*job.chosen)[std::size_t(k)];
    const std::int64_t i = at % g.countX;
    const std::int64_t j = at / g.countX;
    (*job.finds)[std::size_t(at)] =
        searchPatch(*job.direction, *job.landings, g.xs[std::size_t(i)], g.ys[std::size_t(j)]);
  }
}

// Row j takes what the wide search found, and its chosen patches that found nothing try what their
// neighbours' wide search found.
void neighbourRow(const FineJob& job, std::int64_t j) {
  const FineGrid& g = *job.grid;
  const auto rowStart = std::ptrdiff_t(g.at(0, j));
  std::copy(job.searched->begin() + rowStart, job.searched->begin() + rowStart + std::ptrdiff_t(g.countX),
            job.finds->begin() + rowStart);
  (*job.findRows)[std::size_t(j)] = (*job.rowsWithFinds)[std::size_t(j)];
  // Finds are few: rows far from any are passed over.
  bool near = false;
  for (std::int64_t qj = std::max<std::int64_t>(j - 1, 0); qj <= std::min(j + 1, g.countY - 1); ++qj)
    near = near || (*job.rowsWithFinds)[std::size_t(qj)] != 0;
  if (!near) return;
  for (std::int64_t i = 0; i < g.countX; ++i) {
    const std::size_t at = g.at(i, j);
    if ((*job.searched)[at].found) continue;
    std::array<FineFind, 9> around{};
    std::size_t count = 0;
    for (std::int64_t qj = std::max<std::int64_t>(j - 1, 0); qj <= std::min(j + 1, g.countY - 1); ++qj) {
      for (std::int64_t qi = std::max<std::int64_t>(i - 1, 0); qi <= std::min(i + 1, g.countX - 1); ++qi) {
        const FineFind& f = (*job.searched)[g.at(qi, qj)];
        if (f.found) around[count++] = f;
      }
    }
    if (count > 0 && onSmallDoubt(*job.doubt, g, i, j)) {
      const FineFind f = tryFinds(*job.direction, g.xs[std::size_t(i)], g.ys[std::size_t(j)],
                                  std::span(around.data(), count));
      (*job.finds)[at] = f;
      if (f.found) (*job.findRows)[std::size_t(j)] = 1;
    }
  }
}

// The patches [begin, end) of the offered ones try what they were offered.
void offeredPatches(const FineJob& job, std::int64_t begin, std::int64_t end) {
  const FineGrid& g = *job.grid;
  for (std::int64_t k = begin; k < end; ++k) {
    const Offers& o = (*job.offers)[std::size_t(k)];
    const auto i = std::int64_t(o.at) % g.countX;
    const auto j = std::int64_t(o.at) / g.countX;
    if (onSmallDoubt(*job.doubt, g, i, j))
      (*job.finds)[o.at] = tryFinds(*job.direction, g.xs[std::size_t(i)], g.ys[std::size_t(j)],
                                    std::span(o.motions.data(), o.count));
  }
}

__attribute__((target("avx"), flatten)) void widePatchesAvx(const FineJob& job, std::int64_t begin,
                                                            std::int64_t end) {
  widePatches(job, begin, end);
}
__attribute__((target("avx"), flatten)) void neighbourRowAvx(const FineJob& job, std::int64_t j) {
  neighbourRow(job, j);
}
__attribute__((target("avx"), flatten)) void offeredPatchesAvx(const FineJob& job, std::int64_t begin,
                                                               std::int64_t end) {
  offeredPatches(job, begin, end);
}

struct FineKernels {
  void (*widePatches)(const FineJob& job, std::int64_t begin, std::int64_t end) = nullptr;
  void (*neighbourRow)(const FineJob& job, std::int64_t j) = nullptr;
  void (*offeredPatches)(const FineJob& job, std::int64_t begin, std::int64_t end) = nullptr;
};
constexpr KernelVariant<FineKernels> fineVariants[] = {
    {InstructionSet::baseline, "sse2", {widePatches, neighbourRow, offeredPatches}},
    {InstructionSet::avx, "avx", {widePatchesAvx, neighbourRowAvx, offeredPatchesAvx}},
};

// The patch nearest where patch (i, j) lands when moved by (ux, uy).
std::array<std::int64_t, 2> landingPatch(const FineGrid& g, std::int64_t i, std::int64_t j, float ux,
                                         float uy) {
  const auto nearest = [](float position, std::int64_t count) {
    return std::clamp<std::int64_t>(std::lround(position / float(fineStride)), 0, count - 1);
  };
  return {nearest(float(g.xs[std::size_t(i)]) + ux, g.countX),
          nearest(float(g.ys[std::size_t(j)]) + uy, g.countY)};
}

constexpr std::int64_t landingPatches = fineLanding / fineStride;

// The offers to the backward patches from the forward finds, patch by patch in grid order.
std::vector<Offers> offersOf(const FineGrid& g, const UnsetVector<FineFind>& finds,
                             const std::vector<std::uint8_t>& findRows) {
  struct Offer {
    std::size_t at = 0;
    FineFind motion{};
  };
  std::vector<Offer> made;
  for (std::int64_t j = 0; j < g.countY; ++j) {
    if (findRows[std::size_t(j)] == 0) continue;
    for (std::int64_t i = 0; i < g.countX; ++i) {
      const FineFind& f = finds[g.at(i, j)];
      if (!f.found) continue;
      const auto [li, lj] = landingPatch(g, i, j, f.ux, f.uy);
      for (std::int64_t qj = std::max(lj - landingPatches, std::int64_t(0));
           qj <= std::min(lj + landingPatches, g.countY - 1); ++qj) {
        for (std::int64_t qi = std::max(li - landingPatches, std::int64_t(0));
             qi <= std::min(li + landingPatches, g.countX - 1); ++qi)
          made.push_back(Offer{g.at(qi, qj), FineFind{-f.ux, -f.uy, true}});
      }
    }
  }
  // Each patch keeps the first of its offers in the order they were made.
  std::stable_sort(made.begin(), made.end(), [](const Offer& x, const Offer& y) { return x.at < y.at; });
  std::vector<Offers> offers;
  for (const Offer& offer : made) {
    if (offers.empty() || offers.back().at != offer.at) offers.push_back(Offers{offer.at, {}, 0});
    Offers& o = offers.back();
    if (o.count < offersKept) o.motions[o.count++] = offer.motion;
  }
  return offers;
}

}  // namespace

void findSmallObjectMotion(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                           MotionField& forward, MotionField& backward) {
  if (a.fineGrey.elements.empty() || b.fineGrey.elements.empty()) return;
  const auto fineWidth = int(a.fineGrey.width);
  const auto fineHeight = int(a.fineGrey.height);
  if (fineWidth < 2 * patch || fineHeight < 2 * patch) return;
  const FineKernels& kernels = chooseKernel(std::span(fineVariants));
  const std::array<FineDirection, 2> directions{FineDirection{&a, &b, &forward},
                                                FineDirection{&b, &a, &backward}};
  FineGrid g;
  g.xs = patchPositions(fineWidth, fineStride);
  g.ys = patchPositions(fineHeight, fineStride);
  g.countX = std::int64_t(g.xs.size());
  g.countY = std::int64_t(g.ys.size());
  const std::size_t patches = std::size_t(g.countX * g.countY);
  std::array<Plane<std::int32_t>, 2> doubt;
  pool.both([&] { doubt[0] = doubtCounts(pool, directions[0]); },
            [&] { doubt[1] = doubtCounts(pool, directions[1]); });
  // The forward direction searches wide on its patches on small doubtful places, every second one
  // of every second row; the patches between try what those found, and the backward one tries the
  // reverse of each find around where it leads. The backward direction's patches on small doubtful
  // places on the same grid are counted as doubtCounts counts pixels: a small object's motion leads
  // from a chosen patch of a to one of b, where the backward flow gives it the ground's motion too.
  UnsetVector<FineFind> searched(patches);
  std::array<UnsetVector<FineFind>, 2> finds{UnsetVector<FineFind>(patches), UnsetVector<FineFind>(patches)};
  std::vector<std::vector<std::int64_t>> chosenInRow(static_cast<std::size_t>(g.countY));
  Plane<std::int32_t> landings;
  reshape(landings, g.countX + 1, g.countY + 1, std::size_t(g.countX + 1));
  std::fill(landings.row(0), landings.row(1), 0);
  pool.parallelFor(g.countY, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j) {
      const auto rowStart = std::ptrdiff_t(g.at(0, j));
      std::fill_n(searched.begin() + rowStart, g.countX, FineFind{});
      std::fill_n(finds[1].begin() + rowStart, g.countX, FineFind{});
      std::int32_t* row = landings.row(j + 1);
      row[0] = 0;
      std::int32_t running = 0;
      for (std::int64_t i = 0; i < g.countX; ++i) {
        if (i % 2 == 0 && j % 2 == 0) {
          running += onSmallDoubt(doubt[1], g, i, j) ? 1 : 0;
          if (onSmallDoubt(doubt[0], g, i, j))
            chosenInRow[std::size_t(j)].push_back(std::int64_t(g.at(i, j)));
        }
        row[i + 1] = running;
      }
    }
  });
  sumDown(pool, landings);
  std::vector<std::int64_t> chosen;
  for (const std::vector<std::int64_t>& row : chosenInRow)
    chosen.insert(chosen.end(), row.begin(), row.end());
  pool.parallelFor(std::int64_t(chosen.size()), 1, [&](std::int64_t begin, std::int64_t end) {
    kernels.widePatches(FineJob{.direction = &directions[0],
                                .grid = &g,
                                .doubt = &doubt[0],
                                .landings = &landings,
                                .chosen = &chosen,
                                .finds = &searched},
                        begin, end);
  });
  std::vector<std::uint8_t> searchedRows(static_cast<std::size_t>(g.countY));
  for (const std::int64_t at : chosen) {
    if (searched[std::size_t(at)].found) searchedRows[std::size_t(at / g.countX)] = 1;
  }
  std::array<std::vector<std::uint8_t>, 2> findRows{std::vector<std::uint8_t>(std::size_t(g.countY)),
                                                    std::vector<std::uint8_t>(std::size_t(g.countY))};
  const FineJob neighbours{.direction = &directions[0],
                           .grid = &g,
                           .doubt = &doubt[0],
                           .searched = &searched,
                           .rowsWithFinds = &searchedRows,
                           .finds = &finds[0],
                           .findRows = &findRows[0]};
  pool.parallelFor(g.countY, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j) kernels.neighbourRow(neighbours, j);
  });
  const std::vector<Offers> offers = offersOf(g, finds[0], findRows[0]);
  pool.parallelFor(std::int64_t(offers.size()), 1, [&](std::int64_t begin, std::int64_t end) {
    kernels.offeredPatches(FineJob{.direction = &directions[1],
                                   .grid = &g,
                                   .doubt = &doubt[1],
                                   .offers = &offers,
                                   .finds = &finds[1]},
                           begin, end);
  });
  for (const Offers& o : offers) {
    if (finds[1][o.at].found) findRows[1][o.at / std::size_t(g.countX)] = 1;
  }
  // A find is taken where the other direction found its reverse around the place it leads to.
  std::array<std::vector<std::vector<std::int64_t>>, 2> takenInRow{
      std::vector<std::vector<std::int64_t>>(static_cast<std::size_t>(g.countY)),
      std::vector<std::vector<std::int64_t>>(static_cast<std::size_t>(g.countY))};
  pool.parallelFor(g.countY, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::size_t k = 0; k < 2; ++k) {
      const UnsetVector<FineFind>& other = finds[1 - k];
      for (std::int64_t j = begin; j < end; ++j) {
        if (findRows[k][std::size_t(j)] == 0) continue;
        for (std::int64_t i = 0; i < g.countX; ++i) {
          const FineFind& f = finds[k][g.at(i, j)];
          if (!f.found) continue;
          const auto [li, lj] = landingPatch(g, i, j, f.ux, f.uy);
          bool agreed = false;
          for (std::int64_t qj = std::max(lj - landingPatches, std::int64_t(0));
               qj <= std::min(lj + landingPatches, g.countY - 1); ++qj) {
            for (std::int64_t qi = std::max(li - landingPatches, std::int64_t(0));
                 qi <= std::min(li + landingPatches, g.countX - 1); ++qi) {
              const FineFind& o = other[g.at(qi, qj)];
              agreed = agreed ||
                       (o.found && squaredLength(o.ux + f.ux, o.uy + f.uy) < fineAgreement * fineAgreement);
            }
          }
          if (agreed) takenInRow[k][std::size_t(j)].push_back(i);
        }
      }
    }
  });
  // Each motion pixel under taken patches tries their motions on its fine pixels, patch by patch in
  // grid order.
  for (std::size_t k = 0; k < 2; ++k) {
    const bool any = std::any_of(takenInRow[k].begin(), takenInRow[k].end(),
                                 [](const std::vector<std::int64_t>& row) { return !row.empty(); });
    if (!any) continue;
    const FineDirection& d = directions[k];
    MotionField& flow = k == 0 ? forward : backward;
    pool.parallelFor(flow.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t y = begin; y < end; ++y) {
        float* f = flow.row(y);
        for (std::int64_t j = 0; j < g.countY; ++j) {
          const int y0 = g.ys[std::size_t(j)];
          if (takenInRow[k][std::size_t(j)].empty() || 2 * (y + fineRim) + 1 < y0 ||
              2 * (y - fineRim) >= y0 + patch)
            continue;
          for (const std::int64_t i : takenInRow[k][std::size_t(j)]) {
            const FineFind& find = finds[k][g.at(i, j)];
            const int x0 = g.xs[std::size_t(i)];
            const std::int64_t last = std::min<std::int64_t>((x0 + patch + 1) / 2 + fineRim, flow.width);
            for (std::int64_t x = std::max(x0 / 2 - fineRim, 0); x < last; ++x) {
              const float own = pixelMiss(d, x, y, 2.0f * f[2 * x], 2.0f * f[2 * x + 1]);
              const float miss = pixelMiss(d, x, y, find.ux, find.uy);
              if (miss < own - 4.0f * fineMarginPerPixel) {
                f[2 * x] = 0.5f * find.ux;
                f[2 * x + 1] = 0.5f * find.uy;
              }
            }
          }
        }
      }
    });
  }
}

}  // namespace vantera
