// In-between frames from the motion at their phase: both frames warped along it, mixed by phase
// and by how well they agree at motion edges (the rims of small fast things matted over the ground
// they pass), decoded to linear light.
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/cpu.h"
#include "base/half.h"
#include "base/parallel.h"
#include "engine/curves.h"
#include "engine/kernels.h"
#include "engine/shared.h"

namespace vantera {
namespace {

void copyImage(const WorkPool& pool, const FloatImage& from, const MutableFloatImage& to) {
  pool.parallelFor(to.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      std::memcpy(to.row(y), from.row(y), std::size_t(to.width) * 4 * sizeof(float));
    }
  });
}

void blendImages(const WorkPool& pool, const FloatImage& a, const FloatImage& b, float t,
                 const MutableFloatImage& out) {
  pool.parallelFor(out.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* rowA = a.row(y);
      const float* rowB = b.row(y);
      float* rowOut = out.row(y);
      for (std::int64_t i = 0; i < out.width * 4; ++i) rowOut[i] = rowA[i] * (1 - t) + rowB[i] * t;
    }
  });
}

// How well the two frames agree along one motion hypothesis, from their squared colour difference
// (sRGB-encoded, summed over R, G, B): a rational falloff, exact in any arithmetic. Its mixing
// weight is this over a floor. Where one hypothesis fits, it outweighs the floor of the others and
// the edge stays sharp; where none does, the floor mixes them evenly into a soft picture instead
// of a mosaic of whichever fragment happened to fit least badly.
float agreement(float difference) {
  const float q = 1.0f + difference * hypothesisSharpness;
  return 1.0f / (q * q);
}

// The squared distance of two colours over R, G, B.
float colourDistance(__m128 first, __m128 second) {
  alignas(16) float squares[4];
  const __m128 step = _mm_sub_ps(first, second);
  _mm_store_ps(squares, _mm_mul_ps(step, step));
  return squares[0] + squares[1] + squares[2];
}

// Where a bilinear sample of the field reads along one axis, as sampleField takes it: the two
// vectors around the point and the share of the second.
struct FieldTaps {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  float share = 0;
};

FieldTaps fieldTaps(float position, int size) {
  const float clamped = clampCoordinate(position, float(size - 1));
  const int first = int(clamped);
  return FieldTaps{std::uint32_t(first), std::uint32_t(std::min(first + 1, size - 1)),
                   clamped - float(first)};
}

// What one column of output pixels reads of the field: around its own point, the points
// hypothesisReach, hypothesisFarReach and hypothesisFarDiagonal to its left and right, and its
// cell of the edge mask.
struct FieldColumn {
  FieldTaps own;
  FieldTaps left;
  FieldTaps right;
  FieldTaps farLeft;
  FieldTaps farRight;
  FieldTaps diagonalLeft;
  FieldTaps diagonalRight;
  std::uint32_t edge = 0;
};

// Everything one band of an in-between frame is made from.
struct RowJob {
  float t = 0;
  const MotionField* field = nullptr;
  const MotionField* shares = nullptr;
  const std::vector<std::uint8_t>* unevenShareRows = nullptr;
  const Plane<std::uint8_t>* edges = nullptr;
  const std::vector<FieldColumn>* columns = nullptr;
  float groundX = 0;  // the ground's motion [motion pixels]
  float groundY = 0;
  HalfImage encodedA;
  HalfImage encodedB;
  std::int64_t firstRow = 0;
  // Where the rows go: floats, or half floats where `halves` has pixels.
  MutableFloatImage floats;
  MutableHalfImage halves;
};

// Output pixels per motion pixel, and the way back.
struct FieldScale {
  float x = 0;
  float y = 0;
  float inverseX = 0;
  float inverseY = 0;
};

FieldScale fieldScale(const MotionField& field, const HalfImage& image) {
  FieldScale scale;
  scale.x = float(image.width) / float(field.width);
  scale.y = float(image.height) / float(field.height);
  scale.inverseX = 1.0f / scale.x;
  scale.inverseY = 1.0f / scale.y;
  return scale;
}

// Where the field is read along an output row or column: the motion pixel under the centre of
// output pixel `index`.
float fieldPosition(std::int64_t index, float inverse) { return (float(index) + 0.5f) * inverse - 0.5f; }

