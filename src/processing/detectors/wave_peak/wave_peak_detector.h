// Wave-peak detector: cuts a filter's output into half-waves at its zero crossings and
// accepts those long enough, deep enough (peak z-score) and, optionally, sinusoidal enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/sample_access.h"

namespace tidewell {

class WavePeakDetector final : public Detector {
 public:
  // Fails with "Invalid wave_polarity value: '{value}'. Expected 'upwave' or 'downwave'."
  // The wave-length limits are turned into samples at the processor's fs here, once: the
  // settings never change on a live processor, so this equals reading fs at every evaluation.
  static Result<std::unique_ptr<WavePeakDetector>> create(const WavePeakDetectorConfig& config,
                                                          const SignalProcessorConfig& settings);

  std::string_view id() const override { return config_.id; }
  std::string filter_id() const override { return config_.filter_id; }
  void process(SampleResults& results, std::uint64_t index) override;
  std::span<const ResultKey> read_keys() const override { return input_keys_; }
  std::span<const ResultKey> written_keys() const override { return written_keys_; }
  void process_columns(ChunkColumns& columns, std::uint64_t first_index) override;
  void checkpoint() override;
  void rollback() noexcept override;

 private:
  enum class Input : std::size_t { raw_sample, filtered_sample, count };
  // What it writes, in the order it writes it within a sample.
  enum class Output : std::size_t {
    detected,
    wave_start_index,
    wave_end_index,
    predicted_next_maxima_index,
    peak_z_score_amplitude,
    sinusoidness,
    z_score,
    count
  };

  // Everything that changes from sample to sample but the lists of the open half-wave.
  struct State {
    // Running statistics over every filtered sample seen.
    double sum = 0.0;
    double sum_of_squares = 0.0;
    std::uint64_t count = 0;
    double mean = 0.0;
    double standard_deviation = 0.0;
    double z_score = 0.0;
    double previous_filtered = 0.0;

    // The open half-wave.
    bool in_wave = false;
    std::optional<std::uint64_t> wave_start;
    std::optional<std::uint64_t> wave_end;
    std::optional<std::uint64_t> predicted_next_maximum;
    // Samples of the open half-wave beyond the longest accepted length. They are counted, not
    // stored: such a wave is rejected for its length alone, and a flat-lined input that never
    // crosses zero again must not grow the lists for the rest of the recording.
    std::uint64_t samples_beyond_limit = 0;
  };

  WavePeakDetector(const WavePeakDetectorConfig& config, std::int32_t polarity, const SignalProcessorConfig& settings);
  template <typename Reader, typename Writer>
  void step(const Reader& in, Writer out, std::uint64_t index);
  void update_statistics(double filtered);
  template <typename Writer>
  void evaluate_wave(Writer& out, std::uint64_t index);
  // Empties the lists, saving them first if the checkpoint needs them, and forgets the
  // open half-wave's indices.
  void drop_open_wave();
  template <typename Writer>
  void write_rejection(Writer& out, double peak, double sinusoidness);
  double sinusoidness();
  const double* quarter_cosines(std::vector<std::vector<double>>& tables, std::size_t length, double phase);

  WavePeakDetectorConfig config_;
  std::int32_t polarity_;  // +1 upwave, -1 downwave
  // The wave-length limits in samples, when present.
  std::optional<std::uint64_t> min_samples_;
  std::optional<std::uint64_t> max_samples_;
  SlotKeys<Input> input_keys_;
  SlotKeys<Output> output_keys_;
  std::vector<ResultKey> written_keys_;  // the output keys it can write with these settings
  State state_;
  // The z-score and the raw value of every sample of the open half-wave.
  std::vector<double> z_scores_;
  std::vector<double> raw_values_;
  std::vector<double> template_;  // reused for every sinusoidness evaluation
  // The two quarter-cosines of the template by length; see quarter_cosines().
  static constexpr std::size_t kCachedLength = 1024;
  std::vector<std::vector<double>> falling_cosines_, rising_cosines_;
  std::vector<double> scratch_cosines_;  // for longer lengths

  // The checkpoint. During a chunk the lists only grow, until a half-wave ends and they are
  // emptied; so their length is all a checkpoint needs, and their contents are copied only
  // when they are about to be emptied for the first time in the chunk.
  State saved_;
  std::size_t saved_length_ = 0;
  bool lists_saved_ = false;
  std::vector<double> saved_z_scores_;
  std::vector<double> saved_raw_values_;
};

}  // namespace tidewell
