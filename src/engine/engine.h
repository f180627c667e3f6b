// The motion-compensated frame-interpolation engine on plain float memory: dense bidirectional
// optical flow estimated once per frame pair, then any number of in-between frames from it.
//
// Each source frame is prepared once (sRGB-encoded copy, grey picture at motion resolution and,
// where that is shrunk, at twice it, colour histogram) and may serve two pairs. How a frame at
// phase t is made: both flows (coarse-to-fine patch search on sRGB-encoded luma, with a wide search
// where a patch fits poorly and an exchange of what each direction found; where the motion
// resolution is shrunk, objects smaller than its patches search again on the finer grey pictures;
// what leaves the picture, fitting nowhere inside the other frame, takes the motion of the part of
// it still in view) are splatted to time t, each target keeping the
// candidate that best survives motion compensation and the forward-backward round trip, and,
// between candidates that fit alike, the one moving unlike most of the picture (so the front
// object wins where motions collide); pixels whose motion explains neither frame are left out,
// and unreached targets are filled from their neighbourhood. The motion at the phase is evened
// out by a 3 x 3 median. Where the motions around a pixel disagree (at motion edges), each of them
// is tried and they are mixed by how well the two frames agree along it; where the pixel's own
// motion also fails its round trip through the two flows at both ends, motions farther out are
// tried too, and where it passes it at both ends it is kept unless the frames disagree along it by
// more than resampling explains (so a small fast object is not mixed with the ground both frames
// show at its place). A motion along which the frames show different things (one of them covers
// the point) leans toward its sample nearer the colour the fitting motions agree on, so that what
// only one frame shows leaves no trail. Where one frame's sample along the pixel's own motion lands
// on something in front moving far otherwise and confidently (its motion comes back through the
// other flow and fits) and the other frame's does not, the pixel takes, where the two differ, the
// frame that shows what moves with it: no half object stays where a small fast object was or
// appears where it will be. Where the ground, moving as most of the picture does, leads onto such
// a thing in one frame only, and the motion there is a poorly fitting guess nearer the ground's
// than the thing's (the flow of the frame that shows that ground had nothing to find it in), the
// ground's motion replaces it over the whole patch of such pixels. Both frames are warped along
// the motion (bicubic, on sRGB-encoded colour, which resamples edges the way cameras recorded
// them), mixed by phase (or taken from the one frame whose edges hold the point) and decoded to
// linear light.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel.h"
#include "base/plane.h"
#include "base/unset_vector.h"
#include "engine/flow.h"
#include "engine/images.h"

namespace vantera {

// How the in-between frames of a pair are made.
enum class PairKind {
  blend,   // frames too small for flow: per-channel mix weighted by phase
  cut,     // no plausible correspondence (a scene cut): the nearer frame, the next one from 0.5
  motion,  // motion-compensated synthesis
};

// Knobs of the flow estimate; the defaults are the tool's settings.
struct MotionSettings {
  // The motion is estimated on copies shrunk by a power of two until their longer side is at
  // most this many pixels: the ranking, splatting and edge search then work on no more pixels
  // than the search itself resolves.
  std::int64_t maxFlowSide = 720;
  // Grid spacing of the search patches and descent steps per patch and level, at the motion
  // resolution. No smoothing pass follows the search: the motion hypotheses mixed at motion
  // edges already settle what one would.
  int patchStride = 3;
  int gradientIterations = 25;
};

// A dense field of two floats (x, y) per pixel, rows packed (a stride of twice the width).
using MotionField = Plane<float>;

// One source frame made ready for motion estimation and synthesis; depends only on the frame.
struct PreparedFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // R, G, B sRGB-encoded (extended beyond [0, 1] by the same curve), A as is; half floats,
  // packed rows.
  Plane<std::uint16_t, UnsetAllocator<std::uint16_t>> encoded;
  // sRGB-encoded luma in [0, 255] at motion resolution (its size is the motion resolution),
  // packed rows, and its pyramid for the flow search.
  Plane<float> grey;
  FlowPyramid pyramid;
  // Where the motion resolution is shrunk: the same luma at twice it (packed rows), on which
  // objects too small for the motion resolution's patches find their own motion; else empty.
  Plane<float> fineGrey;
  // Share of pixels in each cell of a 8x8x8 grid over encoded R, G, B.
  std::array<float, 512> colours{};
};

