/*
 * Turns one row of pixels into the sums for a Gauss-Newton step, in a four-lane form that
 * registration.cpp calls and a scalar form to compare it with. Both resample the later frame with
 * the cubic weights, subtract the earlier row to get a residual, and add up its products with the
 * earlier frame's central-difference gradients. They differ in rounding: the lanes accumulate in
 * float and widen at the end, while the scalar form widens each product before adding.
 */
#include "engine/registration_rows.h"

#include <cstring>

namespace vantera {
namespace {

using Float4 = float __attribute__((vector_size(16)));

// Copies through memcpy because the callers read at every offset k, k + 1, k + 2, which is rarely
// a multiple of 16 bytes as a plain Float4 access would need.
inline Float4 load(const float* at) {
  Float4 value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The later frame resampled vertically at column c.
inline float vertical(const RegistrationRow& row, int c) {
  return row.wy[0] * float(row.taps[0][c]) + row.wy[1] * float(row.taps[1][c]) +
         row.wy[2] * float(row.taps[2][c]) + row.wy[3] * float(row.taps[3][c]);
}

}  // namespace

RegistrationSums registrationRowSumsReference(const RegistrationRow& row) {
  RegistrationSums sums;
  for (int x = row.x0; x <= row.x1; ++x) {
    // With x0 = 1 and tapStart = 2, pixel 5 reads columns 6 to 9, and wx[1] weighs column 7, the
    // one at the whole-pixel shift.
    const int c = row.tapStart + (x - row.x0);
    const float sample = row.wx[0] * vertical(row, c) + row.wx[1] * vertical(row, c + 1) +
                         row.wx[2] * vertical(row, c + 2) + row.wx[3] * vertical(row, c + 3);
    const float residual = sample - float(row.centre[x]);
    const float gx = 0.5f * (float(row.centre[x + 1]) - float(row.centre[x - 1]));
    const float gy = 0.5f * (float(row.below[x]) - float(row.above[x]));
    sums.xx += double(gx * gx);
    sums.xy += double(gx * gy);
    sums.yy += double(gy * gy);
    sums.bx += double(gx * residual);
    sums.by += double(gy * residual);
    sums.cost += double(residual * residual);
  }
  sums.count = double(row.x1 - row.x0 + 1);
  return sums;
}

RegistrationSums registrationRowSums(const RegistrationRow& row, std::vector<float>& scratch) {
  const int n = row.x1 - row.x0 + 1;
  // Must come before the resize, where a negative n would turn into a huge size.
  if (n <= 0) return {};
  // Plain loops first (they vectorise as they stand): the vertical resampling, the earlier row
  // as floats from x0 - 1, and its vertical gradient.
  scratch.resize(3 * std::size_t(n) + 8);
  float* column = scratch.data();
  // The resampled row needs n + 3 entries, as the last pixel's four taps end at n + 2. For n = 10
  // the three parts take 13 + 12 + 10 = 35 floats.
  float* centre = column + n + 3;
  float* gradientY = centre + n + 2;
  for (int k = 0; k < n + 3; ++k) column[k] = vertical(row, row.tapStart + k);
  const std::uint8_t* earlier = row.centre + row.x0 - 1;
  for (int k = 0; k < n + 2; ++k) centre[k] = float(earlier[k]);
  const std::uint8_t* above = row.above + row.x0;
  const std::uint8_t* below = row.below + row.x0;
  for (int k = 0; k < n; ++k) gradientY[k] = 0.5f * (float(below[k]) - float(above[k]));

  Float4 xx{}, xy{}, yy{}, bx{}, by{}, cost{};
  const Float4 w0 = {row.wx[0], row.wx[0], row.wx[0], row.wx[0]};
  const Float4 w1 = {row.wx[1], row.wx[1], row.wx[1], row.wx[1]};
  const Float4 w2 = {row.wx[2], row.wx[2], row.wx[2], row.wx[2]};
  const Float4 w3 = {row.wx[3], row.wx[3], row.wx[3], row.wx[3]};
  const Float4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const Float4 sample = w0 * load(column + k) + w1 * load(column + k + 1) + w2 * load(column + k + 2) +
                          w3 * load(column + k + 3);
    // centre starts at x0 - 1, so entry k + 1 is pixel x0 + k.
    const Float4 residual = sample - load(centre + k + 1);
    const Float4 gx = half * (load(centre + k + 2) - load(centre + k));
    const Float4 gy = load(gradientY + k);
    xx += gx * gx;
    xy += gx * gy;
    yy += gy * gy;
    bx += gx * residual;
    by += gy * residual;
    cost += residual * residual;
  }
  // The last pixels go into the lanes in turn.
  for (int lane = 0; k < n; ++k, ++lane) {
    const float sample = row.wx[0] * column[k] + row.wx[1] * column[k + 1] + row.wx[2] * column[k + 2] +
                         row.wx[3] * column[k + 3];
    const float residual = sample - centre[k + 1];
    const float gx = 0.5f * (centre[k + 2] - centre[k]);
    const float gy = gradientY[k];
    // With n = 10, pixels 8 and 9 land in lanes 0 and 1.
    xx[lane] += gx * gx;
    xy[lane] += gx * gy;
    yy[lane] += gy * gy;
    bx[lane] += gx * residual;
    by[lane] += gy * residual;
    cost[lane] += residual * residual;
  }
  RegistrationSums sums;
  for (int lane = 0; lane < 4; ++lane) {
    sums.xx += double(xx[lane]);
    sums.xy += double(xy[lane]);
    sums.yy += double(yy[lane]);
    sums.bx += double(bx[lane]);
    sums.by += double(by[lane]);
    sums.cost += double(cost[lane]);
  }
  sums.count = double(n);
  return sums;
}

}  // namespace vantera
