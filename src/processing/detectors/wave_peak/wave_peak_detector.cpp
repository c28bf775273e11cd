#include "processing/detectors/wave_peak/wave_peak_detector.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "processing/sample_count.h"

namespace tidewell {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

double index_value(const std::optional<std::uint64_t>& index) {
  return index ? static_cast<double>(*index) : -1.0;
}

// Position of the smallest value, the first one on ties. Comparing with `<` means a NaN
// never becomes the smallest once a number holds that place.
std::size_t position_of_smallest(const std::vector<double>& values) {
  std::size_t smallest = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] < values[smallest]) smallest = i;
  }
  return smallest;
}

}  // namespace

Result<std::unique_ptr<WavePeakDetector>> WavePeakDetector::create(const WavePeakDetectorConfig& config) {
  std::int32_t polarity = 0;
  if (config.wave_polarity == "upwave") {
    polarity = 1;
  } else if (config.wave_polarity == "downwave") {
    polarity = -1;
  } else {
    return Failure{"Invalid wave_polarity value: '" + config.wave_polarity + "'. Expected 'upwave' or 'downwave'."};
  }
  return std::unique_ptr<WavePeakDetector>(new WavePeakDetector(config, polarity));
}

WavePeakDetector::WavePeakDetector(const WavePeakDetectorConfig& config, std::int32_t polarity)
    : config_(config),
      polarity_(polarity),
      keys_{global_keys().raw_sample,
            component_key("filters", config.filter_id, "filtered_sample"),
            component_key("detectors", config.id, "detected"),
            component_key("detectors", config.id, "wave_start_index"),
            component_key("detectors", config.id, "wave_end_index"),
            component_key("detectors", config.id, "predicted_next_maxima_index"),
            component_key("detectors", config.id, "peak_z_score_amplitude"),
            component_key("detectors", config.id, "sinusoidness"),
            component_key("detectors", config.id, "statistics:z_score")} {}

void WavePeakDetector::process(const SignalProcessorConfig& settings, SampleResults& results, std::uint64_t index) {
  const double raw = results.get(keys_.raw_sample).value_or(0.0);
  const double filtered = results.get(keys_.filtered_sample).value_or(0.0);
  update_statistics(filtered);

  const bool rising = filtered > 0.0 && previous_filtered_ <= 0.0;
  const bool falling = filtered < 0.0 && previous_filtered_ >= 0.0;
  const bool opening = polarity_ > 0 ? rising : falling;
  const bool closing = polarity_ > 0 ? falling : rising;
  if (!in_wave_ && opening) {
    wave_start_ = index;
    in_wave_ = true;
  } else if (in_wave_ && closing) {
    wave_end_ = index;
    in_wave_ = false;
  }

  if (in_wave_) {
    if (config_.max_wave_length_ms && z_scores_.size() > ms_to_samples(*config_.max_wave_length_ms, settings.fs)) {
      ++samples_beyond_limit_;
    } else {
      z_scores_.push_back(z_score_);
      raw_values_.push_back(raw);
    }
  } else if (!z_scores_.empty()) {
    evaluate_wave(settings, results, index);
  }

  results.set(keys_.z_score, z_score_);
  previous_filtered_ = filtered;
}

// Population statistics from running sums. The variance is deliberately not clamped: when
// rounding makes it negative the deviation and the z-score come out NaN.
void WavePeakDetector::update_statistics(double filtered) {
  sum_ = sum_ + filtered;
  sum_of_squares_ = filtered * filtered + sum_of_squares_;
  count_ = count_ + 1;
  const double count = static_cast<double>(count_);
  mean_ = sum_ / count;
  if (count_ > 1) {
    standard_deviation_ = std::sqrt(sum_of_squares_ / count - mean_ * mean_);
    z_score_ = standard_deviation_ == 0.0 ? 0.0 : (filtered - mean_) / standard_deviation_;
  } else {
    standard_deviation_ = 0.0;
    z_score_ = 0.0;
  }
}

