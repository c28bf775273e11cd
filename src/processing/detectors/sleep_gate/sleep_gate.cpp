#include "processing/detectors/sleep_gate/sleep_gate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/number_format.h"
#include "processing/sample_count.h"

namespace tidewell {

namespace {

// The bands, in Hz. Slow waves and delta; alpha and beta (spindles, 11-16 Hz, last 0.5 to
// 2 s and barely move a ratio smoothed over seconds); muscle, whose upper corner stays
// below the mains frequency and below 0.45 fs.
constexpr double kSlowLow = 0.5, kSlowHigh = 4.0;
constexpr double kFastLow = 8.0, kFastHigh = 30.0;
constexpr double kMuscleLow = 30.0, kMuscleHigh = 45.0;
// The fast band's upper corner stays below this share of the rate; a muscle band needs
// room above 35 Hz below 0.45 fs, so a rate of 78 Hz or more.
constexpr double kHighestCornerOverFs = 0.45;
constexpr double kLowestMuscleTop = 35.0;
// The offset removed before the amplitude test: well below the slow waves.
constexpr double kLevelCorner = 0.3;
// The averages that the floors and the deep-sleep level follow: long enough to average over
// slow-oscillation trains and spindles, as long as a scoring epoch.
constexpr double kAverageMs = 30000.0;
// How long a sample waits before the band powers take it in; see step().
constexpr double kOnsetMs = 50.0;
// A change below this share of the mean change counts as none, for the flat-line test.
constexpr double kFlatShare = 0.01;
// The longest time constant or hold taken: a day.
constexpr double kLongestMs = 24.0 * 3600.0 * 1000.0;

bool finite(double value) { return std::isfinite(value); }

Failure invalid(const char* setting, double value, const std::string& expected) {
  return Failure{std::string("Invalid ") + setting + " value: " + format_plain(value) + ". Expected " + expected + "."};
}

std::optional<Failure> check_duration(const char* setting, double value, double shortest, const char* what) {
  if (!(value >= shortest) || !(value <= kLongestMs)) {
    return invalid(setting, value,
                   std::string("a number of milliseconds from ") + format_plain(shortest) + " to " +
                       format_plain(kLongestMs) + " (" + what + ")");
  }
  return std::nullopt;
}

std::optional<Failure> check(const SleepGateConfig& c, double fs) {
  // The fast band needs its upper corner above twice its lower one below 0.45 fs.
  const double lowest_fs = 2.0 * kFastLow / kHighestCornerOverFs;
  if (!(fs >= lowest_fs) || !finite(fs)) {
    return invalid("fs", fs, "a sampling rate of at least " + format_plain(lowest_fs) + " Hz, for the 8-30 Hz band");
  }
  if (auto failure = check_duration("power_time_constant_ms", c.power_time_constant_ms, 250.0,
                                    "a quarter of a second smooths over two alpha cycles at least")) {
    return failure;
  }
  if (!(c.wake_ratio_limit > 0.0) || !finite(c.wake_ratio_limit)) {
    return invalid("wake_ratio_limit", c.wake_ratio_limit, "a positive ratio of band powers");
  }
  if (!(c.muscle_ratio_limit > 0.0) || !finite(c.muscle_ratio_limit)) {
    return invalid("muscle_ratio_limit", c.muscle_ratio_limit, "a positive ratio of band powers");
  }
  if (!(c.ratio_rise_limit > 1.0) || !finite(c.ratio_rise_limit)) {
    return invalid("ratio_rise_limit", c.ratio_rise_limit, "a factor above 1");
  }
  if (auto failure = check_duration("arousal_hold_ms", c.arousal_hold_ms, 0.0, "0 for no hold")) return failure;
  if (!(c.amplitude_limit > 1.0) || !finite(c.amplitude_limit)) {
    return invalid("amplitude_limit", c.amplitude_limit, "a factor above 1");
  }
  const double two_samples = 2000.0 / fs;
  if (!(c.flat_ms >= two_samples) || !(c.flat_ms <= kLongestMs)) {
    return invalid(
        "flat_ms", c.flat_ms,
        "a number of milliseconds from two samples (" + format_plain(two_samples) + ") to " + format_plain(kLongestMs));
  }
  if (auto failure = check_duration("artefact_hold_ms", c.artefact_hold_ms, 0.0, "0 for no hold")) return failure;
  if (c.min_slow_wave_ratio && (!(*c.min_slow_wave_ratio > 0.0) || !(*c.min_slow_wave_ratio < 1.0))) {
    return invalid("min_slow_wave_ratio", *c.min_slow_wave_ratio, "a share above 0 and below 1, or no value");
  }
  if (auto failure = check_duration("depth_hold_ms", c.depth_hold_ms, 0.0, "0 for no hold")) return failure;
  if (auto failure = check_duration("statistics_time_constant_ms", c.statistics_time_constant_ms,
                                    c.power_time_constant_ms, "at least power_time_constant_ms")) {
    return failure;
  }
  if (auto failure =
          check_duration("baseline_memory_ms", c.baseline_memory_ms, 2.0 * kAverageMs, "at least two 30-s averages")) {
    return failure;
  }
  return std::nullopt;
}

// Weight of a new value in a running mean over `ms` once warm.
double rate_for(double ms, double fs) { return 1.0 / std::max(1.0, ms / 1000.0 * fs); }

// A running mean that is plain until `count` reaches the time constant, then exponential.
void update(double& mean, double value, std::uint64_t count, double rate) {
  mean += std::max(1.0 / static_cast<double>(count), rate) * (value - mean);
}

}  // namespace

Result<std::unique_ptr<SleepGate>> SleepGate::create(const SleepGateConfig& config,
                                                     const SignalProcessorConfig& settings) {
  if (std::optional<Failure> failure = check(config, settings.fs)) return std::move(*failure);
  return std::unique_ptr<SleepGate>(new SleepGate(config, settings.fs));
}

SleepGate::SleepGate(const SleepGateConfig& config, double fs)
    : config_(config),
      has_muscle_band_(std::min(kMuscleHigh, kHighestCornerOverFs * fs) >= kLowestMuscleTop),
      input_keys_{global_keys().raw_sample},
      output_keys_{detected_key(config.id),
                   component_key("detectors", config.id, "reasons"),
                   component_key("detectors", config.id, "slow_power"),
                   component_key("detectors", config.id, "wake_ratio"),
                   component_key("detectors", config.id, "wake_ratio_limit"),
                   component_key("detectors", config.id, "muscle_ratio"),
                   component_key("detectors", config.id, "muscle_ratio_limit"),
                   component_key("detectors", config.id, "amplitude_ratio"),
                   component_key("detectors", config.id, "slow_wave_ratio")},
      power_rate_(rate_for(config.power_time_constant_ms, fs)),
      average_rate_(rate_for(kAverageMs, fs)),
      statistics_rate_(rate_for(config.statistics_time_constant_ms, fs)),
      baseline_decay_(std::exp(-1.0 / (config.baseline_memory_ms / 1000.0 * fs))),
      baseline_growth_(1.0 / baseline_decay_),
      // The powers are taken as meaningful after two time constants.
      warm_samples_(ms_to_samples(2.0 * config.power_time_constant_ms, fs)),
      average_samples_(ms_to_samples(kAverageMs, fs)),
      flat_samples_(ms_to_samples(config.flat_ms, fs)),
      arousal_hold_samples_(ms_to_samples(config.arousal_hold_ms, fs)),
      artefact_hold_samples_(ms_to_samples(config.artefact_hold_ms, fs)),
      depth_hold_samples_(ms_to_samples(config.depth_hold_ms, fs)),
      state_{Band{BiquadSection(SectionKind::high_pass, kSlowLow, fs),
                  BiquadSection(SectionKind::low_pass, kSlowHigh, fs)},
             Band{BiquadSection(SectionKind::high_pass, kFastLow, fs),
                  BiquadSection(SectionKind::low_pass, std::min(kFastHigh, kHighestCornerOverFs * fs), fs)},
             Band{BiquadSection(SectionKind::high_pass, kMuscleLow, fs),
                  BiquadSection(SectionKind::low_pass, std::min(kMuscleHigh, kHighestCornerOverFs * fs), fs)},
             BiquadSection(SectionKind::high_pass, kLevelCorner, fs),
             std::vector<Squares>(std::max<std::uint64_t>(1, ms_to_samples(kOnsetMs, fs)))},
      saved_(state_) {
  for (std::size_t k = 0; k < output_keys_.size(); ++k) {
    const auto slot = static_cast<Output>(k);
    if (has_muscle_band_ || (slot != Output::muscle_ratio && slot != Output::muscle_ratio_limit)) {
      written_keys_.push_back(output_keys_[k]);
    }
  }
}

void SleepGate::process(SampleResults& results, std::uint64_t /*index*/) {
  step(MapReader<Input>{results, input_keys_}, MapWriter<Output>{results, output_keys_});
}

void SleepGate::process_columns(ChunkColumns& columns, std::uint64_t /*first_index*/) {
  for_each_sample<Input, Output>(columns, input_keys_, output_keys_,
                                 [&](const auto& in, auto out, std::size_t /*position*/) { step(in, out); });
}

template <typename Reader, typename Writer>
void SleepGate::step(const Reader& in, Writer out) {
  State& s = state_;
  const double raw = in.get_or(Input::raw_sample, 0.0);
  std::uint32_t reasons = 0;

  // Movement and bad signal. A glitch restarts every section and leaves every statistic as
  // it was. The sections resume in their steady state for the first sample they take in
  // after it, not from rest: a DC-coupled amplifier records the signal on an offset of tens
  // of millivolts, which from rest would enter as a step, far beyond the amplitude limit and
  // ringing through the bands for seconds. For the same reason the change across a glitch
  // is taken from the last usable sample.
  double amplitude_ratio = 0.0;
  bool bad_signal = !usable_signal_value(raw);
  if (bad_signal) {
    amplitude_ratio = std::numeric_limits<double>::quiet_NaN();
    s.level_resuming = true;
    s.flat_run = 0;
  } else {
    if (s.level_resuming) {
      s.level.settle(raw);
      s.level_resuming = false;
    }
    // The first usable sample has no change across it.
    if (s.amplitude_count == 0) s.previous_raw = raw;
    const double level = s.level.process(raw);
    const double amplitude = std::fabs(level);
    const double change = std::fabs(raw - s.previous_raw);
    s.previous_raw = raw;
    s.flat_run = change <= kFlatShare * s.mean_change ? s.flat_run + 1 : 0;
    if (s.amplitude_count > 0 && s.mean_amplitude > 0.0) amplitude_ratio = amplitude / s.mean_amplitude;
    const bool flat = s.flat_run >= flat_samples_;
    bad_signal = flat || amplitude_ratio > config_.amplitude_limit;
    // One sample moves the statistics by at most the limit's worth, so an artefact barely
    // shifts them while a lasting rise (light sleep turning deep) still comes through. A mean
    // still at 0 caps nothing: it is 0 before the first sample and after nothing but zeros (a
    // recording that starts on padding, or whose first finite sample after a glitch finds the
    // offset section settled), and capped it would stay at 0 and switch the test off.
    ++s.amplitude_count;
    const double cap = config_.amplitude_limit;
    const auto capped = [cap](double value, double mean) { return mean > 0.0 ? std::min(value, cap * mean) : value; };
    update(s.mean_amplitude, capped(amplitude, s.mean_amplitude), s.amplitude_count, statistics_rate_);
    update(s.mean_change, capped(change, s.mean_change), s.amplitude_count, statistics_rate_);
  }
  // Whether the powers took in this sample; while they do not, they are the last ones taken
  // before the artefact and say nothing new, so they run the holds out but never renew them.
  bool measured = false;
  if (bad_signal) {
    s.bands_resuming = true;
    s.pending_count = 0;
    s.artefact_hold = artefact_hold_samples_;
    reasons |= Reason::artefact;
  } else {
    if (s.bands_resuming) {
      s.slow.settle(raw);
      s.fast.settle(raw);
      s.muscle.settle(raw);
      s.bands_resuming = false;
    }
    const double slow = s.slow.filter(raw);
    const double fast = s.fast.filter(raw);
    const double muscle = has_muscle_band_ ? s.muscle.filter(raw) : 0.0;
    if (s.artefact_hold > 0) {
      // The bands settle after the artefact; their powers wait until the hold is over.
      --s.artefact_hold;
      reasons |= Reason::artefact;
    } else {
      // The powers take a sample in only once kOnsetMs have passed after it without an
      // artefact. An artefact's rising edge reaches the amplitude limit only after a few
      // samples, and what the fast band made of those would otherwise stay in the powers
      // through the artefact: a wake ratio above its limit that renews the arousal hold as
      // soon as the artefact is over.
      Squares& slot = s.pending[s.pending_next];
      const Squares oldest = slot;
      slot = {slow * slow, fast * fast, muscle * muscle};
      s.pending_next = s.pending_next + 1 == s.pending.size() ? 0 : s.pending_next + 1;
      if (s.pending_count < s.pending.size()) {
        ++s.pending_count;
      } else {
        measured = true;
        ++s.power_count;
        update(s.slow_power, oldest.slow, s.power_count, power_rate_);
        update(s.fast_power, oldest.fast, s.power_count, power_rate_);
        update(s.muscle_power, oldest.muscle, s.power_count, power_rate_);
      }
    }
  }

  // Wake and arousal, from the ratios of the band powers.
  const double slow_power = s.slow_power;
  const double wake_ratio = slow_power > 0.0 ? s.fast_power / slow_power : 0.0;
  const double muscle_ratio = slow_power > 0.0 ? s.muscle_power / slow_power : 0.0;
  const bool warm = s.power_count >= warm_samples_;
  if (warm && !bad_signal && s.artefact_hold == 0) {
    ++s.average_count;
    update(s.slow_average, slow_power, s.average_count, average_rate_);
    update(s.wake_average, wake_ratio, s.average_count, average_rate_);
    update(s.muscle_average, muscle_ratio, s.average_count, average_rate_);
    // Until the averages are warm, the baselines follow them; then the deep-sleep level keeps
    // the highest average and the floors the lowest, each forgotten over the baseline memory.
    if (s.average_count <= average_samples_) {
      s.deep_level = s.slow_average;
      s.wake_floor = s.wake_average;
      s.muscle_floor = s.muscle_average;
    } else {
      s.deep_level = std::max(s.slow_average, s.deep_level * baseline_decay_);
      s.wake_floor = std::min(s.wake_average, s.wake_floor * baseline_growth_);
      s.muscle_floor = std::min(s.muscle_average, s.muscle_floor * baseline_growth_);
    }
  }
  const double wake_limit = std::min(config_.wake_ratio_limit, config_.ratio_rise_limit * s.wake_floor);
  const double muscle_limit = std::min(config_.muscle_ratio_limit, config_.ratio_rise_limit * s.muscle_floor);
  if (warm && measured && (wake_ratio > wake_limit || (has_muscle_band_ && muscle_ratio > muscle_limit))) {
    s.arousal_hold = arousal_hold_samples_;
    reasons |= Reason::arousal;
  } else if (s.arousal_hold > 0) {
    --s.arousal_hold;
    reasons |= Reason::arousal;
  }

  // Depth, when asked for.
  const double slow_wave_ratio = s.deep_level > 0.0 ? slow_power / s.deep_level : 0.0;
  if (config_.min_slow_wave_ratio) {
    if (warm && measured && slow_wave_ratio < *config_.min_slow_wave_ratio) {
      s.depth_hold = depth_hold_samples_;
      reasons |= Reason::shallow;
    } else if (s.depth_hold > 0) {
      --s.depth_hold;
      reasons |= Reason::shallow;
    }
  }
  if (!warm) reasons |= Reason::warming_up;

  out.set(Output::detected, reasons != 0 ? 1.0 : 0.0);
  out.set(Output::reasons, static_cast<double>(reasons));
  out.set(Output::slow_power, slow_power);
  out.set(Output::wake_ratio, wake_ratio);
  out.set(Output::wake_ratio_limit, wake_limit);
  if (has_muscle_band_) {
    out.set(Output::muscle_ratio, muscle_ratio);
    out.set(Output::muscle_ratio_limit, muscle_limit);
  }
  out.set(Output::amplitude_ratio, amplitude_ratio);
  out.set(Output::slow_wave_ratio, slow_wave_ratio);
}

}  // namespace tidewell
