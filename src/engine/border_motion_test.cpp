#include "engine/border_motion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "base/work_pool_testonly.h"

namespace vantera {
namespace {

// Flows of a 48 x 16 pair laid out along u (towards the edge the content goes to) and v across:
// still ground held both ways up to u = `still`; beyond it, a part moving `move` along u whose
// first `held` pixels land inside the other frame and are found both ways, the rest (those that
// land past the edge, or the whole part where `held` is 0) given noise that comes back nowhere.
struct BorderFlowCase {
  bool acrossRows = true;  // u along the rows (to the right), else along the columns (upwards)
  int still = 0;
  int move = 0;
  int held = 0;
  bool taken = false;  // whether the part past the edge is to take `move`
};

void PrintTo(const BorderFlowCase& c, std::ostream* os) {
  *os << "from " << c.still << (c.acrossRows ? " rightwards " : " upwards ") << c.move << ", " << c.held
      << " held";
}

constexpr int length = 48;
constexpr int breadth = 16;

class BorderMotion : public testing::TestWithParam<BorderFlowCase> {};

TEST_P(BorderMotion, CarriesWhatLeavesWithThePartStillInView) {
  const BorderFlowCase& c = GetParam();
  const std::int64_t w = c.acrossRows ? length : breadth;
  const std::int64_t h = c.acrossRows ? breadth : length;
  MotionField forward{w, h, 2 * std::size_t(w), std::vector<float>(2 * std::size_t(w * h))};
  MotionField backward = forward;
  // The pixel at (u, v) and a motion along u, in the field's own axes.
  const auto at = [&](auto& field, int u, int v) {
    return c.acrossRows ? field.row(v) + 2 * u : field.row(length - 1 - u) + 2 * v;
  };
  const auto set = [&](float* p, float along, float across) {
    p[c.acrossRows ? 0 : 1] = c.acrossRows ? along : -along;
    p[c.acrossRows ? 1 : 0] = across;
  };
  for (int v = 0; v < breadth; ++v) {
    for (int u = c.still; u < length; ++u) {
      const bool found = u < c.still + c.held;
      set(at(forward, u, v), found ? float(c.move) : -5.0f + float(u % 3), found ? 0.0f : 3.0f);
    }
    // Where the found part lands, the other frame's pixels come back; the ground it left shows
    // in the other frame only, and its pixels there come back nowhere.
    for (int u = c.still; u < length; ++u) {
      const bool lands = u >= c.still + c.move && u < c.still + c.move + c.held;
      set(at(backward, u, v), lands ? -float(c.move) : 7.0f, lands ? 0.0f : -4.0f);
    }
  }
  const MotionField searched = forward;
  extendMotionPastBorders(testPool(), forward, backward);
  for (int v = 0; v < breadth; ++v) {
    for (int u = 0; u < length; ++u) {
      const float* before = at(searched, u, v);
      float want[2] = {before[0], before[1]};
      if (c.taken && u >= c.still + c.held) set(want, float(c.move), 0.0f);
      const float* got = at(forward, u, v);
      EXPECT_EQ(got[0], want[0]) << "at " << u << ", " << v;
      EXPECT_EQ(got[1], want[1]) << "at " << u << ", " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BorderMotion,
    testing::Values(BorderFlowCase{true, 24, 12, 12, true}, BorderFlowCase{false, 24, 12, 12, true},
                    // Nothing of the part is found both ways: the ground beside it does not carry
                    // it out, and how far it went is not for the flows to tell.
                    BorderFlowCase{true, 40, 12, 0, false}));

}  // namespace
}  // namespace vantera