// Runs on the sample that closed the half-wave; the lists hold the half-wave's samples, from
// the one that opened it up to the one before this.
void WavePeakDetector::evaluate_wave(const SignalProcessorConfig& settings, SampleResults& results,
                                     std::uint64_t index) {
  const std::uint64_t length = z_scores_.size() + samples_beyond_limit_;
  const bool too_short =
      config_.min_wave_length_ms && length < ms_to_samples(*config_.min_wave_length_ms, settings.fs);
  const bool too_long = config_.max_wave_length_ms && length > ms_to_samples(*config_.max_wave_length_ms, settings.fs);

  if (too_short || too_long) {
    write_rejection(results, -1.0, -1.0);
  } else {
    const double peak = std::fabs(z_scores_[position_of_smallest(z_scores_)]);
    // Written as "threshold > peak" so that a NaN peak passes, as does a NaN sinusoidness.
    if (config_.z_score_threshold > peak) {
      write_rejection(results, peak, -1.0);
    } else {
      const double correlation = config_.check_sinusoidness ? sinusoidness() : 0.0;
      if (config_.check_sinusoidness && config_.sinusoidness_threshold > correlation) {
        write_rejection(results, peak, correlation);
      } else {
        predicted_next_maximum_ = index + length / 2;
        results.set(keys_.detected, 1.0);
        results.set(keys_.wave_start_index, index_value(wave_start_));
        results.set(keys_.wave_end_index, index_value(wave_end_));
        results.set(keys_.predicted_next_maxima_index, index_value(predicted_next_maximum_));
        results.set(keys_.peak_z_score_amplitude, peak);
        if (config_.check_sinusoidness) results.set(keys_.sinusoidness, correlation);
      }
    }
  }

  z_scores_.clear();
  raw_values_.clear();
  samples_beyond_limit_ = 0;
  wave_start_.reset();
  wave_end_.reset();
  predicted_next_maximum_.reset();
}

void WavePeakDetector::write_rejection(SampleResults& results, double peak, double sinusoidness) {
  results.set(keys_.detected, 0.0);
  results.set(keys_.peak_z_score_amplitude, peak);
  if (config_.check_sinusoidness) results.set(keys_.sinusoidness, sinusoidness);
}

// Pearson correlation of the raw half-wave with a half-cosine that runs from 0 down to -v
// one sample after the raw minimum and back towards 0, v being that minimum (negated for
// downwaves).
double WavePeakDetector::sinusoidness() {
  const std::vector<double>& raw = raw_values_;
  const std::size_t n = raw.size();
  const std::size_t minimum = position_of_smallest(raw);
  const double v = polarity_ < 0 ? -raw[minimum] : raw[minimum];
  const std::size_t head = minimum + 1;
  const std::size_t tail = n - head;

  template_.resize(n);
  for (std::size_t i = 0; i < head; ++i) {
    template_[i] = std::cos((static_cast<double>(i) / static_cast<double>(head)) * kHalfPi + kHalfPi) * v;
  }
  for (std::size_t j = 0; j < tail; ++j) {
    template_[head + j] = std::cos((static_cast<double>(j) / static_cast<double>(tail)) * kHalfPi + kPi) * v;
  }

  const double count = static_cast<double>(n);
  double raw_sum = 0.0;
  double template_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    raw_sum = raw_sum + raw[k];
    template_sum = template_sum + template_[k];
  }
  const double raw_mean = raw_sum / count;
  const double template_mean = template_sum / count;

  double covariance = 0.0;
  double raw_squares = 0.0;
  double template_squares = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double r = raw[k] - raw_mean;
    const double t = template_[k] - template_mean;
    covariance = covariance + r * t;
    raw_squares = raw_squares + r * r;
    template_squares = template_squares + t * t;
  }
  const double raw_deviation = std::sqrt(raw_squares / count);
  const double template_deviation = std::sqrt(template_squares / count);
  if (raw_deviation == 0.0) return 0.0;
  if (template_deviation == 0.0) return 0.0;
  return (covariance / count) / (raw_deviation * template_deviation);
}

}  // namespace tidewell
