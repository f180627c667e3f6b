// vantera-bench: the benchmarks that need code of their own, and the retime plans that the
// peer-comparison scripts feed to the tool.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* usage;
};

// The micro benchmarks (Google Benchmark), given its own flags such as --benchmark_filter.
int microBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

constexpr Command commands[] = {
    {"micro", microBenchmarks, "[--benchmark_...]   raw vs memcpy; image loading; the engine's stages"},
    {"quality", interpolationQuality, "DATA_DIR [MINTERPOLATE_DIR]   Middlebury PSNR at phase 0.5"},
    {"fast-objects", fastObjects,
     "render DATA_DIR OUT_DIR [W H] | score OUT_DIR   small fast balls, window PSNR"},
    {"clip-score", clipScore, "WIDTH HEIGHT DROPPED.raw REBUILT.raw | --blend EVEN.raw   PSNR per frame"},
    {"motion-accuracy", motionAccuracy, "TOOL [DATA_DIR]   registration and flow error on camera shake"},
    {"shake", shakeClip, "SOURCE_W SOURCE_H W H AMPLITUDE SEED OFFSETS.tsv   windows at random offsets"},
    {"residual", shakeResidual, "W H   phaseCorrelate shift between consecutive grey frames"},
    {"plan", retimePlan, "KIND ...   a retime plan on standard output (see bench/plans.cpp)"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Command& command : commands) {
      if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
    }
  }
  std::fprintf(stderr, "usage: vantera-bench COMMAND ...\n");
  for (const Command& command : commands) std::fprintf(stderr, "  %s %s\n", command.name, command.usage);
  return 2;
}