// The motion between frames a and b, shared by every phase. The fields have the motion
// resolution (the shrunk size the flow was estimated at); in-between frames are warped at full
// resolution with the motion scaled up.
struct MotionEstimate {
  PairKind kind = PairKind::blend;
  MotionField forward;        // displacement of each motion pixel of a towards b [motion pixels]
  MotionField backward;       // displacement of each motion pixel of b towards a [motion pixels]
  Plane<std::int32_t> rankA;  // splat rank of each motion pixel of a (lower is more trustworthy)
  Plane<std::int32_t> rankB;  // the same for b
};

// Frames below this side length [pixels] are blended instead of motion-compensated.
inline constexpr std::int64_t minimumFlowSide = 32;

// Prepares a frame of half floats (linear light) into `frame`, whose memory is reused.
void prepareFrame(const WorkPool& pool, const HalfImage& image, PreparedFrame& frame,
                  const MotionSettings& settings = {});
// The same from floats, rounded to half floats first as the service's buffers hold them.
PreparedFrame prepareFrame(const WorkPool& pool, const FloatImage& image,
                           const MotionSettings& settings = {});

// Estimates the motion between two prepared frames of the same size. Deterministic: the same
// bytes in, the same estimate out, whatever the number of threads.
MotionEstimate estimateMotion(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                              const MotionSettings& settings = {});
MotionEstimate estimateMotion(const WorkPool& pool, const FloatImage& a, const FloatImage& b,
                              const MotionSettings& settings = {});
// The motion of a pair from flows found some other way, of the size of the frames' grey pictures:
// ranked for splatting and judged a cut or not as estimateMotion does its own.
MotionEstimate motionFromFlows(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                               MotionField forward, MotionField backward);

// Writes the frame at `phase` (clamped to [0, 1]; 0 gives a, 1 gives b) into `out`, which has the
// size of the pair. Colour and alpha are warped alike; values are never clamped.
void synthesizeFrame(const WorkPool& pool, const MotionEstimate& motion, const FloatImage& a,
                     const FloatImage& b, float phase, const MutableFloatImage& out);

// The motion-compensated frame at `phase` from the prepared frames alone, for pairs of kind
// `motion`; the exact cases (the phase ends, cuts, tiny frames) are synthesizeFrame's.
void synthesizeMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                      const PreparedFrame& b, float phase, const MutableFloatImage& out);

// The motion through every motion pixel of the frame at one phase, where motion edges lie (nearEdge,
// farEdge and heldMotion bits, shared.h), where one frame shows something else in front (ghostInA
// and ghostInB) and where the ground's motion replaced a guess (groundMotion), and
// how much of each pixel's colour comes from frame a: the phase's share, or nearly all of the
// frame whose edges hold the point where the other frame's do not.
struct PhaseMotion {
  float phase = 0;
  MotionField through;
  Plane<std::uint8_t> edges;
  MotionField shareOfA;  // the share twice per pixel, so that it is sampled as the motion is
  // Whether each row of shareOfA holds any share other than the phase's own (evenShareOfA).
  std::vector<std::uint8_t> unevenShareRows;
  // The picture's dominant motion, taken as the ground's [motion pixels, a towards b].
  float groundX = 0;
  float groundY = 0;
};

// synthesizeMotion in two steps, so that a frame can be made band by band: the motion at the
// phase once, then any rows [firstRow, firstRow + band.height) of the frame into `band`. The
// bytes do not depend on the banding. Into half floats, each value is the float one rounded
// (floatsToHalves), made without a float copy of the band.
PhaseMotion phaseMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                        float phase);
void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableFloatImage& band);
void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableHalfImage& band);

}  // namespace vantera
