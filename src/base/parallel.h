// Work spread across all cores, in contiguous stripes of an index range.
#pragma once

#include <cstdint>
#include <functional>

namespace vantera {

// Calls `work(begin, end)` on stripes that cover [0, count) exactly once, in parallel, and
// returns when all are done. Stripes are at least `grain` long.
void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& work);

}  // namespace vantera
