// Sleep-state gate: a detector that says when not to stimulate. Used as a trigger's
// inhibition detector, it writes "detected" = 1.0 on every sample on which stimulation must
// be withheld and 0.0 otherwise, and beside it the measures that decided.
//
// It reads the raw signal itself (its bands are its own, so it names no filter) and weighs
// three things, each against the recording's own running statistics and each held for a
// while after it clears:
// - wake and arousal: 8-30 Hz power (alpha, beta) and, where the rate allows, 30-45 Hz
//   power (muscle), each as a ratio to 0.5-4 Hz power, above a fixed ratio or above a
//   multiple of the lowest level the recording has held that ratio at;
// - movement and bad signal: a sample far beyond the running mean absolute value, a flat
//   line, a non-finite sample. The band powers neither take in an artefact nor the
//   settling of the bands after it;
// - optionally, sleep not deep enough: 0.5-4 Hz power below a share of the recording's
//   deep-sleep level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/sample_access.h"

namespace tidewell {

class SleepGate final : public Detector {
 public:
  // Validates every setting against the processor's sampling rate; fails with an
  // "Invalid {setting} value: ..." message naming the first one that is out of range.
  static Result<std::unique_ptr<SleepGate>> create(const SleepGateConfig& config,
                                                   const SignalProcessorConfig& settings);

  // Why stimulation is withheld, as bits of the "reasons" key; a reason stays set while its
  // hold time runs.
  struct Reason {
    static constexpr std::uint32_t arousal = 1, artefact = 2, shallow = 4, warming_up = 8;
  };

  std::string_view id() const override { return config_.id; }
  std::string filter_id() const override { return {}; }
  bool watches_filter() const override { return false; }
  void process(SampleResults& results, std::uint64_t index) override;
  std::span<const ResultKey> read_keys() const override { return input_keys_; }
  std::span<const ResultKey> written_keys() const override { return written_keys_; }
  void process_columns(ChunkColumns& columns, std::uint64_t first_index) override;
  void checkpoint() override { saved_ = state_; }
  void rollback() noexcept override { state_ = saved_; }

 private:
  enum class Input : std::size_t { raw_sample, count };
  // What it writes, in the order it writes it within a sample.
  enum class Output : std::size_t {
    detected,
    reasons,
    slow_power,
    wake_ratio,
    wake_ratio_limit,
    muscle_ratio,
    muscle_ratio_limit,
    amplitude_ratio,
    slow_wave_ratio,
    count
  };

  // One band: a high-pass section at its lower corner, then a low-pass one at its upper.
  struct Band {
    BiquadSection high_pass;
    BiquadSection low_pass;
    double filter(double x) { return low_pass.process(high_pass.process(x)); }
    void settle(double x) { low_pass.settle(high_pass.settle(x)); }
  };

  // The squared band values of one sample.
  struct Squares {
    double slow = 0.0, fast = 0.0, muscle = 0.0;
  };

  // Everything that changes from sample to sample, so that a checkpoint is a copy (the
  // pending samples keep their size, so copying them does not allocate).
  struct State {
    Band slow, fast, muscle;
    BiquadSection level;  // takes the offset out of the signal for the amplitude test
    // The samples the powers have yet to take in, as a ring, and how many of them there are.
    std::vector<Squares> pending;
    std::size_t pending_next = 0;
    std::size_t pending_count = 0;
    // Set at the start, and by an artefact (the bands) or a non-finite sample (the level
    // section), until the next sample they take in, which finds them in their steady state
    // for its value: from rest, a DC-coupled recording's offset would enter as a step that
    // sets the deep-sleep level far too high for the hour it is remembered.
    bool bands_resuming = true, level_resuming = true;
    double previous_raw = 0.0;  // the last usable sample
    std::uint64_t flat_run = 0;
    // Running mean absolute value of the signal and of its sample-to-sample change.
    std::uint64_t amplitude_count = 0;
    double mean_amplitude = 0.0;
    double mean_change = 0.0;
    // Band powers, taken outside artefacts only, and their 30-s averages once warm.
    std::uint64_t power_count = 0;
    double slow_power = 0.0, fast_power = 0.0, muscle_power = 0.0;
    std::uint64_t average_count = 0;  // samples in the averages: warm powers outside artefacts
    double slow_average = 0.0, wake_average = 0.0, muscle_average = 0.0;
    // The recording's deep-sleep level (highest slow-power average) and the lowest levels
    // of the two ratios' averages, each slowly forgotten.
    double deep_level = 0.0, wake_floor = 0.0, muscle_floor = 0.0;
    // Samples each hold still runs.
    std::uint64_t arousal_hold = 0, artefact_hold = 0, depth_hold = 0;
  };

  SleepGate(const SleepGateConfig& config, double fs);
  template <typename Reader, typename Writer>
  void step(const Reader& in, Writer out);

  SleepGateConfig config_;
  bool has_muscle_band_;
  SlotKeys<Input> input_keys_;
  SlotKeys<Output> output_keys_;
  std::vector<ResultKey> written_keys_;  // the output keys it writes at this rate
  // Per-sample weights of the running averages once they are warm, the decay and growth
  // of the baselines per sample, and the lengths in samples.
  double power_rate_, average_rate_, statistics_rate_;
  double baseline_decay_, baseline_growth_;
  std::uint64_t warm_samples_, average_samples_, flat_samples_;
  std::uint64_t arousal_hold_samples_, artefact_hold_samples_, depth_hold_samples_;
  State state_;
  State saved_;
};

}  // namespace tidewell