std::vector<FieldColumn> fieldColumns(const MotionField& field, const FieldScale& scale, std::int64_t width) {
  std::vector<FieldColumn> columns(static_cast<std::size_t>(width));
  const float spread = hypothesisReach * scale.inverseX;
  for (std::int64_t x = 0; x < width; ++x) {
    const float mx = fieldPosition(x, scale.inverseX);
    FieldColumn& column = columns[std::size_t(x)];
    const auto fieldWidth = int(field.width);
    column.own = fieldTaps(mx, fieldWidth);
    column.left = fieldTaps(mx - spread, fieldWidth);
    column.right = fieldTaps(mx + spread, fieldWidth);
    column.farLeft = fieldTaps(mx - hypothesisFarReach, fieldWidth);
    column.farRight = fieldTaps(mx + hypothesisFarReach, fieldWidth);
    column.diagonalLeft = fieldTaps(mx - hypothesisFarDiagonal, fieldWidth);
    column.diagonalRight = fieldTaps(mx + hypothesisFarDiagonal, fieldWidth);
    column.edge = std::uint32_t(std::clamp(int(mx + 0.5f), 0, fieldWidth - 1));
  }
  return columns;
}

// One field row stepped along an output row: for each output pixel, the field's vector at its
// `taps` across the row, as sampleField's first (horizontal) step works it out. A stripe of
// output rows works out each field row it reads once; the slots hold the rows by their number, as
// many as one output row reads, so none it needs is ever put out. Two floats a pixel keep the
// rows a pass reads in the second-level cache beside the frames' rows.
struct SteppedRows {
  const MotionField* field = nullptr;
  const std::vector<FieldColumn>* columns = nullptr;
  FieldTaps FieldColumn::*taps = nullptr;
  std::size_t slots = 0;
  std::vector<std::int64_t> rowIn;
  std::unique_ptr<float[]> values;

  SteppedRows(const MotionField& f, const std::vector<FieldColumn>& c, FieldTaps FieldColumn::*t,
              std::size_t s)
      : field(&f), columns(&c), taps(t), slots(s), rowIn(s, -1) {}

  const float* row(std::uint32_t index) {
    const std::size_t width = columns->size();
    // Made on first need: pieces of rows without motion edges never step the rows the
    // hypotheses read.
    if (!values) values = std::make_unique_for_overwrite<float[]>(2 * slots * width);
    const PlaneView<float> held = packedPlane(values.get(), std::int64_t(width), std::int64_t(slots), 2);
    float* out = held.row(index % slots);
    if (rowIn[index % slots] == std::int64_t(index)) return out;
    rowIn[index % slots] = index;
    const float* vectors = field->row(index);
    const auto pair = [&](std::uint32_t at) {
      return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(vectors + 2 * at));
    };
    for (std::size_t x = 0; x < width; ++x) {
      const FieldTaps& across = (*columns)[x].*taps;
      const __m128 left = pair(across.first);
      _mm_storel_pi(
          reinterpret_cast<__m64*>(out + 2 * x),
          _mm_add_ps(left, _mm_mul_ps(_mm_sub_ps(pair(across.second), left), _mm_set1_ps(across.share))));
    }
    return out;
  }
};

// Where a bilinear sample of the field reads vertically: two stepped rows and the share of the
// second.
struct FieldRows {
  const float* above = nullptr;
  const float* below = nullptr;
  float share = 0;
};

FieldRows fieldRows(SteppedRows& stepped, float position) {
  const FieldTaps taps = fieldTaps(position, int(stepped.field->height));
  return FieldRows{stepped.row(taps.first), stepped.row(taps.second), taps.share};
}

// sampleField at output pixel x by the same operations, from the field rows above and below
// stepped along the output row; the vector in lanes 0 and 1 and again in 2 and 3.
__m128 sampleFieldAt(const FieldRows& rows, std::size_t x) {
  const auto twice = [](const float* p) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    return _mm_movelh_ps(v, v);
  };
  const __m128 top = twice(rows.above + 2 * x);
  return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(twice(rows.below + 2 * x), top), _mm_set1_ps(rows.share)));
}

// Where a bilinear sample of the field reads for a pixel without stepped rows: the two field rows,
// the share of the second, and which taps of each output column's it reads across.
struct FieldReads {
  const float* above = nullptr;
  const float* below = nullptr;
  float share = 0;
  FieldTaps FieldColumn::*taps = nullptr;
};

FieldReads fieldReads(const MotionField& field, FieldTaps FieldColumn::*taps, float position) {
  const FieldTaps down = fieldTaps(position, int(field.height));
  return FieldReads{field.row(down.first), field.row(down.second), down.share, taps};
}

