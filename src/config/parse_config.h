#pragma once

#include <string_view>

#include "common/result.h"
#include "config/config.h"

namespace tidewell {

// Reads the whole text of a configuration file into a Config, or fails with one message
// naming the offending node's path and position. Has no side effects.
Result<Config> parse_config(std::string_view text);

}  // namespace tidewell
