#include "processing/signal_processor/pulse_time.h"

#include <cmath>
#include <limits>
#include <optional>

namespace tidewell {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Pulse times are computed for trigger indices fewer than this many samples ahead; a firing
// farther ahead is refused like one behind the index.
constexpr std::uint64_t kMaxSamplesAhead = std::uint64_t{1} << 63;

// A point in time as whole seconds and nanoseconds (0 to 1e9 - 1) since the Unix epoch.
// Holding the seconds apart keeps delays of any representable length at nanosecond precision.
struct SecondsAndNanos {
  std::int64_t seconds;
  std::int64_t nanos;
};

// The delay as whole seconds plus nanoseconds rounded to nearest, or nothing when its seconds
// do not fit. `delay` must be finite and not negative.
std::optional<SecondsAndNanos> split_delay(double delay) {
  if (!(delay < 9223372036854775808.0)) return std::nullopt;  // 2^63 seconds
  const auto seconds = static_cast<std::int64_t>(delay);
  // Exact: the integral part of a double is representable and so is what remains of it.
  const double fraction = delay - static_cast<double>(seconds);
  SecondsAndNanos split{seconds, std::llround(fraction * 1e9)};
  if (split.nanos == kNanosPerSecond) {
    if (split.seconds == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    split = {split.seconds + 1, 0};
  }
  return split;
}

// `time` + `delay`, or nothing when the seconds overflow.
std::optional<SecondsAndNanos> add(SecondsAndNanos time, SecondsAndNanos delay) {
  std::int64_t nanos = time.nanos + delay.nanos;
  std::int64_t carry = 0;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    carry = 1;
  }
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(time.seconds, delay.seconds, &seconds) ||
      __builtin_add_overflow(seconds, carry, &seconds)) {
    return std::nullopt;
  }
  return SecondsAndNanos{seconds, nanos};
}

}  // namespace

PulseTime pulse_time(std::chrono::system_clock::time_point wall_clock, std::uint64_t samples_ahead, double fs) {
  if (!(fs > 0.0) || !std::isfinite(fs)) return {PulseTime::Status::bad_rate, 0.0};
  const double delay = static_cast<double>(samples_ahead) / fs;
  const std::int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock.time_since_epoch()).count();
  if (wall_ns < 0) return {PulseTime::Status::clock_before_epoch, 0.0};
  const SecondsAndNanos now{wall_ns / kNanosPerSecond, wall_ns % kNanosPerSecond};
  std::optional<SecondsAndNanos> due;
  if (samples_ahead < kMaxSamplesAhead && std::isfinite(delay)) {
    if (const std::optional<SecondsAndNanos> split = split_delay(delay)) due = add(now, *split);
  }
  if (!due) return {PulseTime::Status::too_far_ahead, 0.0};
  return {PulseTime::Status::ok, static_cast<double>(due->seconds) + static_cast<double>(due->nanos) / 1e9};
}

}  // namespace tidewell
