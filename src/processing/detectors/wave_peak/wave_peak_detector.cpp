#include "processing/detectors/wave_peak/wave_peak_detector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "processing/sample_count.h"

namespace tidewell {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

double index_value(const std::optional<std::uint64_t>& index) { return index ? static_cast<double>(*index) : -1.0; }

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

Result<std::unique_ptr<WavePeakDetector>> WavePeakDetector::create(const WavePeakDetectorConfig& config,
                                                                   const SignalProcessorConfig& settings) {
  std::int32_t polarity = 0;
  if (config.wave_polarity == "upwave") {
    polarity = 1;
  } else if (config.wave_polarity == "downwave") {
    polarity = -1;
  } else {
    return Failure{"Invalid wave_polarity value: '" + config.wave_polarity + "'. Expected 'upwave' or 'downwave'."};
  }
  return std::unique_ptr<WavePeakDetector>(new WavePeakDetector(config, polarity, settings));
}

WavePeakDetector::WavePeakDetector(const WavePeakDetectorConfig& config, std::int32_t polarity,
                                   const SignalProcessorConfig& settings)
    : config_(config),
      polarity_(polarity),
      input_keys_{global_keys().raw_sample, filtered_sample_key(config.filter_id)},
      output_keys_{detected_key(config.id),
                   component_key("detectors", config.id, "wave_start_index"),
                   component_key("detectors", config.id, "wave_end_index"),
                   predicted_next_maxima_index_key(config.id),
                   component_key("detectors", config.id, "peak_z_score_amplitude"),
                   component_key("detectors", config.id, "sinusoidness"),
                   component_key("detectors", config.id, "statistics:z_score")} {
  for (std::size_t k = 0; k < output_keys_.size(); ++k) {
    if (static_cast<Output>(k) != Output::sinusoidness || config.check_sinusoidness) {
      written_keys_.push_back(output_keys_[k]);
    }
  }
  if (config.min_wave_length_ms) min_samples_ = ms_to_samples(*config.min_wave_length_ms, settings.fs);
  if (config.max_wave_length_ms) {
    max_samples_ = ms_to_samples(*config.max_wave_length_ms, settings.fs);
    // The lists hold at most one sample more than the longest accepted wave; room for a
    // wave of ordinary length is taken now (a limit of hours is not reserved in full).
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(*max_samples_, 4096) + 1);
    z_scores_.reserve(room);
    raw_values_.reserve(room);
    saved_z_scores_.reserve(room);
    saved_raw_values_.reserve(room);
    template_.reserve(room);
  }
}

void WavePeakDetector::process(SampleResults& results, std::uint64_t index) {
  step(MapReader<Input>{results, input_keys_}, MapWriter<Output>{results, output_keys_}, index);
}

void WavePeakDetector::process_columns(ChunkColumns& columns, std::uint64_t first_index) {
  for_each_sample<Input, Output>(
      columns, input_keys_, output_keys_,
      [&](const auto& in, auto out, std::size_t position) { step(in, out, first_index + position); });
}

