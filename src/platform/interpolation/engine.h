// The motion-compensated frame-interpolation engine on plain float memory: dense bidirectional
// optical flow estimated once per frame pair, then any number of in-between frames from it.
//
// How a frame at phase t is made: both flows (coarse-to-fine patch search with variational
// refinement, on sRGB-encoded luma) are splatted to time t, each target keeping the candidate
// that best survives motion compensation and the forward-backward round trip (so the front
// object wins where motions collide); unreached targets are filled from their neighbourhood.
// Both frames are then warped along that motion (bicubic, linear light, all four channels) and
// mixed by phase and by visibility: a frame counts less where its own flow at the sampled point
// disagrees with the motion, i.e. where the point is hidden in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

namespace vantera {

// Four floats per pixel (R, G, B, A, linear light), rows `stride` floats apart, row 0 on top.
struct FloatImage {
  const float* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

struct MutableFloatImage {
  float* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

// How the in-between frames of a pair are made.
enum class PairKind {
  blend,   // frames too small for flow: per-channel mix weighted by phase
  cut,     // no plausible correspondence (a scene cut): the nearer frame, the next one from 0.5
  motion,  // motion-compensated synthesis
};

// Knobs of the flow estimate; the defaults are the tool's settings.
struct MotionSettings {
  // The motion is estimated on copies shrunk by a power of two until their longer side is at
  // most this many pixels.
  std::int64_t maxFlowSide = 1024;
  // The finest level of the coarse-to-fine search is the first whose longer side is at most
  // this many pixels; the flow is interpolated up from there.
  int finestSide = 720;
  int patchSize = 8;
  int patchStride = 3;
  int gradientIterations = 25;
  int refinementIterations = 5;
  // Visibility falloff: a flow disagreement of this many motion pixels halves a frame's weight.
  float visibilityTolerance = 1.0f;
};

// The motion between frames a and b, shared by every phase. The fields have the motion
// resolution (the shrunk size the flow was estimated at); in-between frames are warped at full
// resolution with the motion scaled up.
struct MotionEstimate {
  PairKind kind = PairKind::blend;
  cv::Mat forward;   // CV_32FC2: displacement of each motion pixel of a towards b [motion pixels]
  cv::Mat backward;  // CV_32FC2: displacement of each motion pixel of b towards a [motion pixels]
  cv::Mat rankA;     // CV_32S: splat rank of each motion pixel of a (lower is more trustworthy)
  cv::Mat rankB;     // CV_32S: the same for b
  float visibilityTolerance = 1.0f;
};

// Frames below this side length [pixels] are blended instead of motion-compensated.
inline constexpr std::int64_t minimumFlowSide = 32;

// Estimates the motion between two frames of the same size. Deterministic: the same bytes in,
// the same estimate out, whatever the number of threads.
MotionEstimate estimateMotion(const FloatImage& a, const FloatImage& b, const MotionSettings& settings = {});

// Writes the frame at `phase` (clamped to [0, 1]; 0 gives a, 1 gives b) into `out`, which has the
// size of the pair. Colour and alpha are warped alike; values are never clamped.
void synthesizeFrame(const MotionEstimate& motion, const FloatImage& a, const FloatImage& b, float phase,
                     const MutableFloatImage& out);

}  // namespace vantera
