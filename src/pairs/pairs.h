// The pair-interpolation mode: for every job of an order, in-between frames of two image files
// written to the job's output file, and a "done <n>" line per finished job.
#pragma once

#include "base/failure.h"
#include "documents/documents.h"
#include "platform/image_files/image_files.h"
#include "platform/interpolation/interpolation.h"
#include "platform/rendering/rendering.h"

namespace vantera {

// Runs every job of `order`. None when all jobs were written, otherwise the failure that ended
// the run; files and lines of earlier jobs stay. Images are decoded by `images`; "done" lines go
// to `outFd`.
Status runOrder(const Order& order, FrameInterpolation& interpolation, RenderContext& context,
                ImageFiles& images, const WorkPool& pool, int outFd);

}  // namespace vantera