template <typename Reader, typename Writer>
void WavePeakDetector::step(const Reader& in, Writer out, std::uint64_t index) {
  const double raw = in.get_or(Input::raw_sample, 0.0);
  const double filtered = in.get_or(Input::filtered_sample, 0.0);
  // A non-finite or absurdly large input (a glitch of the amplifier, or a filter restarting after one) is
  // left out of everything that lasts: the statistics skip it, and the open half-wave is
  // dropped unevaluated, since its samples no longer describe one wave. What follows starts
  // as the detector's first samples did, from a previous value of 0.
  if (!usable_signal_value(raw) || !usable_signal_value(filtered)) {
    drop_open_wave();
    state_.in_wave = false;
    state_.previous_filtered = 0.0;
    out.set(Output::z_score, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  update_statistics(filtered);

  const bool rising = filtered > 0.0 && state_.previous_filtered <= 0.0;
  const bool falling = filtered < 0.0 && state_.previous_filtered >= 0.0;
  const bool opening = polarity_ > 0 ? rising : falling;
  const bool closing = polarity_ > 0 ? falling : rising;
  if (!state_.in_wave && opening) {
    state_.wave_start = index;
    state_.in_wave = true;
  } else if (state_.in_wave && closing) {
    state_.wave_end = index;
    state_.in_wave = false;
  }

  if (state_.in_wave) {
    if (max_samples_ && z_scores_.size() > *max_samples_) {
      ++state_.samples_beyond_limit;
    } else {
      z_scores_.push_back(state_.z_score);
      raw_values_.push_back(raw);
    }
  } else if (!z_scores_.empty()) {
    evaluate_wave(out, index);
  }

  out.set(Output::z_score, state_.z_score);
  state_.previous_filtered = filtered;
}

// Population statistics from running sums. The variance is deliberately not clamped: when
// rounding makes it negative the deviation and the z-score come out NaN.
void WavePeakDetector::update_statistics(double filtered) {
  state_.sum = state_.sum + filtered;
  state_.sum_of_squares = filtered * filtered + state_.sum_of_squares;
  state_.count = state_.count + 1;
  const double count = static_cast<double>(state_.count);
  state_.mean = state_.sum / count;
  if (state_.count > 1) {
    state_.standard_deviation = std::sqrt(state_.sum_of_squares / count - state_.mean * state_.mean);
    state_.z_score = state_.standard_deviation == 0.0 ? 0.0 : (filtered - state_.mean) / state_.standard_deviation;
  } else {
    state_.standard_deviation = 0.0;
    state_.z_score = 0.0;
  }
}

// Runs on the sample that closed the half-wave; the lists hold the half-wave's samples, from
// the one that opened it up to the one before this.
template <typename Writer>
void WavePeakDetector::evaluate_wave(Writer& out, std::uint64_t index) {
  const std::uint64_t length = z_scores_.size() + state_.samples_beyond_limit;
  const bool too_short = min_samples_ && length < *min_samples_;
  const bool too_long = max_samples_ && length > *max_samples_;

  if (too_short || too_long) {
    write_rejection(out, -1.0, -1.0);
  } else {
    const double peak = std::fabs(z_scores_[position_of_smallest(z_scores_)]);
    // Written as "threshold > peak" so that a NaN peak passes, as does a NaN sinusoidness.
    if (config_.z_score_threshold > peak) {
      write_rejection(out, peak, -1.0);
    } else {
      const double correlation = config_.check_sinusoidness ? sinusoidness() : 0.0;
      if (config_.check_sinusoidness && config_.sinusoidness_threshold > correlation) {
        write_rejection(out, peak, correlation);
      } else {
        state_.predicted_next_maximum = index + length / 2;
        out.set(Output::detected, 1.0);
        out.set(Output::wave_start_index, index_value(state_.wave_start));
        out.set(Output::wave_end_index, index_value(state_.wave_end));
        out.set(Output::predicted_next_maxima_index, index_value(state_.predicted_next_maximum));
        out.set(Output::peak_z_score_amplitude, peak);
        if (config_.check_sinusoidness) out.set(Output::sinusoidness, correlation);
      }
    }
  }

  drop_open_wave();
}

void WavePeakDetector::drop_open_wave() {
  if (!lists_saved_) {
    saved_z_scores_.assign(z_scores_.begin(), z_scores_.begin() + static_cast<std::ptrdiff_t>(saved_length_));
    saved_raw_values_.assign(raw_values_.begin(), raw_values_.begin() + static_cast<std::ptrdiff_t>(saved_length_));
    lists_saved_ = true;
  }
  z_scores_.clear();
  raw_values_.clear();
  state_.samples_beyond_limit = 0;
  state_.wave_start.reset();
  state_.wave_end.reset();
  state_.predicted_next_maximum.reset();
}

template <typename Writer>
void WavePeakDetector::write_rejection(Writer& out, double peak, double sinusoidness) {
  out.set(Output::detected, 0.0);
  out.set(Output::peak_z_score_amplitude, peak);
  if (config_.check_sinusoidness) out.set(Output::sinusoidness, sinusoidness);
}

void WavePeakDetector::checkpoint() {
  saved_ = state_;
  saved_length_ = z_scores_.size();
  lists_saved_ = false;
}

void WavePeakDetector::rollback() noexcept {
  state_ = saved_;
  if (lists_saved_) {
    std::swap(z_scores_, saved_z_scores_);
    std::swap(raw_values_, saved_raw_values_);
  } else {
    // Only appended to since the checkpoint.
    z_scores_.erase(z_scores_.begin() + static_cast<std::ptrdiff_t>(saved_length_), z_scores_.end());
    raw_values_.erase(raw_values_.begin() + static_cast<std::ptrdiff_t>(saved_length_), raw_values_.end());
  }
}

// cos((k / length) * pi/2 + phase) for k = 0 .. length - 1. The values depend on the length
// alone, so they are computed once per length (up to kCachedLength, which bounds the memory)
// and kept: a wave's evaluation then costs no cosine.
const double* WavePeakDetector::quarter_cosines(std::vector<std::vector<double>>& tables, std::size_t length,
                                                double phase) {
  std::vector<double>* values = &scratch_cosines_;
  if (length < kCachedLength) {
    if (tables.size() <= length) tables.resize(length + 1);
    values = &tables[length];
    if (values->size() == length) return values->data();
  }
  values->resize(length);
  for (std::size_t k = 0; k < length; ++k) {
    (*values)[k] = std::cos((static_cast<double>(k) / static_cast<double>(length)) * kHalfPi + phase);
  }
  return values->data();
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
  const double* falling = quarter_cosines(falling_cosines_, head, kHalfPi);
  for (std::size_t i = 0; i < head; ++i) template_[i] = falling[i] * v;
  const double* rising = quarter_cosines(rising_cosines_, tail, kPi);
  for (std::size_t j = 0; j < tail; ++j) template_[head + j] = rising[j] * v;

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
