// Failures as values: a status and the one line the front end prints for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantera {

// The process exit statuses: success, a failed step, and frame interpolation missing or refusing
// the size (also the probe's negative answer).
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUnsupported = 2;

// A failed step: `status` is the process exit status, `message` the text without its line feed.
struct Failure {
  int status = exitFailed;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// A failure with status 1.
inline Failure failed(std::string message) { return Failure{exitFailed, std::move(message)}; }
// A failure with status 2.
inline Failure unsupported(std::string message) { return Failure{exitUnsupported, std::move(message)}; }

// Nothing, or the failure that ended a step; the caller must look at it.
struct [[nodiscard]] Status : std::optional<Failure> {
  using std::optional<Failure>::optional;
};

// A value, or the failure that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Failure& failure() const { return std::get<Failure>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace vantera
