#pragma once

#include <cstdint>
#include <limits>

namespace tidewell {

// Truncates toward zero into an unsigned 64-bit count, saturating: NaN and values below 0
// give 0, values at or above 2^64 give the largest count.
constexpr std::uint64_t saturating_to_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// A duration in milliseconds as a number of samples at `fs` Hz: (ms / 1000) * fs, in that order.
constexpr std::uint64_t ms_to_samples(double milliseconds, double fs) {
  return saturating_to_u64((milliseconds / 1000.0) * fs);
}

}  // namespace tidewell
