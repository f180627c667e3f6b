// Mode dispatch on the command line, the --check probe and the size arguments of --motion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"

namespace vantera {

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseSizeArgument(std::string_view text);

// Runs the mode that `args` (element 0 the program path) names, its work spread over `pool`;
// returns the exit status of a finished mode, or ends the process through fail.
int dispatch(const std::vector<std::string>& args, const WorkPool& pool);

}  // namespace vantera
