#include "processing/detectors/phase/phase_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include "common/number_format.h"
#include "processing/sample_count.h"

namespace tidewell {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kTurnsPerRadian = 0.5 / std::numbers::pi;
// Bins above this multiple of f_high are left out: the band-pass response there is so small
// that they change the phase by a fraction of a degree, and leaving them out keeps the cost
// per sample at a handful of bins whatever the sampling rate.
constexpr double kHighestBinOverFHigh = 3.0;
constexpr double kLongestWindowMs = 60000.0;
constexpr double kMostBinUpdatesPerSecond = 2e7;
// Envelopes of slow waves stay within a few deviations of their running mean; see step().
constexpr double kLargestCountedZ = 5.0;
// An envelope this far above the mean is an artefact; see step().
constexpr double kArtefactZ = 20.0;
// The longest artefact the envelope statistics skip; a longer rise is the recording's own.
constexpr double kLongestSkippedMs = 30000.0;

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
double wrap(double radians) { return radians - kTwoPi * std::floor((radians + kPi) * kTurnsPerRadian); }

// The same for a difference of two wrapped angles, which lies within one turn of the range.
double wrap_once(double radians) {
  if (radians >= kPi) return radians - kTwoPi;
  if (radians < -kPi) return radians + kTwoPi;
  return radians;
}

// How many DFT bins the detector keeps for a window of `window` samples: k = 1 up to the last
// one below the Nyquist frequency and at most kHighestBinOverFHigh times f_high.
std::uint64_t kept_bins(std::uint64_t window, double fs, double f_high) {
  const double n = static_cast<double>(window);
  const double highest = kHighestBinOverFHigh * f_high;
  const auto within = [&](std::uint64_t k) { return static_cast<double>(k) * fs / n <= highest; };
  auto k = static_cast<std::uint64_t>(std::min(std::floor(highest * n / fs), n));
  while (k > 0 && !within(k)) --k;
  while (k + 1 <= window && within(k + 1)) ++k;
  return std::min(k, (window - 1) / 2);
}

// sums[b] <- rotation[b] sums[b] + weight[b] value, for every pair of bins, as complex numbers
// whose real and imaginary parts lie in separate arrays; returns the new sums' total, kept as two
// partial sums, even and odd bins, one in each half of a pair. Every step is the same for the two
// bins of a pair, so that the loop runs on two-wide vector instructions wherever there are any.
std::complex<double> rotate_and_add(std::size_t pairs, const BinPair* rotation_re, const BinPair* rotation_im,
                                    const BinPair* weight_re, const BinPair* weight_im, double value, BinPair* sum_re,
                                    BinPair* sum_im) {
  const BinPair values = {value, value};
  BinPair total_re = {0.0, 0.0};
  BinPair total_im = {0.0, 0.0};
  for (std::size_t p = 0; p < pairs; ++p) {
    const BinPair re = sum_re[p];
    const BinPair im = sum_im[p];
    const BinPair new_re = (rotation_re[p] * re - rotation_im[p] * im) + weight_re[p] * values;
    const BinPair new_im = (rotation_re[p] * im + rotation_im[p] * re) + weight_im[p] * values;
    sum_re[p] = new_re;
    sum_im[p] = new_im;
    total_re += new_re;
    total_im += new_im;
  }
  return {total_re[0] + total_re[1], total_im[0] + total_im[1]};
}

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
  // Every kept bin costs a few multiplications per sample; past this many a second the
  // detector would fall behind real time on an ordinary computer, or need a core to itself.
  const std::uint64_t bins = kept_bins(window, settings.fs, config.f_high);
  const double updates = static_cast<double>(bins) * settings.fs;
  if (!(updates <= kMostBinUpdatesPerSecond)) {
    return invalid("window_ms", config.window_ms,
                   "a window that keeps at most " + format_plain(kMostBinUpdatesPerSecond) +
                       " bin updates per second, bins up to " + format_plain(kHighestBinOverFHigh) +
                       " times f_high times the sampling rate (" + std::to_string(bins) + " bins at " +
                       format_plain(settings.fs) + " Hz make " + format_plain(updates) + ")");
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
      hz_per_radian_(fs / kTwoPi),
      target_rad_(config.target_phase_deg * (kPi / 180.0)),
      look_ahead_s_((config.lead_ms + config.horizon_ms) / 1000.0),
      look_ahead_samples_(look_ahead_s_ * fs),
      lead_whole_samples_(ms_to_samples(config.lead_ms, fs)),
      envelope_rate_(1.0 / std::max(1.0, config.amplitude_time_constant_ms / 1000.0 * fs)),
      longest_skip_samples_(ms_to_samples(kLongestSkippedMs, fs)),
      window_(window, 0.0) {
  const double n = static_cast<double>(window);
  const std::uint64_t bins = kept_bins(window, fs, config.f_high);
  // An odd number of bins is padded with one of zero rotation and weight, whose sum stays zero.
  const std::size_t pairs = static_cast<std::size_t>((bins + 1) / 2);
  for (BinValues* values : {&rotations_, &weights_, &state_.sums, &saved_.sums}) {
    values->re.assign(pairs, BinPair{0.0, 0.0});
    values->im.assign(pairs, BinPair{0.0, 0.0});
  }
  pairs_per_group_ = (pairs + kWindowsPerRefresh - 1) / kWindowsPerRefresh;
  for (BinValues* values : {&state_.fresh, &saved_.fresh}) {
    values->re.assign(pairs_per_group_, BinPair{0.0, 0.0});
    values->im.assign(pairs_per_group_, BinPair{0.0, 0.0});
  }
  for (std::uint64_t k = 1; k <= bins; ++k) {
    const std::complex<double> rotation = std::polar(1.0, kTwoPi * static_cast<double>(k) / n);
    const std::complex<double> weight =
        2.0 * band_response(static_cast<double>(k) * fs / n, config.f_low, config.f_high) / n;
    const auto pair = static_cast<std::size_t>((k - 1) / 2);
    const auto half = static_cast<int>((k - 1) % 2);
    rotations_.re[pair][half] = rotation.real();
    rotations_.im[pair][half] = rotation.imag();
    weights_.re[pair][half] = weight.real();
    weights_.im[pair][half] = weight.imag();
  }
  overwritten_.reserve(window);
}

void PhaseDetector::process(SampleResults& results, std::uint64_t index) {
  step(MapReader<Input>{results, input_keys_}, MapWriter<Output>{results, output_keys_}, index);
}

// The chunk in blocks: first every sample's analytic value, then every sample's measures and
// decision. Taken sample by sample, the long chain of arithmetic from one sample's bin sums to
// its phase and firing point left the processor waiting; apart, the bin sums of one sample
// follow those of the one before at once, and the measures of several samples overlap.
void PhaseDetector::process_columns(ChunkColumns& columns, std::uint64_t first_index) {
  constexpr std::size_t kBlock = 64;
  const auto inputs = columns_of<Input>(columns, input_keys_);
  const auto outputs = columns_of<Output>(columns, output_keys_);
  std::array<std::complex<double>, kBlock> analytic;
  std::array<bool, kBlock> glitch{};
  for (std::size_t start = 0; start < columns.length(); start += kBlock) {
    const std::size_t count = std::min(kBlock, columns.length() - start);
    for (std::size_t k = 0; k < count; ++k) {
      const double input = ColumnReader<Input>{inputs, start + k}.get_or(Input::filtered_sample, 0.0);
      glitch[k] = !usable_signal_value(input);
      analytic[k] = take_in(glitch[k] ? 0.0 : input);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t position = start + k;
      measure(glitch[k], analytic[k], ColumnWriter<Output>{outputs, position}, first_index + position);
    }
  }
}

template <typename Reader, typename Writer>
void PhaseDetector::step(const Reader& in, Writer out, std::uint64_t index) {
  const double input = in.get_or(Input::filtered_sample, 0.0);
  const bool glitch = !usable_signal_value(input);
  measure(glitch, take_in(glitch ? 0.0 : input), out, index);
}

std::complex<double> PhaseDetector::take_in(double x) {
  const std::size_t n = window_.size();
  const double leaving = window_[state_.next];
  if (overwritten_.size() < n) overwritten_.push_back(leaving);
  window_[state_.next] = x;
  state_.next = state_.next + 1 == n ? 0 : state_.next + 1;
  return update_sums(x, leaving);
}

template <typename Writer>
void PhaseDetector::measure(bool glitch, std::complex<double> analytic, Writer out, std::uint64_t index) {
  const std::size_t n = window_.size();
  ++state_.seen;
  if (glitch) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    out.set(Output::phase_deg, kNaN);
    out.set(Output::envelope, kNaN);
    out.set(Output::frequency_hz, kNaN);
    out.set(Output::envelope_z_score, 0.0);
    return;
  }
  const double phase = std::atan2(analytic.imag(), analytic.real());
  const double envelope = std::sqrt(analytic.real() * analytic.real() + analytic.imag() * analytic.imag());
  // The phase advance since the previous sample; none from or to a zero analytic value, whose
  // phase means nothing.
  const double advance =
      envelope == 0.0 || state_.previous_envelope == 0.0 ? 0.0 : wrap_once(phase - state_.previous_phase);
  const double frequency = advance * hz_per_radian_;
  state_.previous_phase = phase;
  state_.previous_envelope = envelope;

  // Envelope statistics: a plain running mean until the time constant has passed, then
  // exponentially weighted, so that the gate follows the recording as it changes.
  // 1 / seen only falls, so once it is below the exponential weight it stays there.
  double rate = envelope_rate_;
  if (!state_.warm) {
    rate = std::max(1.0 / static_cast<double>(state_.seen), envelope_rate_);
    state_.warm = rate == envelope_rate_;
  }
  // Once the window is full, one sample moves the statistics by at most what an envelope
  // kLargestCountedZ deviations above the mean would. Once they are warm, an envelope more
  // than kArtefactZ deviations above the mean is no slow wave but an artefact (a movement,
  // the amplifier at its rails); it stays in the window for one window length after it has
  // left the input, and all that while the envelope says more about it than about the waves,
  // so the statistics skip those samples, as they skip non-finite ones. Counted even capped, a
  // movement of millivolts and the window after it doubled the deviation, so that none but the
  // largest slow waves reached the threshold for a minute. A stretch longer than
  // kLongestSkippedMs is a lasting rise (a louder recording), which the statistics then follow.
  //
  // Both limits are compared through squares: the deviation's square root is taken only on the
  // rare sample that is capped, off the path from one sample's statistics to the next.
  const double variance = std::max(0.0, state_.envelope_mean_square - state_.envelope_mean * state_.envelope_mean);
  const double above = envelope - state_.envelope_mean;
  // Neither limit holds while the envelope has had no spread.
  const double above_squared = above > 0.0 && variance > 0.0 ? above * above : 0.0;
  if (state_.warm && above_squared > kArtefactZ * kArtefactZ * variance) state_.artefact_left = n;
  const bool skip = state_.artefact_left > 0 && state_.artefact_run < longest_skip_samples_;
  if (state_.artefact_left > 0) {
    --state_.artefact_left;
    ++state_.artefact_run;
  } else {
    state_.artefact_run = 0;
  }
  if (!skip) {
    const double counted = state_.seen > n && above_squared > kLargestCountedZ * kLargestCountedZ * variance
                               ? std::min(envelope, state_.envelope_mean + kLargestCountedZ * std::sqrt(variance))
                               : envelope;
    state_.envelope_mean += rate * (counted - state_.envelope_mean);
    state_.envelope_mean_square += rate * (counted * counted - state_.envelope_mean_square);
  }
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

// The total of the sums, added up as rotate_and_add adds them.
std::complex<double> PhaseDetector::total(const BinValues& sums) {
  BinPair total_re = {0.0, 0.0};
  BinPair total_im = {0.0, 0.0};
  for (std::size_t p = 0; p < sums.re.size(); ++p) {
    total_re += sums.re[p];
    total_im += sums.im[p];
  }
  return {total_re[0] + total_re[1], total_im[0] + total_im[1]};
}

// Sliding DFT of the kept bins: rotates every weighted sum by one sample, adds the newest value
// at age 0 and takes out the one that left (whose twiddle w^(kN) is 1). Returns the analytic
// value at the window's last sample: the inverse DFT there of the weighted positive-frequency
// bins, the sum of the weighted sums.
//
// Rounding: |w^k| differs from 1 by about one unit in the last place, so that w^(kN) differs
// from 1 by about N units and a value that left the window leaves a trace of that size behind,
// and each update adds a rounding error of a few units in the last place of the sums' size.
// Over every window one group of bins, in turn, also takes in the newest value alone from zero;
// when the ring wraps that group's sums cover exactly the window and replace its sliding sums.
// Every bin is so refreshed every kWindowsPerRefresh windows, and whatever the night's length
// its sum carries the rounding of at most (kWindowsPerRefresh + 1) N updates: about
// 5N * 1e-16 of the window's sum of |x| (3e-10 for the longest window at 10 kHz). Refreshing
// every bin over every window would hold it at 2N for twice the bins' cost per sample; a group
// at a time costs a quarter more, the same on every sample, so that no chunk costs more than
// another.
std::complex<double> PhaseDetector::update_sums(double x, double leaving) {
  const std::size_t pairs = state_.sums.re.size();
  const std::size_t first = std::min(pairs, state_.refreshed_group * pairs_per_group_);
  const std::size_t count = std::min(pairs - first, pairs_per_group_);
  const std::complex<double> analytic =
      rotate_and_add(pairs, rotations_.re.data(), rotations_.im.data(), weights_.re.data(), weights_.im.data(),
                     x - leaving, state_.sums.re.data(), state_.sums.im.data());
  (void)rotate_and_add(count, rotations_.re.data() + first, rotations_.im.data() + first, weights_.re.data() + first,
                       weights_.im.data() + first, x, state_.fresh.re.data(), state_.fresh.im.data());
  if (state_.next != 0) return analytic;
  const auto from = static_cast<std::ptrdiff_t>(first);
  const auto to = static_cast<std::ptrdiff_t>(first + count);
  std::copy(state_.fresh.re.begin(), state_.fresh.re.begin() + (to - from), state_.sums.re.begin() + from);
  std::copy(state_.fresh.im.begin(), state_.fresh.im.begin() + (to - from), state_.sums.im.begin() + from);
  std::fill(state_.fresh.re.begin(), state_.fresh.re.end(), BinPair{0.0, 0.0});
  std::fill(state_.fresh.im.begin(), state_.fresh.im.end(), BinPair{0.0, 0.0});
  state_.refreshed_group = (state_.refreshed_group + 1) % kWindowsPerRefresh;
  return total(state_.sums);
}

}  // namespace tidewell
