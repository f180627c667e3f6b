// The motion measures on arbitrary flow fields and frames. Input: bytes 0 to 3 give the frame's
// and the flow field's width and height (1 to 16 each), byte 4 the row padding of the field in
// floats; then the field's floats, then the frame's BGRA bytes, both repeated as needed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/work_pool_testonly.h"
#include "motion/measures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::int64_t width = data[0] % 16 + 1;
  const std::int64_t height = data[1] % 16 + 1;
  const std::int64_t flowWidth = data[2] % 16 + 1;
  const std::int64_t flowHeight = data[3] % 16 + 1;
  const std::size_t padding = data[4] % 4;
  const std::uint8_t* rest = data + 5;
  const std::size_t restSize = size - 5;

  const std::size_t rowFloats = std::size_t(flowWidth) * 2 + padding;
  std::vector<float> field(rowFloats * std::size_t(flowHeight));
  auto* fieldBytes = reinterpret_cast<std::uint8_t*>(field.data());
  for (std::size_t i = 0; i < field.size() * sizeof(float); ++i) fieldBytes[i] = rest[i % restSize];
  std::vector<std::byte> frame(std::size_t(width * height * 4));
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::byte(rest[(i * 7 + 3) % restSize]);

  std::vector<float> weight(std::size_t(width * height));
  vantera::frameWeight(vantera::packedPlane<const std::byte>(frame.data(), width, height, 4),
                       vantera::packedPlane(weight.data(), width, height), vantera::testPool());
  for (const float w : weight) {
    if (!(w >= 0.0f)) __builtin_trap();
  }
  const vantera::FlowField flow{reinterpret_cast<const std::byte*>(field.data()), flowWidth, flowHeight,
                                rowFloats * sizeof(float)};
  const auto measures = vantera::flowMeasures(
      flow, vantera::packedPlane<const float>(weight.data(), width, height), vantera::testPool());
  const std::string line =
      vantera::motionLine(std::int64_t(data[5]), measures, double(measures.medianX), 0.0);
  if (line.rfind("m ", 0) != 0) __builtin_trap();
  return 0;
}
