// Retime plans for the benchmark scripts, written as JSON on standard output:
//   plan doubling N WIDTH HEIGHT [--end-with-copy]   each of N source frames, then its
//                                                    in-between frame at 0.5 (none after the last)
//   plan between N WIDTH HEIGHT                      only the N - 1 in-between frames at 0.5
//   plan drift N WIDTH HEIGHT ZOOM STEP TY           N copies, shifted right by STEP × k, down by TY
//   plan shaken N WIDTH HEIGHT [--copies]            N entries alternating source and in-between
//                                                    frames, zoom 1.05, random shifts of up to 20 px
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "commands.h"

namespace {

struct Entry {
  long long src;
  double phase, tx, ty;
};

void printPlan(long long width, long long height, double zoom, long long count, auto&& entry) {
  std::printf("{\"width\": %lld, \"height\": %lld, \"zoom\": %.9g, \"frames\": [", width, height, zoom);
  for (long long k = 0; k < count; ++k) {
    const Entry e = entry(k);
    std::printf("%s{\"src\": %lld, \"phase\": %.9g, \"tx\": %.9g, \"ty\": %.9g}", k == 0 ? "" : ", ", e.src,
                e.phase, e.tx, e.ty);
  }
  std::printf("]}\n");
}

}  // namespace

int retimePlan(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: plan doubling|between|drift|shaken N WIDTH HEIGHT ...\n");
    return 2;
  }
  const std::string kind = argv[1];
  const long long n = std::atoll(argv[2]);
  const long long width = std::atoll(argv[3]);
  const long long height = std::atoll(argv[4]);
  const bool flag = argc > 5 && argv[argc - 1][0] == '-';
  if (kind == "doubling") {
    const long long entries = 2 * (n - 1) + (flag ? 1 : 0);
    printPlan(width, height, 1, entries, [](long long k) { return Entry{k / 2, 0.5 * double(k % 2), 0, 0}; });
  } else if (kind == "between") {
    printPlan(width, height, 1, n - 1, [](long long k) { return Entry{k, 0.5, 0, 0}; });
  } else if (kind == "drift" && argc == 8) {
    const double zoom = std::atof(argv[5]);
    const double step = std::atof(argv[6]);
    const double ty = std::atof(argv[7]);
    printPlan(width, height, zoom, n, [&](long long k) { return Entry{k, 0, step * double(k), ty}; });
  } else if (kind == "shaken") {
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> shift(-20, 20);
    printPlan(width, height, 1.05, n, [&](long long k) {
      // Six decimals, as a host writing shifts of a stabiliser would.
      const double tx = std::round(shift(random) * 1e6) / 1e6;
      const double ty = std::round(shift(random) * 1e6) / 1e6;
      return Entry{k / 2, flag ? 0 : 0.5 * double(k % 2), tx, ty};
    });
  } else {
    std::fprintf(stderr, "plan: unknown kind or arguments\n");
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
