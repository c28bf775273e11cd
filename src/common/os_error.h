#pragma once

#include <string>

namespace tidewell {

// The system's description of an errno value, safe to call from any thread.
std::string os_error_text(int error);

}  // namespace tidewell
