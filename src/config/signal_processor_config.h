#pragma once

#include <cstdint>

namespace tidewell {

// The processor settings, in the order the configuration reader tests for missing keys.
struct SignalProcessorConfig {
  bool verbose = false;
  double fs = 0.0;  // sampling rate in Hz
  std::uint64_t channel = 0;
  bool enable_debug_logging = false;
};

}  // namespace tidewell
