// Collects the engine's diagnostic lines (registration, firing, chunk summary) through the
// diagnostics sink, so that tests read them without capturing standard error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/diagnostics.h"

namespace tidewell {

inline std::string& captured_text() {
  static std::string text;
  return text;
}

// Starts collecting, each line with its newline, as standard error would show them.
inline void capture_diagnostics() {
  captured_text().clear();
  diagnostics::set_sink([](std::string_view line) { captured_text().append(line).push_back('\n'); });
}

// Stops collecting (the lines go to standard error again) and returns what was collected.
inline std::string captured_diagnostics() {
  diagnostics::set_sink({});
  return std::exchange(captured_text(), {});
}

}  // namespace tidewell
