// Failures as values: a status and the one line the front end prints for it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// Every failure the tool reports on standard error, named where it happens; its sentence and
// status come from one table (failure.cpp), so each text is written once.
enum class Fault {
  usage,                     // Aufruf: vantera-interp <auftrag.json>
  motionUsage,               // Aufruf: vantera-interp --motion <breite> <höhe>
  orderUnreadable,           // Auftrag nicht lesbar
  planUnreadable,            // Plan nicht lesbar
  interpolationUnavailable,  // Bildinterpolation von macOS nicht verfügbar (status 2)
  sizeUnsupported,           // Bildgröße <W> x <H> wird nicht unterstützt (status 2)
  sessionNotStarted,         // Sitzung nicht gestartet: <error>
  parametersInvalid,         // Parameter für <subject> ungültig
  interpolationFailed,       // Interpolation fehlgeschlagen bei <subject>: <error>
  imageUnreadable,           // Bild nicht lesbar: <path>
  imageNotWritten,           // Bild nicht geschrieben: <path>
  noMemory,                  // Kein Speicher für Bildpuffer
  bufferUnreadable,          // Bildpuffer nicht lesbar
  streamBreaksOff,           // Strom endet mitten im Frame
  inputUnreadable,           // Eingabe nicht lesbar
  outputNotWritten,          // Ausgabe nicht geschrieben
  noInterpolation,           // Keine Interpolation eingerichtet
  sourceEnds,                // Quelle endet vor Frame <i>
  frameDropped,              // Frame <i> ist schon verworfen
  vision,                    // Vision: <error>
  noFlow,                    // Kein optischer Fluss bei Frame <i>
};

// The failure `fault` names, its sentence completed by `details` in the order of the comments
// above (a subject, a path, an index, a service's own text).
Failure fault(Fault fault, std::initializer_list<std::string_view> details = {});

// A failure with status 1 in a service's own words, which a Fault's sentence then quotes.
inline Failure failed(std::string message) { return Failure{exitFailed, std::move(message)}; }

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
