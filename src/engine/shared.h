// Small pieces every stage of the interpolation engine uses: the work grain, the motion-hypothesis
// settings, and bilinear samples of motion fields and grey pictures clamped to their border.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/plane.h"
#include "engine/engine.h"
#include "engine/kernels.h"

namespace vantera {

// Rows handed to one piece of parallel work.
inline constexpr std::int64_t rowGrain = 8;
// ... where the work gathers along motion edges, in a few rows: finer pieces spread those rows.
inline constexpr std::int64_t edgeRowGrain = 2;

// Motion hypotheses at a pixel: the motions this many full-resolution pixels around it are
// tried where one of them differs from the pixel's own by more than hypothesisSpread pixels.
inline constexpr float hypothesisReach = 3.0f;
inline constexpr float hypothesisSpread = 1.0f;
// The flow blurs motion edges over about a patch, and splatting and filling can leave a pixel there
// with a motion neither frame holds at its ends. Where a pixel's own motion fails its round trip at
// both ends (the flow at its point in a and the reverse flow at its point in b each differ from it
// by more than hypothesisDoubt full-resolution pixels), the motions about hypothesisFarReach motion
// pixels around it are tried as well: straight left, right, up and down, and hypothesisFarDiagonal
// along both axes. A motion one of the frames holds (a part being covered, a small fast object
// found one way) keeps the near ones only, as the farther ones would fit its background instead.
// The straight ones reach across wider blurs than the diagonal ones, whose points lie farther
// out for the same reach and would leave the region of a small object sooner.
inline constexpr float hypothesisFarReach = 8.0f;
inline constexpr float hypothesisFarDiagonal = 6.0f;
inline constexpr float hypothesisDoubt = 0.35f;
// The bits of PhaseMotion::edges: the motion within hypothesisReach varies, and the motion within
// hypothesisFarReach varies where the pixel's own fails its round trip.
inline constexpr std::uint8_t nearEdge = 1;
inline constexpr std::uint8_t farEdge = 2;
// ... and, on nearEdge pixels, that the pixel's own motion is held at both ends.
inline constexpr std::uint8_t heldMotion = 4;
// ... and, on any pixel, that frame a (ghostInA) or b (ghostInB) shows, along the pixel's own
// motion, something in front moving otherwise, where the other frame shows what moves with the
// pixel: as where a small fast object was and where it will be.
inline constexpr std::uint8_t ghostInA = 8;
inline constexpr std::uint8_t ghostInB = 16;
// ... and that the pixel took the dominant motion as the ground's at a place something in front
// left or will take: where its two samples differ, only the one of the frame showing the ground is
// its colour, whatever other motions around it fit (the thing's own among them).
inline constexpr std::uint8_t groundMotion = 32;
// The marks that make a pixel one whose motion hypotheses are tried.
inline constexpr std::uint8_t edgeMarks = nearEdge | farEdge;
// What makes a ghost mark certain: the motion of the pixel one frame's sample lands on lies at
// least ghostApart full-resolution pixels from the pixel's own (a moving object, not flow noise),
// comes back through the other frame's flow within ghostRoundTrip of itself, and explains its
// pixel within ghostFit grey levels of splat rank; the other frame's pixel holds no such motion.
inline constexpr float ghostApart = 3.0f;
inline constexpr float ghostRoundTrip = 0.5f;
inline constexpr float ghostFit = 4.0f;
// Of the 3 x 3 motion pixels around one that would take the ground's motion (groundMotion), how
// many must be such pixels too: the place a thing left is a patch of them, while on a moving object
// whose other frame the flow is unsure of (shiny metal, glass) single pixels pass by chance.
inline constexpr int groundSupport = 5;
// A squared encoded colour difference above which the two samples along a ghost-marked pixel's
// own motion show different things: the pixel takes the sample of the frame that shows its motion
// (only that one where no motion tried explains both frames, and as that motion's colour in the
// mix otherwise). Low, as the colours of an object and the ground it passes may be near.
inline constexpr float ghostMisfit = 0.02f;
// A squared encoded colour difference below which the pixel's own motion is taken as it is.
inline constexpr float hypothesisEnough = 0.01f * 0.01f;
// Where the pixel's own motion is held at both ends (the flow at its point in a and the reverse flow
// at its point in b each differ from it by at most hypothesisHeld full-resolution pixels), both
// frames show the same thing moving through the pixel, and the splat's choice between the layers
// meeting there stands unless the frames disagree along it by more than hypothesisHeldEnough
// (a finely textured object resampled between the pixels of both frames differs about that much). The
// others would otherwise win where they agree better: at a small fast object's place at the
// phase, both frames show the ground it passes over, and it would turn half transparent.
inline constexpr float hypothesisHeld = 0.25f;
inline constexpr float hypothesisHeldEnough = 0.3f * 0.3f;
// 1 / (the squared encoded colour difference at which a hypothesis keeps a quarter of its weight
// against a perfect one).
inline constexpr float hypothesisSharpness = 1.0f / (0.12f * 0.12f);
// The weight every hypothesis keeps however badly the frames agree along it.
inline constexpr float hypothesisFloor = 0.3f;
// A squared encoded colour difference above which the frames show different things along a
// hypothesis: the point is covered in one of them, as where a small fast object passes. Mixed
// evenly, its samples would carry the object into the background beside it (a trail); such a
// hypothesis leans instead toward its sample nearer the colour the fitting hypotheses agree on,
// by hypothesisLean of the way (all the way would pick wrongly where that colour is itself unsure).
inline constexpr float hypothesisMisfit = 0.1f;
inline constexpr float hypothesisLean = 0.5f;
// At the rim of a small thing moving fast over the ground, a pixel mixes the thing and the ground
// behind it, in each frame other ground than at the phase; the share of ground is told from the
// grounds behind the thing's samples (synthesis.cpp, matteRim). That takes a thing moving
// matteApart full-resolution pixels or more unlike the ground, whose places in both frames the
// field at the phase gives the ground's motion within matteLeft of the thing's speed (it has left
// them: a small thing); the ground at the pixel the same in both frames within matteGroundFit
// (noise, not a thing in front), the grounds behind the samples further apart than matteContrast,
// and the samples' difference that share of theirs within matteResidual (squared encoded colour
// differences).
inline constexpr float matteApart = 8.0f;
inline constexpr float matteLeft = 0.25f;
inline constexpr float matteGroundFit = 0.001f;
inline constexpr float matteContrast = 0.01f;
inline constexpr float matteResidual = 0.04f;

// The share of frame a in a pixel of the frame at phase t that both frames show, as every stage
// works it out.
inline float evenShareOfA(float t) { return (1 - t) / ((1 - t) + t); }

struct Vec2 {
  float x = 0;
  float y = 0;
};

inline float squaredLength(float x, float y) { return x * x + y * y; }

// The median of each component of a motion field, from every fourth pixel of every fourth row: the
// motion of most of the picture.
Vec2 dominantMotion(const MotionField& flow);

// The four pixels around a point of a width x height grid, clamped to its border, and the point's
// place between them.
struct BilinearCell {
  int x0 = 0;
  int x1 = 0;
  int y0 = 0;
  int y1 = 0;
  float fx = 0;
  float fy = 0;
};

inline BilinearCell bilinearCell(std::int64_t width, std::int64_t height, float x, float y) {
  const auto w = int(width);
  const auto h = int(height);
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  BilinearCell cell;
  cell.x0 = int(x);
  cell.y0 = int(y);
  cell.x1 = std::min(cell.x0 + 1, w - 1);
  cell.y1 = std::min(cell.y0 + 1, h - 1);
  cell.fx = x - float(cell.x0);
  cell.fy = y - float(cell.y0);
  return cell;
}

// Bilinear sample of a two-channel float field, clamped to its border.
inline Vec2 sampleField(const MotionField& field, float x, float y) {
  const BilinearCell c = bilinearCell(field.width, field.height, x, y);
  const float* row0 = field.row(c.y0);
  const float* row1 = field.row(c.y1);
  Vec2 result;
  const float top0 = row0[2 * c.x0] + (row0[2 * c.x1] - row0[2 * c.x0]) * c.fx;
  const float bottom0 = row1[2 * c.x0] + (row1[2 * c.x1] - row1[2 * c.x0]) * c.fx;
  result.x = top0 + (bottom0 - top0) * c.fy;
  const float top1 = row0[2 * c.x0 + 1] + (row0[2 * c.x1 + 1] - row0[2 * c.x0 + 1]) * c.fx;
  const float bottom1 = row1[2 * c.x0 + 1] + (row1[2 * c.x1 + 1] - row1[2 * c.x0 + 1]) * c.fx;
  result.y = top1 + (bottom1 - top1) * c.fy;
  return result;
}

// Bilinear sample of a grey picture, clamped to its border.
inline float sampleGrey(const Plane<float>& grey, float x, float y) {
  const BilinearCell c = bilinearCell(grey.width, grey.height, x, y);
  const float* row0 = grey.row(c.y0);
  const float* row1 = grey.row(c.y1);
  const float top = row0[c.x0] + (row0[c.x1] - row0[c.x0]) * c.fx;
  const float bottom = row1[c.x0] + (row1[c.x1] - row1[c.x0]) * c.fx;
  return top + (bottom - top) * c.fy;
}

}  // namespace vantera
