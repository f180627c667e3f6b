#include "base/parallel.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>

namespace vantera {

void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& work) {
  if (count <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t stripes = (count + grain - 1) / grain;
  if (stripes <= 1 || count > std::int64_t(INT32_MAX)) {
    work(0, count);
    return;
  }
  const int threads = std::max(1, cv::getNumThreads());
  const auto pieces = int(std::min<std::int64_t>(stripes, std::int64_t(threads) * 4));
  cv::parallel_for_(
      cv::Range(0, pieces),
      [&](const cv::Range& range) {
        const std::int64_t begin = count * range.start / pieces;
        const std::int64_t end = count * range.end / pieces;
        if (begin < end) work(begin, end);
      },
      pieces);
}

}  // namespace vantera
