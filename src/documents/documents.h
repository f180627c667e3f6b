// The two job documents, a pair-interpolation order and a retime plan, and their decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantera {

struct Job {
  std::string a;
  std::string b;
  std::vector<double> phases;
  std::string out;
  bool operator==(const Job&) const = default;
};

struct Order {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<Job> jobs;
  bool operator==(const Order&) const = default;
};

struct RetimeFrame {
  std::int64_t src = 0;
  double phase = 0;
  double tx = 0;
  double ty = 0;
  bool operator==(const RetimeFrame&) const = default;
};

struct RetimePlan {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double zoom = 1;
  std::vector<RetimeFrame> frames;
  bool operator==(const RetimePlan&) const = default;
};

// Both decoders take the whole UTF-8 JSON text, after one optional byte-order mark, and give none
// for any document that breaks the rules: the text must be valid JSON; every key is required and
// case-sensitive, null counts as missing, other keys are ignored; whole numbers must be integral and fit 64
// bits (2.0 and 2e0 count as whole); strings and numbers must be of their type. For a repeated key the last
// one counts. No ranges are checked.
std::optional<Order> decodeOrder(const std::string& json);
std::optional<RetimePlan> decodePlan(const std::string& json);

// The largest document read [bytes]: 1 GiB, some 16 million plan entries.
inline constexpr std::uint64_t maxDocumentBytes = std::uint64_t(1) << 30;

// The whole content of a file, with room for the decoders' padding after it; none when the
// path cannot be opened or read (missing, unreadable, a directory) or holds more than
// maxDocumentBytes (a device such as /dev/zero included).
std::optional<std::string> readDocument(const std::string& path);

}  // namespace vantera
