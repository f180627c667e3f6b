// Readable names for parametrised test cases: each case record carries a `name` field.
#pragma once

#include <string>

namespace vantera {

inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace vantera