// sampleFieldAt at one output column from the field rows themselves: the same operations on the
// same values as stepping the rows first.
__m128 sampleFieldDirect(const FieldReads& reads, const FieldColumn& column) {
  const FieldTaps& across = column.*reads.taps;
  const auto stepped = [&](const float* vectors) {
    const auto twice = [&](std::uint32_t at) {
      const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(vectors + 2 * at));
      return _mm_movelh_ps(v, v);
    };
    const __m128 left = twice(across.first);
    return _mm_add_ps(left, _mm_mul_ps(_mm_sub_ps(twice(across.second), left), _mm_set1_ps(across.share)));
  };
  const __m128 top = stepped(reads.above);
  return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(stepped(reads.below), top), _mm_set1_ps(reads.share)));
}

// The points at which frames a and b are sampled for the output pixel (x, y) and the motion v
// through it (both lanes 0 and 1, repeated in 2 and 3): x - t v in a, x + (1 - t) v in b.
__m128 samplePoints(__m128 pixel, __m128 travel, __m128 v) {
  return _mm_add_ps(pixel, _mm_mul_ps(travel, v));
}

// A pixel on a motion edge whose neighbours move differently: all its `count` motions are tried,
// five near ones or, where its own motion is in doubt, thirteen. The motions themselves are sampled
// again where they are tried, which keeps a row's list of edge pixels small.
struct EdgePixel {
  std::uint32_t x = 0;
  std::uint32_t count = 0;
  bool held = false;       // its own motion is held at both ends (heldMotion)
  std::uint8_t ghost = 0;  // its ghostInA and ghostInB marks
  bool ground = false;     // it took the ground's motion (groundMotion)
};

// A pixel marked ghostInA or ghostInB away from motion edges, and its marks.
struct GhostPixel {
  std::uint32_t x = 0;
  std::uint8_t ghost = 0;
};

// Of the two samples along the own motion of a pixel marked ghostInA or ghostInB, the one of the
// frame that shows that motion.
inline __m128 ghostSide(std::uint8_t ghost, __m128 ownA, __m128 ownB) {
  return (ghost & ghostInA) != 0 ? ownB : ownA;
}

// The motion hypotheses of an output row, in the order they are tried: the own motion, the near
// ones left, right, up and down, the far ones left, right, up and down, and the diagonal ones up
// left, up right, down left and down right. The own and near ones are read from stepped field rows,
// as every pixel on a motion edge weighs the near ones; the far ones only where a pixel's own
// motion is in doubt and its frames disagree along it, a few pixels a row, so they are read from
// the field itself.
constexpr std::size_t nearHypotheses = 5;
constexpr std::size_t mostHypotheses = 13;
struct HypothesisRows {
  std::array<FieldRows, nearHypotheses> near;
  std::array<FieldReads, mostHypotheses - nearHypotheses> far;
  const std::vector<FieldColumn>* columns = nullptr;
};

// Hypothesis k at output pixel x, in output pixels.
__m128 hypothesisAt(const HypothesisRows& rows, std::size_t k, std::size_t x, __m128 scales) {
  const __m128 motion = k < nearHypotheses
                            ? sampleFieldAt(rows.near[k], x)
                            : sampleFieldDirect(rows.far[k - nearHypotheses], (*rows.columns)[x]);
  return _mm_mul_ps(motion, scales);
}

// Near hypotheses k and k + 1 at output pixel x side by side, k's in lanes 0 and 1: hypothesisAt's
// operations on both at once.
__m128 nearPairAt(const HypothesisRows& rows, std::size_t k, std::size_t x, __m128 scales) {
  const FieldRows& first = rows.near[k];
  const FieldRows& second = rows.near[k + 1];
  const auto both = [&](const float* a, const float* b) {
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a + 2 * x));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(b + 2 * x));
  };
  const __m128 top = both(first.above, second.above);
  const __m128 shares = _mm_setr_ps(first.share, first.share, second.share, second.share);
  const __m128 motion = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(both(first.below, second.below), top), shares));
  return _mm_mul_ps(motion, scales);
}

