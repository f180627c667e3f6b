#include "motion/motion.h"

namespace vantera {

Status motion(std::int64_t, std::int64_t, const MotionStreams&) { return std::nullopt; }

}  // namespace vantera
