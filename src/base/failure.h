// Failures as values: a status and the one line the front end prints for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantera {

// A failed step: `status` is the process exit status (1 or 2), `message` the text without its
// line feed.
struct Failure {
  int status = 1;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// Nothing, or the failure that ended a step.
using Status = std::optional<Failure>;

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