// Whether a thing moving `relative` to the ground (output pixels, lanes 0 and 1), seen at output
// point `pixel` at phase t, has left by then the places it covers in both frames relative to the
// ground: the field there moves with the ground, within matteLeft of the thing's speed (whose
// square is `squaredSpeed`).
bool thingHasLeft(const RowJob& job, const FieldScale& scale, __m128 pixel, __m128 relative, __m128 ground,
                  float squaredSpeed) {
  alignas(16) float at[4];
  alignas(16) float away[4];
  alignas(16) float along[4];
  _mm_store_ps(at, pixel);
  _mm_store_ps(away, relative);
  _mm_store_ps(along, ground);
  const float limit = matteLeft * matteLeft * squaredSpeed;
  for (const float travelled : {-job.t, 1 - job.t}) {
    const Vec2 there = sampleField(*job.field, (at[0] + travelled * away[0] + 0.5f) * scale.inverseX - 0.5f,
                                   (at[1] + travelled * away[1] + 0.5f) * scale.inverseY - 0.5f);
    if (!(squaredLength(there.x * scale.x - along[0], there.y * scale.y - along[1]) <= limit)) return false;
  }
  return true;
}

// Whether points (x, y of a, then of b) lie within the frames, where samples show what is there
// rather than clamped edge pixels.
bool withinFrames(const RowJob& job, __m128 points) {
  const __m128 limits = _mm_setr_ps(float(job.encodedA.width - 1), float(job.encodedA.height - 1),
                                    float(job.encodedA.width - 1), float(job.encodedA.height - 1));
  const __m128 within = _mm_and_ps(_mm_cmpge_ps(points, _mm_setzero_ps()), _mm_cmple_ps(points, limits));
  return _mm_movemask_ps(within) == 15;
}

// The colour of a pixel at the rim of a small thing moving fast over the ground (the picture's
// dominant motion, `ground`), the thing's motion the one of its `count` hypotheses farthest from
// the ground's. Where both frames show the ground at the pixel, each frame's sample along the
// thing's motion mixes the thing with other ground, which the other frame shows as the thing has
// left it. The same part of the rim covers the same share of both samples, so their difference is
// the ground's share times the difference of the grounds behind them; that share of the thing's
// mix is those grounds' and is replaced by the ground at the pixel. False (`mixed` untouched) where
// no hypothesis moves that fast, the thing has not left its places, the ground at the pixel is not
// the same in both frames, the grounds behind are too alike to tell the share, or the samples do
// not fit that account.
template <class Halves>
inline bool matteRim(const RowJob& job, const FieldScale& scale, std::size_t count, const __m128* motions,
                     const __m128* colourA, const __m128* colourB, __m128 pixel, __m128 travel, __m128 ground,
                     __m128 shareA, __m128 shareB, float* mixed) {
  std::size_t thing = 0;
  float squaredSpeed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    alignas(16) float away[4];
    _mm_store_ps(away, _mm_sub_ps(motions[k], ground));
    const float apart = squaredLength(away[0], away[1]);
    if (apart > squaredSpeed) {
      squaredSpeed = apart;
      thing = k;
    }
  }
  if (!(squaredSpeed >= matteApart * matteApart)) return false;
  if (!thingHasLeft(job, scale, pixel, _mm_sub_ps(motions[thing], ground), ground, squaredSpeed))
    return false;
  const __m128 groundPoints = samplePoints(pixel, travel, ground);
  if (!withinFrames(job, groundPoints)) return false;
  __m128 groundA;
  __m128 groundB;
  sampleRgbaPair<Halves>(job.encodedA, job.encodedB, groundPoints, groundA, groundB);
  if (!(colourDistance(groundA, groundB) <= matteGroundFit)) return false;
  // The thing's points in a and b, swapped and moved along the ground: in a the ground behind b's
  // sample, in b the ground behind a's.
  const __m128 points = samplePoints(pixel, travel, motions[thing]);
  const __m128 crossed = _mm_add_ps(_mm_shuffle_ps(points, points, _MM_SHUFFLE(1, 0, 3, 2)),
                                    _mm_xor_ps(ground, _mm_setr_ps(-0.0f, -0.0f, 0.0f, 0.0f)));
  if (!withinFrames(job, points) || !withinFrames(job, crossed)) return false;
  __m128 behindB;
  __m128 behindA;
  sampleRgbaPair<Halves>(job.encodedA, job.encodedB, crossed, behindB, behindA);
  const __m128 grounds = _mm_sub_ps(behindA, behindB);
  const float contrast = colourDistance(grounds, _mm_setzero_ps());
  if (!(contrast > matteContrast)) return false;
  const __m128 samples = _mm_sub_ps(colourA[thing], colourB[thing]);
  alignas(16) float products[4];
  _mm_store_ps(products, _mm_mul_ps(samples, grounds));
  const float groundShare = std::clamp((products[0] + products[1] + products[2]) / contrast, 0.0f, 1.0f);
  const __m128 share = _mm_set1_ps(groundShare);
  if (!(colourDistance(samples, _mm_mul_ps(share, grounds)) <= matteResidual)) return false;
  const auto mix = [&](__m128 first, __m128 second) {
    return _mm_add_ps(_mm_mul_ps(shareA, first), _mm_mul_ps(shareB, second));
  };
  const __m128 step = _mm_sub_ps(mix(groundA, groundB), mix(behindA, behindB));
  _mm_storeu_ps(mixed, _mm_add_ps(mix(colourA[thing], colourB[thing]), _mm_mul_ps(share, step)));
  return true;
}

