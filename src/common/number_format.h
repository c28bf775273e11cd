// Text forms of numbers shared by the console lines and the trigger event log.
#pragma once

#include <chrono>
#include <string>

namespace tidewell {

// Shortest decimal text that reads back as the same double, never in exponent form and
// without a fractional part for integral values: "1", "-1", "0.1", "NaN", "inf", "-inf".
std::string format_plain(double value);

// Shortest round-trip text with at least one digit after the point ("2.0", "0.05"); exponent
// form ("1e16", "1.5e-5") for magnitudes of 1e16 and above or below 1e-4 but not zero.
std::string format_debug(double value);

// A duration as its integer part in the largest unit that fits (s, ms, µs or ns) followed by
// the non-zero remainder down to nanoseconds: "1.25ms", "830ns", "2s".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tidewell
