// One row of a Lucas-Kanade translation pass on 8-bit grey frames: the Gauss-Newton sums of the
// earlier frame's gradients with the residual against the later frame resampled at a sub-pixel
// shift (separable cubic weights).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vantera {

struct RegistrationSums {
  double xx = 0, xy = 0, yy = 0, bx = 0, by = 0, cost = 0;
  double count = 0;
};

struct RegistrationRow {
  // Rows y - 1, y and y + 1 of the earlier frame.
  const std::uint8_t* above = nullptr;
  const std::uint8_t* centre = nullptr;
  const std::uint8_t* below = nullptr;
  // Rows of the later frame at the shifted row's taps -1 to 2.
  std::array<const std::uint8_t*, 4> taps{};
  // Column of the later frame's first horizontal tap for pixel x0.
  int tapStart = 0;
  // Pixels x0 to x1 of the row, inclusive; x0 - 1, x1 + 1 and the taps' columns must exist.
  int x0 = 0;
  int x1 = -1;
  std::array<float, 4> wx{};
  std::array<float, 4> wy{};
};

// The sums of the row, in vector lanes whose order is fixed; `scratch` is resized as needed.
RegistrationSums registrationRowSums(const RegistrationRow& row, std::vector<float>& scratch);

// Reference: one pixel at a time, every product added in 64-bit.
RegistrationSums registrationRowSumsReference(const RegistrationRow& row);

}  // namespace vantera