// The colour at an output pixel mixed from its motion hypotheses, each weighted by how well the
// two frames agree along it. The samples along the pixel's own motion (the first) and their mix
// are at hand already; `mixed` is left as it is when both frames agree along it, as the others
// are then not tried (in flat regions they would all give the same colour), and when they agree
// about as well as resampling allows where both frames hold the motion (hypothesisHeldEnough). The
// colour the hypotheses agree on, each by its agreement alone, decides which sample a misfitting
// one leans toward; the own motion keeps its even mix.
template <class Halves>
inline void mixHypotheses(const RowJob& job, const FieldScale& scale, const EdgePixel& edge,
                          const HypothesisRows& rows, __m128 scales, __m128 pixel, __m128 travel, __m128 ownA,
                          __m128 ownB, __m128 shareA, __m128 ground, float* mixed) {
  const __m128 shareB = _mm_sub_ps(_mm_set1_ps(1.0f), shareA);
  constexpr std::size_t most = mostHypotheses;
  __m128 colourA[most];
  __m128 colourB[most];
  __m128 evenMix[most];  // the two samples mixed by the pixel's shares
  __m128 motions[most];
  std::array<float, most> differences;
  __m128 agreed = _mm_setzero_ps();
  float agreements = 0;
  for (std::size_t k = 0; k < edge.count; ++k) {
    colourA[k] = ownA;
    colourB[k] = ownB;
    motions[k] = hypothesisAt(rows, k, edge.x, scales);
    if (k > 0) {
      sampleRgbaPair<Halves>(job.encodedA, job.encodedB, samplePoints(pixel, travel, motions[k]), colourA[k],
                             colourB[k]);
    }
    differences[k] = colourDistance(colourA[k], colourB[k]);
    if (k == 0 && differences[0] < (edge.held ? hypothesisHeldEnough : hypothesisEnough)) return;
    // A pixel that took the ground's motion where the frames show different things takes the
    // frame that shows the ground.
    if (k == 0 && edge.ground && edge.ghost != 0 && differences[0] > ghostMisfit) {
      _mm_storeu_ps(mixed, ghostSide(edge.ghost, ownA, ownB));
      return;
    }
    evenMix[k] = _mm_add_ps(_mm_mul_ps(shareA, colourA[k]), _mm_mul_ps(shareB, colourB[k]));
    const float fit = agreement(differences[k]);
    agreed = _mm_add_ps(agreed, _mm_mul_ps(_mm_set1_ps(fit), evenMix[k]));
    agreements += fit;
  }
  // A ghost-marked pixel that no motion explains both ways takes the frame that shows its own.
  if (edge.ghost != 0 && std::all_of(differences.begin(), differences.begin() + edge.count,
                                     [](float d) { return d > ghostMisfit; })) {
    _mm_storeu_ps(mixed, ghostSide(edge.ghost, ownA, ownB));
    return;
  }
  if (edge.ghost == 0 && !edge.ground &&
      matteRim<Halves>(job, scale, edge.count, motions, colourA, colourB, pixel, travel, ground, shareA,
                       shareB, mixed)) {
    return;
  }
  agreed = _mm_div_ps(agreed, _mm_set1_ps(agreements));
  __m128 sum = _mm_setzero_ps();
  float weights = 0;
  for (std::size_t k = 0; k < edge.count; ++k) {
    __m128 colour = evenMix[k];
    // Its own motion, where the frames disagree along it, gives only the frame that shows it.
    if (k == 0 && edge.ghost != 0 && differences[0] > ghostMisfit) colour = ghostSide(edge.ghost, ownA, ownB);
    if (k > 0 && differences[k] > hypothesisMisfit) {
      const __m128 nearer =
          colourDistance(colourA[k], agreed) < colourDistance(colourB[k], agreed) ? colourA[k] : colourB[k];
      colour = _mm_add_ps(colour, _mm_mul_ps(_mm_set1_ps(hypothesisLean), _mm_sub_ps(nearer, colour)));
    }
    const float weight = agreement(differences[k]) + hypothesisFloor;
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weight), colour));
    weights += weight;
  }
  _mm_storeu_ps(mixed, _mm_div_ps(sum, _mm_set1_ps(weights)));
}

