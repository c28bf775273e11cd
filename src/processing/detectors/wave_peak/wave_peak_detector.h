// Wave-peak detector: cuts a filter's output into half-waves at its zero crossings and
// accepts those long enough, deep enough (peak z-score) and, optionally, sinusoidal enough.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"

namespace tidewell {

class WavePeakDetector final : public Detector {
 public:
  // Fails with "Invalid wave_polarity value: '{value}'. Expected 'upwave' or 'downwave'."
  static Result<std::unique_ptr<WavePeakDetector>> create(const WavePeakDetectorConfig& config);

  std::string_view id() const override { return config_.id; }
  std::string filter_id() const override { return config_.filter_id; }
  void process(const SignalProcessorConfig& settings, SampleResults& results, std::uint64_t index) override;

 private:
  struct Keys {
    ResultKey raw_sample, filtered_sample;
    ResultKey detected, wave_start_index, wave_end_index, predicted_next_maxima_index;
    ResultKey peak_z_score_amplitude, sinusoidness, z_score;
  };

  WavePeakDetector(const WavePeakDetectorConfig& config, std::int32_t polarity);
  void update_statistics(double filtered);
  void evaluate_wave(const SignalProcessorConfig& settings, SampleResults& results, std::uint64_t index);
  void write_rejection(SampleResults& results, double peak, double sinusoidness);
  double sinusoidness();

  WavePeakDetectorConfig config_;
  std::int32_t polarity_;  // +1 upwave, -1 downwave
  Keys keys_;

  // Running statistics over every filtered sample seen.
  double sum_ = 0.0;
  double sum_of_squares_ = 0.0;
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double standard_deviation_ = 0.0;
  double z_score_ = 0.0;
  double previous_filtered_ = 0.0;

  // The open half-wave.
  bool in_wave_ = false;
  std::optional<std::uint64_t> wave_start_;
  std::optional<std::uint64_t> wave_end_;
  std::optional<std::uint64_t> predicted_next_maximum_;
  std::vector<double> z_scores_;
  std::vector<double> raw_values_;
  // Samples of the open half-wave beyond the longest accepted length. They are counted, not
  // stored: such a wave is rejected for its length alone, and a flat-lined input that never
  // crosses zero again must not grow the lists for the rest of the recording.
  std::uint64_t samples_beyond_limit_ = 0;
  std::vector<double> template_;  // reused for every sinusoidness evaluation
};

}  // namespace tidewell
