/*
 * Builds a Failure from a Fault: the enum's value picks a row of one table, and the details fill
 * the row's {} places from left to right. A compile-time check holds the rows to the enum's order,
 * which lets the lookup be a plain index.
 */
#include "base/failure.h"

#include <array>

namespace vantera {
namespace {

// One row of the table; `text` views a string literal, so it stays valid for the whole run.
struct Sentence {
  Fault fault;
  int status;
  std::string_view text;  // "{}" where a detail goes
};

// The sentences, in the order of Fault.
constexpr std::array sentences = {
    Sentence{Fault::usage, exitFailed, "Aufruf: vantera-interp <auftrag.json>"},
    Sentence{Fault::motionUsage, exitFailed, "Aufruf: vantera-interp --motion <breite> <höhe>"},
    Sentence{Fault::orderUnreadable, exitFailed, "Auftrag nicht lesbar"},
    Sentence{Fault::planUnreadable, exitFailed, "Plan nicht lesbar"},
    Sentence{Fault::interpolationUnavailable, exitUnsupported, "Bildinterpolation von macOS nicht verfügbar"},
    Sentence{Fault::sizeUnsupported, exitUnsupported, "Bildgröße {} x {} wird nicht unterstützt"},
    Sentence{Fault::sessionNotStarted, exitFailed, "Sitzung nicht gestartet: {}"},
    Sentence{Fault::parametersInvalid, exitFailed, "Parameter für {} ungültig"},
    Sentence{Fault::interpolationFailed, exitFailed, "Interpolation fehlgeschlagen bei {}: {}"},
    Sentence{Fault::imageUnreadable, exitFailed, "Bild nicht lesbar: {}"},
    Sentence{Fault::imageNotWritten, exitFailed, "Bild nicht geschrieben: {}"},
    Sentence{Fault::noMemory, exitFailed, "Kein Speicher für Bildpuffer"},
    Sentence{Fault::bufferUnreadable, exitFailed, "Bildpuffer nicht lesbar"},
    Sentence{Fault::streamBreaksOff, exitFailed, "Strom endet mitten im Frame"},
    Sentence{Fault::inputUnreadable, exitFailed, "Eingabe nicht lesbar"},
    Sentence{Fault::outputNotWritten, exitFailed, "Ausgabe nicht geschrieben"},
    Sentence{Fault::noInterpolation, exitFailed, "Keine Interpolation eingerichtet"},
    Sentence{Fault::sourceEnds, exitFailed, "Quelle endet vor Frame {}"},
    Sentence{Fault::frameDropped, exitFailed, "Frame {} ist schon verworfen"},
    Sentence{Fault::vision, exitFailed, "Vision: {}"},
    Sentence{Fault::noFlow, exitFailed, "Kein optischer Fluss bei Frame {}"},
};

// Compares each row with the Fault of the same number, so two swapped rows stop the build instead
// of giving a wrong sentence.
constexpr bool inFaultOrder() {
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    if (sentences[k].fault != Fault(k)) return false;
  }
  return true;
}
static_assert(inFaultOrder(), "one sentence per fault, in the order of Fault");

}  // namespace

Failure fault(Fault fault, std::initializer_list<std::string_view> details) {
  const Sentence& sentence = sentences[std::size_t(fault)];
  Failure made{sentence.status, {}};
  const std::string_view* detail = details.begin();
  std::string_view rest = sentence.text;
  // For sizeUnsupported with "1920" and "-3" this appends "Bildgröße ", 1920, " x " and -3, and
  // leaves " wird nicht unterstützt" for the last append. Only the table's text is searched, so a
  // "{}" inside a detail stays as it is.
  for (std::size_t at; (at = rest.find("{}")) != std::string_view::npos; rest.remove_prefix(at + 2)) {
    made.message.append(rest.substr(0, at));
    // A place without a detail is left empty; details beyond the last place are ignored.
    if (detail != details.end()) made.message.append(*detail++);
  }
  made.message.append(rest);
  return made;
}

}  // namespace vantera
