// Plan and order texts for the end-to-end suites, built from the JSON text of each field, and
// the hostile parts that both the tool's and scripts/split-plan's suites feed them.
#pragma once

#include <string>

namespace vantera {

inline std::string plan(const std::string& width, const std::string& height, const std::string& zoom,
                        const std::string& frames) {
  return R"({"width": )" + width + R"(, "height": )" + height + R"(, "zoom": )" + zoom + R"(, "frames": [)" +
         frames + "]}";
}

inline std::string entry(const std::string& src, const std::string& phase, const std::string& tx = "0",
                         const std::string& ty = "0") {
  return R"({"src": )" + src + R"(, "phase": )" + phase + R"(, "tx": )" + tx + R"(, "ty": )" + ty + "}";
}

inline std::string order(const std::string& size, const std::string& a, const std::string& b,
                         const std::string& phases, const std::string& out) {
  return R"({"width": )" + size + R"(, "height": )" + size + R"(, "jobs": [{"a": ")" + a + R"(", "b": ")" +
         b + R"(", "phases": [)" + phases + R"(], "out": ")" + out + R"("}]})";
}

// The largest signed 64-bit value.
inline const std::string big = "9223372036854775807";

// Arrays nested far deeper than any decoder should recurse.
inline std::string deeplyNested() { return std::string(200000, '[') + std::string(200000, ']'); }

// 300,000 copy entries of source frame 0.
inline std::string manyEntries() {
  std::string all;
  for (int k = 0; k < 300000; ++k) all += (k ? ", " : "") + entry("0", "0");
  return all;
}

}  // namespace vantera