// Rows [begin, end) of the band; `Halves` widens the half-float pixels. Each row goes in passes
// (motion and sample points, colours, hypotheses at motion edges, decoding), which keeps the
// chains of dependent operations short enough for the processor to work on several pixels at
// once, and the passes free of branches the processor could not foresee.
template <class Halves>
inline void synthesizeBandRows(const RowJob& job, std::int64_t begin, std::int64_t end) {
  const float t = job.t;
  const MotionField& field = *job.field;
  const MotionField& shares = *job.shares;
  const std::vector<std::uint8_t>& unevenShareRows = *job.unevenShareRows;
  // Rows whose shares are all the phase's own take it as it is: sampling equal values gives it.
  const __m128 evenShare = _mm_set1_ps(evenShareOfA(t));
  const Plane<std::uint8_t>& edges = *job.edges;
  const std::vector<FieldColumn>& columns = *job.columns;
  const std::int64_t width = job.encodedA.width;
  const std::int64_t firstRow = job.firstRow;
  const FieldScale scale = fieldScale(field, job.encodedA);
  const float spreadY = hypothesisReach * scale.inverseY;
  const CurveTable& decode = decodeCurve();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 scales = _mm_setr_ps(scale.x, scale.y, scale.x, scale.y);
  const __m128 travel = _mm_setr_ps(-t, -t, 1 - t, 1 - t);
  const __m128 spreadLimit = _mm_set1_ps(hypothesisSpread * hypothesisSpread);
  const __m128 ground = _mm_mul_ps(_mm_setr_ps(job.groundX, job.groundY, job.groundX, job.groundY), scales);
  // Per pixel of a row the points in a and b along its own motion, then in their place its
  // colour before decoding (the frame is written once, at the end), and the samples of a and b
  // behind that colour; the edge pixels in order, the first edgeCount of them.
  // Every row writes them before it reads them, so they start unset.
  const auto pixels = std::make_unique_for_overwrite<float[]>(4 * std::size_t(width));
  const auto samples = std::make_unique_for_overwrite<float[]>(8 * std::size_t(width));
  const auto edgePixels = std::make_unique_for_overwrite<EdgePixel[]>(std::size_t(width));
  const auto ghostPixels = std::make_unique_for_overwrite<GhostPixel[]>(std::size_t(width));
  // One output row reads stepped field rows no further apart than its two farthest near hypothesis
  // rows, and the row after each.
  const auto slots = std::size_t(2.0f * spreadY) + 4;
  SteppedRows steppedOwn(field, columns, &FieldColumn::own, slots);
  SteppedRows steppedLeft(field, columns, &FieldColumn::left, 2);
  SteppedRows steppedRight(field, columns, &FieldColumn::right, 2);
  SteppedRows steppedShares(shares, columns, &FieldColumn::own, 2);
  for (std::int64_t y = firstRow + begin; y < firstRow + end; ++y) {
    const float my = fieldPosition(y, scale.inverseY);
    const std::uint8_t* edgeRow = edges.row(std::clamp(int(my + 0.5f), 0, int(field.height) - 1));
    // The rows only edge pixels read are stepped where the row has any.
    std::uint8_t marks = 0;
    for (std::int64_t x = 0; x < field.width; ++x) marks |= edgeRow[x];
    const bool anyEdge = (marks & edgeMarks) != 0;
    const FieldRows down = fieldRows(steppedOwn, my);
    const FieldTaps shareTaps = fieldTaps(my, int(shares.height));
    const bool evenRow = unevenShareRows[shareTaps.first] == 0 && unevenShareRows[shareTaps.second] == 0;
    const FieldRows shareRows = evenRow ? FieldRows{} : fieldRows(steppedShares, my);
    const FieldRows none{};
    const HypothesisRows rows{
        {
            down,
            anyEdge ? fieldRows(steppedLeft, my) : none,
            anyEdge ? fieldRows(steppedRight, my) : none,
            anyEdge ? fieldRows(steppedOwn, my - spreadY) : none,
            anyEdge ? fieldRows(steppedOwn, my + spreadY) : none,
        },
        {
            fieldReads(field, &FieldColumn::farLeft, my),
            fieldReads(field, &FieldColumn::farRight, my),
            fieldReads(field, &FieldColumn::own, my - hypothesisFarReach),
            fieldReads(field, &FieldColumn::own, my + hypothesisFarReach),
            fieldReads(field, &FieldColumn::diagonalLeft, my - hypothesisFarDiagonal),
            fieldReads(field, &FieldColumn::diagonalRight, my - hypothesisFarDiagonal),
            fieldReads(field, &FieldColumn::diagonalLeft, my + hypothesisFarDiagonal),
            fieldReads(field, &FieldColumn::diagonalRight, my + hypothesisFarDiagonal),
        },
        &columns,
    };
    std::size_t edgeCount = 0;
    std::size_t ghostCount = 0;
    for (std::int64_t x = 0; x < width; ++x) {
      const FieldColumn& column = columns[std::size_t(x)];
      const __m128 pixel = _mm_setr_ps(float(x), float(y), float(x), float(y));
      const __m128 own = hypothesisAt(rows, 0, std::size_t(x), scales);
      _mm_storeu_ps(&pixels[4 * std::size_t(x)], samplePoints(pixel, travel, own));
      // On motion edges the motions around the pixel are tried too where they differ from its own.
      const std::uint8_t mark = edgeRow[column.edge];
      if (mark == 0) continue;
      const auto ghost = std::uint8_t(mark & (ghostInA | ghostInB));
      if ((mark & edgeMarks) == 0) {
        if (ghost != 0) ghostPixels[ghostCount++] = GhostPixel{std::uint32_t(x), ghost};
        continue;
      }
      EdgePixel& edge = edgePixels[edgeCount];
      edge.x = std::uint32_t(x);
      edge.held = (mark & heldMotion) != 0;
      edge.ghost = ghost;
      edge.ground = (mark & groundMotion) != 0;
      // A doubtful own motion is kept at any rate, with the motions farther out to try.
      if ((mark & farEdge) != 0) {
        edge.count = 13;
        ++edgeCount;
        continue;
      }
      edge.count = 5;
      // The squared distances of the four to the own motion side by side; one above the limit
      // is enough (a NaN distance never is). The slot is kept only then.
      const auto squares = [&](std::size_t k) {
        const __m128 step = _mm_sub_ps(nearPairAt(rows, k, std::size_t(x), scales), own);
        return _mm_mul_ps(step, step);
      };
      const __m128 sideways = squares(1);
      const __m128 vertical = squares(3);
      const __m128 distances = _mm_add_ps(_mm_shuffle_ps(sideways, vertical, _MM_SHUFFLE(2, 0, 2, 0)),
                                          _mm_shuffle_ps(sideways, vertical, _MM_SHUFFLE(3, 1, 3, 1)));
      const bool kept = _mm_movemask_ps(_mm_cmpgt_ps(distances, spreadLimit)) != 0;
      edgeCount += std::size_t(kept);
      if (!kept && ghost != 0) ghostPixels[ghostCount++] = GhostPixel{std::uint32_t(x), ghost};
    }
    // Every pixel along its own motion.
    for (std::int64_t x = 0; x < width; ++x) {
      __m128 colourA;
      __m128 colourB;
      float* at = &pixels[4 * std::size_t(x)];
      sampleRgbaPair<Halves>(job.encodedA, job.encodedB, _mm_loadu_ps(at), colourA, colourB);
      _mm_storeu_ps(&samples[8 * std::size_t(x)], colourA);
      _mm_storeu_ps(&samples[8 * std::size_t(x) + 4], colourB);
      const __m128 shareA = evenRow ? evenShare : sampleFieldAt(shareRows, std::size_t(x));
      _mm_storeu_ps(at,
                    _mm_add_ps(_mm_mul_ps(shareA, colourA), _mm_mul_ps(_mm_sub_ps(one, shareA), colourB)));
    }
    for (std::size_t k = 0; k < edgeCount; ++k) {
      const EdgePixel& edge = edgePixels[k];
      const __m128 pixel = _mm_setr_ps(float(edge.x), float(y), float(edge.x), float(y));
      const float* own = &samples[8 * std::size_t(edge.x)];
      mixHypotheses<Halves>(job, scale, edge, rows, scales, pixel, travel, _mm_loadu_ps(own),
                            _mm_loadu_ps(own + 4),
                            evenRow ? evenShare : sampleFieldAt(shareRows, std::size_t(edge.x)), ground,
                            &pixels[4 * std::size_t(edge.x)]);
    }
    for (std::size_t k = 0; k < ghostCount; ++k) {
      const GhostPixel& ghost = ghostPixels[k];
      const float* own = &samples[8 * std::size_t(ghost.x)];
      const __m128 ownA = _mm_loadu_ps(own);
      const __m128 ownB = _mm_loadu_ps(own + 4);
      if (colourDistance(ownA, ownB) > ghostMisfit) {
        _mm_storeu_ps(&pixels[4 * std::size_t(ghost.x)], ghostSide(ghost.ghost, ownA, ownB));
      }
    }
    const std::size_t values = 4 * std::size_t(width);
    if (job.halves.data == nullptr) {
      float* row = job.floats.row(y - firstRow);
      for (std::size_t i = 0; i < values; i += 4)
        _mm_storeu_ps(row + i, decode.colour(_mm_loadu_ps(&pixels[i])));
      continue;
    }
    // Decoded in place and rounded from there, while the row is still in the first-level cache.
    for (std::size_t i = 0; i < values; i += 4)
      _mm_storeu_ps(&pixels[i], decode.colour(_mm_loadu_ps(&pixels[i])));
    floatsToHalves(pixels.get(), job.halves.row(y - firstRow), values);
  }
}

