// Dense optical flow by coarse-to-fine patch search. At every level of a pyramid, square patches
// on a regular grid each find their displacement by Gauss-Newton descent on the mean-normalised
// difference of the two pictures, starting from the best of the coarser level's motion and their
// neighbours' results; each pixel then takes the patches' displacements over it, weighted by how
// well each explains it, and on the finest level a pixel near a motion edge takes a nearby pixel's
// motion where that explains its 3 x 3 neighbourhood far better, so that motion edges follow the
// picture's. On the coarser levels but the first, a poorly fitting patch (on the
// coarsest every patch) also tries every whole-pixel displacement near its own, so that an object
// that moved further than the descent follows is found at the first level that resolves it. On
// the finest level a poorly fitting patch also searches a wide grid of every second whole-pixel
// displacement, neighbouring patches each a grid of their own (a clear gain is taken at once, a
// lesser one where the other direction finds its reverse, either only where no other displacement
// fits nearly as well), and each direction then tries the reverse of what the other found where it
// lands, so that a small object found one way is found both ways; before and after that, poorly
// fitting patches take over a neighbour's displacement that fits them far better, so that a
// motion found for part of a small object covers all of it.
//
// Written for the interpolation engine's needs: both directions of a pair are searched together
// across all cores, the pyramid of a frame is built once and serves both, and the result depends
// only on the two pictures, never on the number of threads or on the processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel.h"
#include "base/plane.h"

namespace vantera {

// The side of a search patch [pixels]; the descent's inner loops are written for eight.
inline constexpr int flowPatchSize = 8;
// How far beyond the picture's edge a displaced patch may reach [pixels].
inline constexpr int flowBorder = 16;
// Displacements the wide search weighs at once.
inline constexpr int wideLanes = 8;

// One level of a flow pyramid: the grey picture, with a replicated border so that displaced
// patches may reach past the picture's edge, and its gradients.
struct FlowLevel {
  int width = 0;
  int height = 0;
  Plane<float> padded;           // (width + 2 border) x (height + 2 border)
  PlaneSet<float, 2> gradients;  // d grey / dx, then d grey / dy; packed rows
  // On level 0 only, for the wide search: the padded picture's columns split by parity (plane 0
  // the even ones), so that displacements two pixels apart are one run of memory; and, split
  // alike, the spread (the sum of squared deviations from their mean) of the patch-sized square
  // at each position of the padded picture. Each row ends in wideLanes zeros for the search's last
  // lanes.
  PlaneSet<float, 2> columnsByParity;
  PlaneSet<float, 2> spreadsByParity;
  // Pixel (x, y) of the picture; x and y may reach flowBorder pixels past its edges.
  const float* at(int x, int y) const { return padded.row(y + flowBorder) + std::size_t(x + flowBorder); }
};

// Level 0 is the picture itself; each further level halves it.
struct FlowPyramid {
  std::vector<FlowLevel> levels;
};

struct FlowSearch {
  int patchStride = 3;  // grid spacing of the patches [pixels]
  int iterations = 25;  // descent steps per patch and level at most
};

// Builds the pyramid of a grey picture (any scale of values), as deep as the patch search goes
// for its size, into `pyramid`, whose memory is reused. Pictures below a patch a side get no
// levels.
void buildFlowPyramid(const WorkPool& pool, const PlaneView<const float>& grey, FlowPyramid& pyramid);

// The motion of every pixel of a towards b and of b towards a [pixels], two floats (x, y) per
// pixel, packed rows; a and b have the same size. Empty pyramids give empty fields.
void patchFlows(const WorkPool& pool, const FlowPyramid& a, const FlowPyramid& b, const FlowSearch& search,
                Plane<float>& forward, Plane<float>& backward);

}  // namespace vantera
