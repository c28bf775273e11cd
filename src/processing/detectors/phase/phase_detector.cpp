#include "processing/detectors/phase/phase_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include "common/number_format.h"
#include "processing/sample_count.h"

namespace tidewell {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Bins above this multiple of f_high are left out: the band-pass response there is so small
// that they change the phase by a fraction of a degree, and leaving them out keeps the cost
// per sample at a handful of bins whatever the sampling rate.
constexpr double kHighestBinOverFHigh = 3.0;
constexpr double kLongestWindowMs = 60000.0;

bool finite(double value) { return std::isfinite(value); }

// The response of an analog 2nd-order Butterworth band-pass between f_low and f_high at
// f Hz: the low-pass prototype 1 / (p^2 + sqrt(2) p + 1) with p = (s^2 + w0^2) / (B s).
std::complex<double> band_response(double f, double f_low, double f_high) {
  const std::complex<double> s(0.0, kTwoPi * f);
  const double w0_squared = kTwoPi * f_low * (kTwoPi * f_high);
  const double bandwidth = kTwoPi * (f_high - f_low);
  const std::complex<double> p = (s * s + w0_squared) / (bandwidth * s);
  return 1.0 / (p * p + std::numbers::sqrt2 * p + 1.0);
}

// Wraps an angle into [-pi, pi).
double wrap(double radians) { return radians - kTwoPi * std::floor((radians + kPi) / kTwoPi); }

Failure invalid(const char* setting, double value, const std::string& expected) {
  return Failure{std::string("Invalid ") + setting + " value: " + format_plain(value) + ". Expected " + expected + "."};
}

std::optional<Failure> check(const PhaseDetectorConfig& c, double fs) {
  if (!(fs > 0.0) || !finite(fs)) return invalid("fs", fs, "a positive number of Hz");
  if (!(c.f_low > 0.0) || !finite(c.f_low)) return invalid("f_low", c.f_low, "a positive number of Hz");
  if (!(c.f_high > c.f_low) || !(c.f_high < fs / 2.0)) {
    return invalid("f_high", c.f_high,
                   "a number of Hz above f_low (" + format_plain(c.f_low) + ") and below half the sampling rate (" +
                       format_plain(fs / 2.0) + ")");
  }
  // At least one period of f_high puts the lowest bin inside the band.
  const double shortest = 1000.0 / c.f_high;
  if (!(c.window_ms >= shortest) || !(c.window_ms <= kLongestWindowMs)) {
    return invalid("window_ms", c.window_ms,
                   "at least one period of f_high (" + format_plain(shortest) + " ms) and at most " +
                       format_plain(kLongestWindowMs) + " ms");
  }
  if (!(c.target_phase_deg >= -180.0) || !(c.target_phase_deg <= 180.0)) {
    return invalid("target_phase_deg", c.target_phase_deg, "a number of degrees from -180 to 180");
  }
  const double longest_lead = 1000.0 / c.f_high;
  if (!(c.lead_ms >= 0.0) || !(c.lead_ms <= longest_lead)) {
    return invalid("lead_ms", c.lead_ms,
                   "a number of milliseconds from 0 to one period of f_high (" + format_plain(longest_lead) + " ms)");
  }
  // The lead and the horizon together are how far ahead the phase is extrapolated; beyond one
  // period of the fastest wave in the band the prediction would skip whole cycles.
  const double longest_horizon = longest_lead - c.lead_ms;
  if (!(c.horizon_ms >= 0.0) || !(c.horizon_ms <= longest_horizon)) {
    return invalid("horizon_ms", c.horizon_ms,
                   "a number of milliseconds from 0 to one period of f_high less lead_ms (" +
                       format_plain(longest_horizon) + " ms)");
  }
  if (!finite(c.amplitude_z_threshold)) {
    return invalid("amplitude_z_threshold", c.amplitude_z_threshold, "a finite number");
  }
  if (!(c.amplitude_time_constant_ms > 0.0) || !finite(c.amplitude_time_constant_ms)) {
    return invalid("amplitude_time_constant_ms", c.amplitude_time_constant_ms, "a positive number of milliseconds");
  }
  if (c.min_frequency_hz && (!(*c.min_frequency_hz >= 0.0) || !finite(*c.min_frequency_hz))) {
    return invalid("min_frequency_hz", *c.min_frequency_hz, "a number of Hz of 0 or more");
  }
  if (c.max_frequency_hz) {
    const double lowest = c.min_frequency_hz ? *c.min_frequency_hz : 0.0;
    if (!(*c.max_frequency_hz > lowest) || !finite(*c.max_frequency_hz)) {
      return invalid("max_frequency_hz", *c.max_frequency_hz,
                     c.min_frequency_hz ? "a number of Hz above min_frequency_hz (" + format_plain(lowest) + ")"
                                        : std::string("a positive number of Hz"));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<PhaseDetector>> PhaseDetector::create(const PhaseDetectorConfig& config,
                                                             const SignalProcessorConfig& settings) {
  if (std::optional<Failure> failure = check(config, settings.fs)) return std::move(*failure);
  const std::uint64_t window = ms_to_samples(config.window_ms, settings.fs);
  // One period of f_high is above two samples (f_high < fs / 2), but the truncation to whole
  // samples can still leave a window too short to hold a bin below the Nyquist frequency.
  if (window < 3) {
    return invalid("window_ms", config.window_ms, "a window of at least 3 samples");
  }
  return std::unique_ptr<PhaseDetector>(new PhaseDetector(config, settings.fs, static_cast<std::size_t>(window)));
}

PhaseDetector::PhaseDetector(const PhaseDetectorConfig& config, double fs, std::size_t window)
    : config_(config),
      input_keys_{filtered_sample_key(config.filter_id)},
      output_keys_{component_key("detectors", config.id, "phase_deg"),
                   component_key("detectors", config.id, "envelope"),
                   component_key("detectors", config.id, "frequency_hz"),
                   component_key("detectors", config.id, "envelope_z_score"),
                   detected_key(config.id),
                   predicted_next_maxima_index_key(config.id)},
      fs_(fs),
      target_rad_(config.target_phase_deg * (kPi / 180.0)),
      look_ahead_s_((config.lead_ms + config.horizon_ms) / 1000.0),
      look_ahead_samples_(look_ahead_s_ * fs),
      lead_whole_samples_(ms_to_samples(config.lead_ms, fs)),
      envelope_rate_(1.0 / std::max(1.0, config.amplitude_time_constant_ms / 1000.0 * fs)),
      window_(window, 0.0) {
  const double n = static_cast<double>(window);
  for (std::size_t k = 1; 2 * k < window && static_cast<double>(k) * fs / n <= kHighestBinOverFHigh * config.f_high;
       ++k) {
    bins_.push_back(k);
    rotations_.push_back(std::polar(1.0, kTwoPi * static_cast<double>(k) / n));
    weights_.push_back(2.0 * band_response(static_cast<double>(k) * fs / n, config.f_low, config.f_high) / n);
  }
  state_.sums.assign(bins_.size(), {0.0, 0.0});
  saved_.sums.assign(bins_.size(), {0.0, 0.0});
  overwritten_.reserve(window);
  twiddles_.reserve(window);
  for (std::size_t m = 0; m < window; ++m) twiddles_.push_back(std::polar(1.0, kTwoPi * static_cast<double>(m) / n));
}

void PhaseDetector::process(SampleResults& results, std::uint64_t index) {
  step(MapReader<Input>{results, input_keys_}, MapWriter<Output>{results, output_keys_}, index);
}

void PhaseDetector::process_columns(ChunkColumns& columns, std::uint64_t first_index) {
  for_each_sample<Input, Output>(
      columns, input_keys_, output_keys_,
      [&](const auto& in, auto out, std::size_t position) { step(in, out, first_index + position); });
}

template <typename Reader, typename Writer>
void PhaseDetector::step(const Reader& in, Writer out, std::uint64_t index) {
  const double x = in.get_or(Input::filtered_sample, 0.0);
  const std::size_t n = window_.size();
  const double leaving = window_[state_.next];
  if (overwritten_.size() < n) overwritten_.push_back(leaving);
  window_[state_.next] = x;
  state_.next = state_.next + 1 == n ? 0 : state_.next + 1;
  ++state_.seen;

  // Sliding DFT: rotate every bin by one sample, add the newest value at age 0 and take out
  // the one that left (whose twiddle w^(kN) is 1). Once per window the bins are summed
  // afresh, so that rounding cannot pile up over a night.
  if (state_.next == 0) {
    refresh_sums();
  } else {
    const double change = x - leaving;
    for (std::size_t b = 0; b < state_.sums.size(); ++b) state_.sums[b] = rotations_[b] * state_.sums[b] + change;
  }

  // The analytic value at the window's last sample: the inverse DFT there of the weighted
  // positive-frequency bins.
  std::complex<double> analytic(0.0, 0.0);
  for (std::size_t b = 0; b < state_.sums.size(); ++b) analytic += weights_[b] * state_.sums[b];
  const double phase = std::atan2(analytic.imag(), analytic.real());
  const double envelope = std::sqrt(analytic.real() * analytic.real() + analytic.imag() * analytic.imag());
  const std::complex<double> advance = analytic * std::conj(state_.previous_analytic);
  const double frequency = std::atan2(advance.imag(), advance.real()) * fs_ / kTwoPi;
  state_.previous_analytic = analytic;

  // Envelope statistics: a plain running mean until the time constant has passed, then
  // exponentially weighted, so that the gate follows the recording as it changes.
  const double rate = std::max(1.0 / static_cast<double>(state_.seen), envelope_rate_);
  state_.envelope_mean += rate * (envelope - state_.envelope_mean);
  state_.envelope_mean_square += rate * (envelope * envelope - state_.envelope_mean_square);
  const double deviation =
      std::sqrt(std::max(0.0, state_.envelope_mean_square - state_.envelope_mean * state_.envelope_mean));
  const double z = deviation > 0.0 ? (envelope - state_.envelope_mean) / deviation : 0.0;

  out.set(Output::phase_deg, phase * (180.0 / kPi));
  out.set(Output::envelope, envelope);
  out.set(Output::frequency_hz, frequency);
  out.set(Output::envelope_z_score, z);

  // The firing point is the target phase less the phase the wave advances during the lead
  // and the horizon: the pulse is decided one horizon before it is due, so that a host that
  // receives the samples in chunks still has it in time. The point is passed when the offset
  // from it turns from negative to non-negative in a small step (the wrap from +pi to -pi
  // half a cycle later is a large one). The first such crossing after the phase has been at
  // least a quarter cycle away uses up the cycle, whether the gate lets the pulse through or
  // not.
  const double f_lead = std::clamp(frequency, config_.f_low, config_.f_high);
  const double offset = wrap(phase + kTwoPi * f_lead * look_ahead_s_ - target_rad_);
  const bool crossing = state_.previous_offset < 0.0 && offset >= 0.0 && offset - state_.previous_offset < kPi;
  if (crossing && state_.armed && state_.seen >= n) {
    state_.armed = false;
    const bool in_range = (!config_.min_frequency_hz || frequency >= *config_.min_frequency_hz) &&
                          (!config_.max_frequency_hz || frequency <= *config_.max_frequency_hz);
    if (z >= config_.amplitude_z_threshold && in_range) {
      // The target lies look_ahead_samples_ ahead of the firing point, which was passed
      // offset / (2 pi f) seconds ago; the pulse is due one lead before the target, about
      // one horizon from now.
      const double to_target = look_ahead_samples_ - offset / (kTwoPi * f_lead) * fs_;
      const std::uint64_t target = index + saturating_to_u64(std::round(to_target));
      const std::uint64_t due = std::max(index, target - std::min(target, lead_whole_samples_));
      out.set(Output::detected, 1.0);
      out.set(Output::predicted_next_maxima_index, static_cast<double>(due));
    } else {
      out.set(Output::detected, 0.0);
    }
  }
  if (std::fabs(offset) >= kPi / 2.0) state_.armed = true;
  state_.previous_offset = offset;
}

// Copying the state reuses the saved bin sums' storage, and the list of overwritten values
// was sized for a whole window when the detector was built, so neither allocates.
void PhaseDetector::checkpoint() {
  saved_ = state_;
  overwritten_.clear();
}

void PhaseDetector::rollback() noexcept {
  std::swap(state_, saved_);
  std::size_t position = state_.next;
  for (const double value : overwritten_) {
    window_[position] = value;
    position = position + 1 == window_.size() ? 0 : position + 1;
  }
  overwritten_.clear();
}

// Sums every kept bin over the whole window; called when the ring has just wrapped, so the
// newest value (age 0) is the last element and the value of age d is at N - 1 - d.
void PhaseDetector::refresh_sums() {
  const std::size_t n = window_.size();
  for (std::size_t b = 0; b < bins_.size(); ++b) {
    std::complex<double> sum(0.0, 0.0);
    std::size_t twiddle = 0;  // (k d) mod N
    for (std::size_t d = 0; d < n; ++d) {
      sum += window_[n - 1 - d] * twiddles_[twiddle];
      twiddle += bins_[b];
      if (twiddle >= n) twiddle -= n;
    }
    state_.sums[b] = sum;
  }
}

}  // namespace tidewell
