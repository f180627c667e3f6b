// Pictures the engine's tests make and compare: four floats a pixel in linear light, rows packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel.h"
#include "base/work_pool_testonly.h"
#include "engine/engine.h"

namespace vantera {

struct Colour {
  float r = 0;
  float g = 0;
  float b = 0;
};

struct Picture {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<float> pixels;
  FloatImage view() const { return packedPlane(pixels.data(), width, height, 4); }
  MutableFloatImage mutableView() { return packedPlane(pixels.data(), width, height, 4); }
  const float* at(std::int64_t x, std::int64_t y) const { return view().row(y) + 4 * x; }
  // Colour `c`, opaque.
  void set(std::int64_t x, std::int64_t y, Colour c) {
    float* p = mutableView().row(y) + 4 * x;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 1.0f;
  }
};

// The engine's frame at `phase` between a and b.
inline Picture synthesize(const Picture& a, const Picture& b, float phase,
                          const WorkPool& pool = testPool()) {
  Picture out{a.width, a.height, std::vector<float>(a.pixels.size())};
  const MotionEstimate motion = estimateMotion(pool, a.view(), b.view());
  synthesizeFrame(pool, motion, a.view(), b.view(), phase, out.mutableView());
  return out;
}

// The plain mean of two pictures, value by value.
inline Picture mean(const Picture& a, const Picture& b) {
  Picture out = a;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = 0.5f * (a.pixels[i] + b.pixels[i]);
  return out;
}

}  // namespace vantera
