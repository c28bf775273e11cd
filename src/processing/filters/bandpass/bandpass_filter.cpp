/*
 * Designs two second-order sections from their corner frequencies and the sampling rate, then runs
 * each raw sample through the high-pass and on into the low-pass. Both process() and
 * process_columns() pass the samples that are present to the same filter(), so the sections'
 * memory and the resuming flag carry over between calls, and samples must arrive in time order.
 * checkpoint() copies that state and rollback() puts it back; the coefficients stay fixed after
 * construction and need no saving.
 */
#include "processing/filters/bandpass/bandpass_filter.h"

#include <cmath>
#include <optional>

namespace tidewell {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoQ = 1.4142135623730951;  // 2Q for the Butterworth Q = 1/sqrt(2)

}  // namespace

BiquadSection::BiquadSection(SectionKind kind, double corner_hz, double fs) {
  // The product is formed before the division so that w0 rounds the same way everywhere.
  const double w0 = (corner_hz * kTwoPi) / fs;
  const double c = std::cos(w0);
  const double s = std::sin(w0);
  const double alpha = s / kTwoQ;

  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  switch (kind) {
    case SectionKind::high_pass:
      b0 = (1.0 + c) * 0.5;
      b1 = -(1.0 + c);
      b2 = (1.0 + c) * 0.5;
      break;
    case SectionKind::low_pass:
      b0 = (1.0 - c) * 0.5;
      b1 = 1.0 - c;
      b2 = (1.0 - c) * 0.5;
      break;
  }
  // With the corner at a quarter of fs, c is 0 and s is 1, so alpha is about 0.707 and a0 1.707; a
  // low-pass b0 of 0.5 then becomes about 0.293.
  const double a0 = alpha + 1.0;
  const double a1 = c * -2.0;
  const double a2 = 1.0 - alpha;

  // Dividing once here gives the same quotients every sample would form itself.
  b0_ = b0 / a0;
  b1_ = b1 / a0;
  b2_ = b2 / a0;
  a1_ = a1 / a0;
  a2_ = a2 / a0;
}

double BiquadSection::process(double x) {
  const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
  // The older value moves first; storing x before this would lose x[n-1].
  x2_ = x1_;
  x1_ = x;
  y2_ = y1_;
  y1_ = y;
  return y;
}

double BiquadSection::settle(double x) {
  // At 0 Hz every delayed term equals the current one, so the gain is a ratio of coefficient sums:
  // ideally 0 for the high-pass and 1 for the low-pass. A raw offset of 50 thus settles to about
  // 0.
  const double gain = (b0_ + b1_ + b2_) / (1.0 + a1_ + a2_);
  const double y = gain * x;
  if (!std::isfinite(y)) {
    restart();
    return 0.0;
  }
  set_state({x, x, y, y});
  return y;
}

Result<std::unique_ptr<BandPassFilter>> BandPassFilter::create(const BandPassFilterConfig& config,
                                                               const SignalProcessorConfig& settings) {
  // An absent start passes and means rest.
  if (config.start && *config.start != "rest" && *config.start != "steady") {
    return Failure{"Invalid start value: '" + *config.start + "'. Expected 'rest' or 'steady'."};
  }
  return std::make_unique<BandPassFilter>(config, settings.fs);
}

BandPassFilter::BandPassFilter(const BandPassFilterConfig& config, double fs)
    : id_(config.id),
      raw_sample_key_(global_keys().raw_sample),
      output_key_(filtered_sample_key(config.id)),
      high_pass_(SectionKind::high_pass, config.f_low, fs),
      low_pass_(SectionKind::low_pass, config.f_high, fs),
      resuming_(config.start == "steady"),
      saved_resuming_(resuming_) {}

void BandPassFilter::process(SampleResults& results) {
  const double* raw = results.find(raw_sample_key_);
  if (raw == nullptr) return;
  results.set(output_key_, filter(*raw));
}

void BandPassFilter::process_columns(ChunkColumns& columns, std::uint64_t /*first_index*/) {
  const Column* raw = columns.find(raw_sample_key_);
  Column* output = columns.find(output_key_);
  if (raw == nullptr) return;
  for (std::size_t position = 0; position < columns.length(); ++position) {
    if (raw->written(position)) output->write(position, filter(raw->values[position]));
  }
}

void BandPassFilter::checkpoint() {
  saved_high_pass_ = high_pass_.state();
  saved_low_pass_ = low_pass_.state();
  // Without the flag, a rollback past a glitch or a first sample would wrongly skip or repeat the
  // settling.
  saved_resuming_ = resuming_;
}

void BandPassFilter::rollback() noexcept {
  high_pass_.set_state(saved_high_pass_);
  low_pass_.set_state(saved_low_pass_);
  resuming_ = saved_resuming_;
}

}  // namespace tidewell