// The band rows with F16C widening, for processors that have it: the same bytes, sooner.
__attribute__((target("avx,f16c"), flatten)) void synthesizeBandRowsF16c(const RowJob& job,
                                                                         std::int64_t begin,
                                                                         std::int64_t end) {
  synthesizeBandRows<F16cHalves>(job, begin, end);
}

void synthesizeBandRowsPlain(const RowJob& job, std::int64_t begin, std::int64_t end) {
  synthesizeBandRows<PlainHalves>(job, begin, end);
}

using BandRows = void (*)(const RowJob& job, std::int64_t begin, std::int64_t end);
constexpr KernelVariant<BandRows> bandRowVariants[] = {
    {InstructionSet::baseline, "sse2", synthesizeBandRowsPlain},
    {InstructionSet::avxF16c, "f16c", synthesizeBandRowsF16c},
};

void synthesizeInto(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& preparedA,
                    const PreparedFrame& preparedB, std::int64_t firstRow, const MutableFloatImage& floats,
                    const MutableHalfImage& halves) {
  const HalfImage encodedA = preparedA.encoded.view();
  const std::vector<FieldColumn> columns =
      fieldColumns(motion.through, fieldScale(motion.through, encodedA), preparedA.width);
  const RowJob job{
      motion.phase,   &motion.through, &motion.shareOfA, &motion.unevenShareRows,  &motion.edges, &columns,
      motion.groundX, motion.groundY,  encodedA,         preparedB.encoded.view(), firstRow,      floats,
      halves};
  const BandRows bandRows = chooseKernel(std::span(bandRowVariants));
  const std::int64_t rows = halves.data != nullptr ? halves.height : floats.height;
  pool.parallelFor(rows, rowGrain, [&](std::int64_t begin, std::int64_t end) { bandRows(job, begin, end); });
}

}  // namespace

void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableFloatImage& band) {
  synthesizeInto(pool, motion, a, b, firstRow, band, {});
}

void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableHalfImage& band) {
  synthesizeInto(pool, motion, a, b, firstRow, {}, band);
}

void synthesizeMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                      const PreparedFrame& b, float phase, const MutableFloatImage& out) {
  synthesizeRows(pool, phaseMotion(pool, motion, a, phase), a, b, 0, out);
}

void synthesizeFrame(const WorkPool& pool, const MotionEstimate& motion, const FloatImage& a,
                     const FloatImage& b, float phase, const MutableFloatImage& out) {
  const float t = std::isnan(phase) ? 0.0f : std::clamp(phase, 0.0f, 1.0f);
  if (t <= 0.0f) return copyImage(pool, a, out);
  if (t >= 1.0f) return copyImage(pool, b, out);
  if (motion.kind == PairKind::blend) return blendImages(pool, a, b, t, out);
  if (motion.kind == PairKind::cut) return copyImage(pool, t < 0.5f ? a : b, out);
  synthesizeMotion(pool, motion, prepareFrame(pool, a), prepareFrame(pool, b), t, out);
}

}  // namespace vantera
