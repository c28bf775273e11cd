// Phase-tracking detector: follows the phase of one rhythm sample by sample with an
// endpoint-corrected Hilbert transform of a sliding window, and schedules a pulse for the
// moment the wave reaches a target phase.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/sample_access.h"

namespace tidewell {

// Two doubles that arithmetic treats lane by lane (a GCC and Clang vector type).
using BinPair = double __attribute__((vector_size(2 * sizeof(double))));

class PhaseDetector final : public Detector {
 public:
  // The vectors that the steps taking many samples or bins at once run on: the widest the
  // processor has (four lanes where it has AVX2), or two lanes, which every x86-64 processor has.
  // Both give the same bits; only the tests that compare them ask for two.
  enum class VectorWidth { widest, two_lanes };

  // Validates every setting against the processor's sampling rate; fails with an
  // "Invalid {setting} value: ..." message naming the first one that is out of range.
  static Result<std::unique_ptr<PhaseDetector>> create(const PhaseDetectorConfig& config,
                                                       const SignalProcessorConfig& settings,
                                                       VectorWidth width = VectorWidth::widest);

  std::string_view id() const override { return config_.id; }
  std::string filter_id() const override { return config_.filter_id; }
  void process(SampleResults& results, std::uint64_t index) override;
  std::span<const ResultKey> read_keys() const override { return input_keys_; }
  std::span<const ResultKey> written_keys() const override { return output_keys_; }
  void process_columns(ChunkColumns& columns, std::uint64_t first_index) override;
  void checkpoint() override;
  void rollback() noexcept override;

 private:
  enum class Input : std::size_t { filtered_sample, count };
  // What it writes, in the order it writes it within a sample.
  enum class Output : std::size_t {
    phase_deg,
    envelope,
    frequency_hz,
    envelope_z_score,
    detected,
    predicted_next_maxima_index,
    count
  };

  // How often each bin's sliding sum is replaced by one taken afresh, in windows.
  static constexpr std::size_t kWindowsPerRefresh = 4;

  // One value per kept bin, real and imaginary parts apart and two bins to an element, so
  // that the per-sample loop over the bins runs two bins at a time.
  struct BinValues {
    std::vector<BinPair> re;
    std::vector<BinPair> im;
  };

  // What carries over from one sample's envelope statistics and decision to the next.
  struct Tracking {
    std::uint64_t seen = 0;
    // Running statistics of the envelope, exponentially weighted once warm.
    double envelope_mean = 0.0;
    double envelope_mean_square = 0.0;
    bool warm = false;  // the statistics weigh new values exponentially
    // Samples until an artefact has left the window, and how long the statistics have been
    // skipping it.
    std::uint64_t artefact_left = 0;
    std::uint64_t artefact_run = 0;
    double previous_offset = 0.0;  // phase past the firing point on the previous sample
    bool armed = true;
  };

  // The window's sum and its sum weighted by each value's age (0 for the newest), which give the
  // window's least-squares line. Both slide with the window, and are replaced by sums taken afresh
  // over every window, as the bin sums are (see take_in).
  struct Trend {
    double sum = 0.0;
    double moment = 0.0;
    double fresh_sum = 0.0;
    double fresh_moment = 0.0;
  };

  // Everything that changes from sample to sample, but the window's values.
  struct State {
    std::size_t next = 0;  // where in the window ring the newest value goes
    // Per kept bin k, its weighted sum over the window with the newest sample at age 0:
    // c_k sum_d x[n-d] w^(k d), w = e^(2 pi i / N), c_k the bin's weight.
    BinValues sums;
    // The sums of one group of bins (a share of 1 / kWindowsPerRefresh of them, in pairs) over
    // the samples since the ring last wrapped only. When the ring wraps again they cover
    // exactly the window, summed afresh, and replace that group's sliding sums, and the next
    // group's are taken, so that rounding in the sliding update cannot pile up over a night
    // (see take_in).
    BinValues fresh;
    std::size_t refreshed_group = 0;  // the group `fresh` belongs to, from 0 to kWindowsPerRefresh - 1
    // The phase and envelope of the last sample that was no glitch.
    double previous_phase = 0.0;
    double previous_envelope = 0.0;
    Tracking tracking;
    Trend trend;
  };

  // A run of samples on their way through the detector, kSize at most: first every sample's
  // analytic value (take_in), then their measures and decisions (measure). Apart, the bin sums of
  // one sample follow those of the one before at once, the phases and envelopes of two or four
  // samples are taken together on vector instructions, and only what carries over from one sample
  // to the next (the envelope statistics and the firing point) is left sample by sample.
  template <std::size_t kSize>
  struct Block;

  PhaseDetector(const PhaseDetectorConfig& config, double fs, std::size_t window, bool wide_lanes);
  // Puts the block's samples, input(k) for k below its count, in the window and the bin sums, and
  // gives each its analytic value. A glitch, a non-finite (or absurdly large) input, enters the
  // window as 0, as before the first sample, so that the sums and the statistics stay finite.
  template <std::size_t kSize, typename Source>
  void take_in(Block<kSize>& block, Source input);
  // Takes the window's least-squares line out of the block's analytic values, the ring having
  // been at `next` before the block's first sample.
  template <std::size_t kSize>
  void remove_trend(Block<kSize>& block, std::size_t next);
  // Every sample's phase, envelope, frequency, z-score and decision. A glitch's measures are
  // reported as NaN (its z-score as 0), and nothing is decided on it.
  template <std::size_t kSize>
  void measure(Block<kSize>& block, std::uint64_t first_index);
  // One sample's envelope statistics and decision, after `tracking.seen` has counted it. Returns
  // whether it decided, with `due` the index the pulse is due at, or NaN where it was withheld.
  bool follow(Tracking& tracking, double envelope, double frequency, double offset, std::uint64_t index,
              double& due) const;
  static std::complex<double> total(const BinValues& sums);

  PhaseDetectorConfig config_;
  SlotKeys<Input> input_keys_;
  SlotKeys<Output> output_keys_;
  double fs_;
  double hz_per_radian_;  // a phase advance per sample in radians to a frequency
  double target_rad_;
  // How far ahead of the current sample the target is predicted: lead plus horizon, in
  // seconds and as a (fractional) number of samples.
  double look_ahead_s_;
  double look_ahead_samples_;
  std::uint64_t lead_whole_samples_;
  double envelope_rate_;  // weight of a new envelope value once the statistics are warm
  std::uint64_t longest_skip_samples_;
  bool wide_lanes_;  // four lanes rather than two, where the processor has them

  // Per kept DFT bin k: the one-sample rotation w^k, and the bin's weight c_k, twice the
  // band-pass response at the bin's frequency, divided by N.
  BinValues rotations_;
  BinValues weights_;
  // With detrend: the analytic value of a window holding each value's age (a line falling by 1 a
  // sample towards the newest), and what turns the trend sums into that line's slope: its mean age
  // and 1 / sum((age - mean age)^2).
  std::complex<double> ramp_analytic_;
  double mean_age_;
  double slope_per_moment_;
  std::size_t pairs_per_group_;  // pairs of bins whose sums are taken afresh over one window

  // The last N input values, as a ring.
  std::vector<double> window_;
  State state_;
  // The checkpoint. The window can be a minute of samples, so it is not copied: the values a
  // chunk overwrites are kept instead, in ring order from the checkpoint's `next`, up to one
  // window's worth (after that the chunk overwrites only its own values).
  State saved_;
  std::vector<double> overwritten_;
};

}  // namespace tidewell
