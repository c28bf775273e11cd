// The pulse time of a firing: the wall clock at the firing plus the delay until the predicted
// sample, in seconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace tidewell {

struct PulseTime {
  enum class Status {
    ok,
    bad_rate,            // fs is not a positive finite number
    clock_before_epoch,  // the wall clock reads before 1970
    too_far_ahead,       // the delay or the sum cannot be represented
  };
  Status status;
  double seconds;  // meaningful with Status::ok only
};

// `wall_clock` + `samples_ahead` / `fs` seconds: whole seconds as double plus the nanoseconds
// divided by 1e9, the delay rounded to whole nanoseconds before it is added.
PulseTime pulse_time(std::chrono::system_clock::time_point wall_clock, std::uint64_t samples_ahead, double fs);

}  // namespace tidewell
