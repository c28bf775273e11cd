#pragma once

#include <string>

#include "common/result.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell {

// Reads and parses the configuration file at `config_path` and builds the processor it
// describes: the processor first, then all filters, all detectors and all triggers, each
// in file order. Fails with the first failure's message; nothing built survives a failure.
Result<SignalProcessor> from_config(const std::string& config_path);

}  // namespace tidewell
