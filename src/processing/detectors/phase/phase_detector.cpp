#include "processing/detectors/phase/phase_detector.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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
// Envelopes of slow waves stay within a few deviations of their running mean; see follow().
constexpr double kLargestCountedZ = 5.0;
// An envelope this far above the mean is an artefact; see follow().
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

constexpr double kTanPiOver8 = 0.41421356237309503;
// pi/4 in two parts: the double nearest it, whose last three bits are zero so that it times a
// whole number up to 4 is exact, and the remainder.
constexpr double kQuarterPiHigh = kPi / 4.0;
constexpr double kQuarterPiLow = 3.061616997868383e-17;
// A minimax fit of (v - atan v) / v^3 as a polynomial in v^2 for |v| up to tan(pi/8), so that
// v - v^3 P(v^2) is atan v to within 2^-57 of it.
constexpr std::array<double, 11> kArctanTerms = {0.33333333333333198,   -0.19999999999953211,  0.14285714280162706,
                                                 -0.1111111078195381,   0.090908977192418833,  -0.076920596068037514,
                                                 0.066630979065145104,  -0.058478495608805275, 0.050391454947276364,
                                                 -0.038060970050101395, 0.017903728800987107};

// The envelope's z-score against the running statistics, given their mean and mean square; 0 while
// they have had no spread.
double z_score(double envelope, double mean, double mean_square) {
  const double deviation = std::sqrt(std::max(0.0, mean_square - mean * mean));
  return deviation > 0.0 ? (envelope - mean) / deviation : 0.0;
}

// max(0, value), 0 for NaN. Without a branch: whether the envelope is above its running mean
// changes too often from one sample to the next to be predicted, and the compiler makes a branch of
// std::max.
double positive_part(double value) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(value), _mm_setzero_pd()));
#else
  return std::max(0.0, value);
#endif
}

// The rotations and weights of a run's pairs from one on, and the sums they go with.
struct BinsInMemory {
  const BinPair* rotation_re;
  const BinPair* rotation_im;
  const BinPair* weight_re;
  const BinPair* weight_im;
  BinPair* sum_re;
  BinPair* sum_im;
};

// One run of samples through the bin sums (see PhaseDetector::take_in), within one pass of the
// window's ring.
struct BinRun {
  std::size_t length;    // samples
  const double* change;  // per sample: the value that entered the window less the one that left
  const double* x;       // per sample: the value that entered
  // Per kept pair of bins: the one-sample rotations and the weights, and the sliding sums.
  std::size_t pairs;
  BinsInMemory bins;
  // The group of pairs whose sums are being taken afresh: the first and how many, and their sums.
  std::size_t fresh_first;
  std::size_t fresh_pairs;
  BinPair* fresh_re;
  BinPair* fresh_im;
  // Per sample: room for partial totals, and the analytic value.
  BinPair* totals_re;
  BinPair* totals_im;
  double* re;
  double* im;
};

// What the frequency and the offset from the firing point are taken with.
struct MotionSettings {
  double hz_per_radian;
  double f_low;
  double f_high;
  double look_ahead_s;
  double target_rad;
};

// The lane-parallel steps on two lanes, which every x86-64 processor has (and, lane by lane, any
// other processor).
namespace narrow {

using Lanes = BinPair;
using LaneBits = std::int64_t __attribute__((vector_size(2 * sizeof(double))));
inline constexpr std::size_t kLanes = 2;
inline constexpr std::size_t kMostMainPairs = 5;
#define TIDEWELL_LANES [[gnu::always_inline]] inline
#define TIDEWELL_LANES_STEP inline

TIDEWELL_LANES Lanes splat(double value) { return Lanes{value, value}; }

TIDEWELL_LANES Lanes sqrt_lanes(Lanes value) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(value);
#else
  return Lanes{std::sqrt(value[0]), std::sqrt(value[1])};
#endif
}

TIDEWELL_LANES BinPair half(Lanes value, std::size_t /*h*/) { return value; }

#include "processing/detectors/phase/phase_lanes.h"

#undef TIDEWELL_LANES
#undef TIDEWELL_LANES_STEP

}  // namespace narrow

#if defined(__x86_64__)
#define TIDEWELL_WIDE_LANES 1

// The same on four lanes, for processors with AVX2. Only the functions here are built for it,
// and they are called only where the processor has it.
namespace wide {

using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneBits = std::int64_t __attribute__((vector_size(4 * sizeof(double))));
inline constexpr std::size_t kLanes = 4;
inline constexpr std::size_t kMostMainPairs = 6;
#define TIDEWELL_LANES [[gnu::always_inline, gnu::target("avx2")]] inline
#define TIDEWELL_LANES_STEP [[gnu::target("avx2")]]

TIDEWELL_LANES Lanes splat(double value) { return Lanes{value, value, value, value}; }

TIDEWELL_LANES Lanes sqrt_lanes(Lanes value) { return _mm256_sqrt_pd(value); }

TIDEWELL_LANES BinPair half(Lanes value, std::size_t h) {
  return h == 0 ? _mm256_castpd256_pd128(value) : _mm256_extractf128_pd(value, 1);
}

#include "processing/detectors/phase/phase_lanes.h"

#undef TIDEWELL_LANES
#undef TIDEWELL_LANES_STEP

}  // namespace wide
#endif

// The lane-parallel steps of one width.
struct LaneSteps {
  void (*bin_sums)(const BinRun& run);
  BinPair (*bin_sample)(const BinRun& run, double change, double x);
  void (*angles)(std::size_t count, const double* re, const double* im, double* phase, double* envelope);
  void (*motions)(std::size_t count, const MotionSettings& settings, const double* phase, const double* envelope,
                  const double* previous_phase, const double* previous_envelope, double* frequency, double* offset);
  void (*degrees_and_z_scores)(std::size_t count, const double* phase, const double* envelope, const double* mean,
                               const double* mean_square, double* phase_deg, double* z);
};

constexpr LaneSteps kNarrowSteps = {&narrow::bin_sums, &narrow::bin_sample, &narrow::angles, &narrow::motions,
                                    &narrow::degrees_and_z_scores};

// Whether the processor runs the four-lane steps, looked up once.
bool wide_lanes_available() {
#if defined(TIDEWELL_WIDE_LANES)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

// The four-lane steps where the detector runs them (only where the processor has them), or the
// two-lane ones.
const LaneSteps& lane_steps(bool wide) {
#if defined(TIDEWELL_WIDE_LANES)
  static constexpr LaneSteps kWideSteps = {&wide::bin_sums, &wide::bin_sample, &wide::angles, &wide::motions,
                                           &wide::degrees_and_z_scores};
  if (wide) return kWideSteps;
#endif
  return kNarrowSteps;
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
                                                             const SignalProcessorConfig& settings, VectorWidth width) {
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
  return std::unique_ptr<PhaseDetector>(new PhaseDetector(config, settings.fs, static_cast<std::size_t>(window),
                                                          width == VectorWidth::widest && wide_lanes_available()));
}

PhaseDetector::PhaseDetector(const PhaseDetectorConfig& config, double fs, std::size_t window, bool wide_lanes)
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
      wide_lanes_(wide_lanes),
      window_(window, 0.0) {
  const double n = static_cast<double>(window);
  mean_age_ = (n - 1.0) / 2.0;
  slope_per_moment_ = 12.0 / (n * (n * n - 1.0));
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
    // The age-weighted sum over the window, sum_d d w^(kd), is N / (w^k - 1), as w^(kN) = 1.
    ramp_analytic_ += weight * n / (rotation - 1.0);
  }
  overwritten_.reserve(window);
}

template <std::size_t kSize>
struct PhaseDetector::Block {
  static_assert(kSize % 4 == 0, "the measures take the samples up to four at a time");
  std::size_t count = 0;
  // Per sample: the value that entered the window (0 for a glitch), whether it was a glitch, and
  // the change to the window's sums (that value less the one that left).
  alignas(32) std::array<double, kSize> x;
  std::array<bool, kSize> glitch;
  alignas(32) std::array<double, kSize> change;
  // The sums of the bins, even and odd apart, where they take more than one pass, and the analytic
  // value.
  std::array<BinPair, kSize> totals_re;
  std::array<BinPair, kSize> totals_im;
  alignas(32) std::array<double, kSize> re;
  alignas(32) std::array<double, kSize> im;
  // The measures: phase in radians and degrees, envelope, frequency, the phase past the firing
  // point, the envelope statistics after the sample, and the z-score. The phase and envelope of
  // the sample before (the last one that was no glitch) give the frequency. The steps that take
  // several samples at a time write up to three past the count.
  alignas(32) std::array<double, kSize> phase;
  alignas(32) std::array<double, kSize> phase_deg;
  alignas(32) std::array<double, kSize> envelope;
  alignas(32) std::array<double, kSize> previous_phase;
  alignas(32) std::array<double, kSize> previous_envelope;
  alignas(32) std::array<double, kSize> frequency;
  alignas(32) std::array<double, kSize> offset;
  alignas(32) std::array<double, kSize> mean;
  alignas(32) std::array<double, kSize> mean_square;
  alignas(32) std::array<double, kSize> z;
  // The samples that crossed the firing point while armed, in order, and for each the index the
  // pulse is due at, or NaN where the envelope or the frequency withheld it.
  std::size_t decisions = 0;
  std::array<std::size_t, kSize> decided;
  std::array<double, kSize> due;
};

// One sample: its bin sums as for a block of one, and its measures by the same steps as a block's
// (two-lane steps on the sample twice), without a block's arrays between them.
void PhaseDetector::process(SampleResults& results, std::uint64_t index) {
  const MapReader<Input> in{results, input_keys_};
  MapWriter<Output> out{results, output_keys_};
  Block<4> block;
  block.count = 1;
  take_in(block, [&](std::size_t) { return in.get_or(Input::filtered_sample, 0.0); });
  Tracking& tracking = state_.tracking;
  ++tracking.seen;
  if (block.glitch[0]) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    out.set(Output::phase_deg, kNaN);
    out.set(Output::envelope, kNaN);
    out.set(Output::frequency_hz, kNaN);
    out.set(Output::envelope_z_score, 0.0);
    return;
  }
  const BinPair re = narrow::splat(block.re[0]);
  const BinPair im = narrow::splat(block.im[0]);
  const BinPair phase = narrow::atan2_lanes(im, re);
  const BinPair envelope = narrow::sqrt_lanes(re * re + im * im);
  BinPair frequency;
  BinPair offset;
  const MotionSettings motion{hz_per_radian_, config_.f_low, config_.f_high, look_ahead_s_, target_rad_};
  narrow::motion_lanes(motion, phase, envelope, narrow::splat(state_.previous_phase),
                       narrow::splat(state_.previous_envelope), frequency, offset);
  state_.previous_phase = phase[0];
  state_.previous_envelope = envelope[0];
  double due = 0.0;
  const bool decided = follow(tracking, envelope[0], frequency[0], offset[0], index, due);
  out.set(Output::phase_deg, phase[0] * (180.0 / kPi));
  out.set(Output::envelope, envelope[0]);
  out.set(Output::frequency_hz, frequency[0]);
  out.set(Output::envelope_z_score, z_score(envelope[0], tracking.envelope_mean, tracking.envelope_mean_square));
  if (decided) {
    const bool fired = !std::isnan(due);
    out.set(Output::detected, fired ? 1.0 : 0.0);
    if (fired) out.set(Output::predicted_next_maxima_index, due);
  }
}

void PhaseDetector::process_columns(ChunkColumns& columns, std::uint64_t first_index) {
  constexpr std::size_t kBlock = 64;
  const auto inputs = columns_of<Input>(columns, input_keys_);
  const auto outputs = columns_of<Output>(columns, output_keys_);
  const auto output = [&](Output slot) { return outputs[static_cast<std::size_t>(slot)]; };
  Block<kBlock> block;
  for (std::size_t start = 0; start < columns.length(); start += kBlock) {
    block.count = std::min(kBlock, columns.length() - start);
    take_in(block, [&](std::size_t k) {
      return ColumnReader<Input>{inputs, start + k}.get_or(Input::filtered_sample, 0.0);
    });
    measure(block, first_index + start);
    output(Output::phase_deg)->write(start, block.phase_deg.data(), block.count);
    output(Output::envelope)->write(start, block.envelope.data(), block.count);
    output(Output::frequency_hz)->write(start, block.frequency.data(), block.count);
    output(Output::envelope_z_score)->write(start, block.z.data(), block.count);
    for (std::size_t d = 0; d < block.decisions; ++d) {
      const std::size_t position = start + block.decided[d];
      const bool fired = !std::isnan(block.due[d]);
      output(Output::detected)->write(position, fired ? 1.0 : 0.0);
      if (fired) output(Output::predicted_next_maxima_index)->write(position, block.due[d]);
    }
  }
}

// Sliding DFT of the kept bins: each sample rotates every weighted sum by one sample, adds the
// newest value at age 0 and takes out the one that left (whose twiddle w^(kN) is 1). The analytic
// value at the window's last sample is the inverse DFT there of the weighted positive-frequency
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
//
// The block is taken in runs that end where the ring wraps, so that the group being refreshed and
// the place in the ring are fixed within each run.
template <std::size_t kSize, typename Source>
void PhaseDetector::take_in(Block<kSize>& block, Source input) {
  const std::size_t n = window_.size();
  const std::size_t pairs = state_.sums.re.size();
  const std::size_t first_next = state_.next;
  std::size_t k = 0;
  while (k < block.count) {
    const std::size_t next = state_.next;
    const std::size_t length = std::min(block.count - k, n - next);
    // The values the run overwrites, for a rollback.
    const std::size_t kept = std::min(length, n - std::min(n, overwritten_.size()));
    const auto from = window_.begin() + static_cast<std::ptrdiff_t>(next);
    overwritten_.insert(overwritten_.end(), from, from + static_cast<std::ptrdiff_t>(kept));
    double x = 0.0;
    double change = 0.0;
    for (std::size_t j = k; j < k + length; ++j) {
      const double value = input(j);
      const bool glitch = !usable_signal_value(value);
      x = glitch ? 0.0 : value;
      double& slot = window_[next + j - k];
      change = x - slot;
      block.glitch[j] = glitch;
      block.x[j] = x;
      block.change[j] = change;
      slot = x;
    }
    const std::size_t first = std::min(pairs, state_.refreshed_group * pairs_per_group_);
    const std::size_t group = std::min(pairs - first, pairs_per_group_);
    const LaneSteps& lanes = lane_steps(wide_lanes_);
    const BinRun run{length,
                     &block.change[k],
                     &block.x[k],
                     pairs,
                     {rotations_.re.data(), rotations_.im.data(), weights_.re.data(), weights_.im.data(),
                      state_.sums.re.data(), state_.sums.im.data()},
                     first,
                     group,
                     state_.fresh.re.data(),
                     state_.fresh.im.data(),
                     &block.totals_re[k],
                     &block.totals_im[k],
                     &block.re[k],
                     &block.im[k]};
    if (length == 1) {
      // The sample's value in and its analytic value out in registers, off memory, which the
      // per-sample path would otherwise wait on.
      const BinPair analytic = lanes.bin_sample(run, change, x);
      block.re[k] = analytic[0];
      block.im[k] = analytic[1];
    } else {
      lanes.bin_sums(run);
    }
    k += length;
    state_.next = next + length == n ? 0 : next + length;
    if (state_.next != 0) continue;
    const auto to = static_cast<std::ptrdiff_t>(first);
    const auto size = static_cast<std::ptrdiff_t>(group);
    std::copy(state_.fresh.re.begin(), state_.fresh.re.begin() + size, state_.sums.re.begin() + to);
    std::copy(state_.fresh.im.begin(), state_.fresh.im.begin() + size, state_.sums.im.begin() + to);
    std::fill(state_.fresh.re.begin(), state_.fresh.re.end(), BinPair{0.0, 0.0});
    std::fill(state_.fresh.im.begin(), state_.fresh.im.end(), BinPair{0.0, 0.0});
    state_.refreshed_group = (state_.refreshed_group + 1) % kWindowsPerRefresh;
    const std::complex<double> analytic = total(state_.sums);
    block.re[k - 1] = analytic.real();
    block.im[k - 1] = analytic.imag();
  }
  if (config_.detrend.value_or(false)) remove_trend(block, first_next);
}

// The window's least-squares line a + b d over the ages d has slope
// b = (sum d x_d - mean age * sum x_d) / sum (d - mean age)^2. Its constant part is in no kept bin
// (every kept bin is a whole number of cycles over the window), so taking the line out of the
// analytic value is taking out b times the analytic value of the ages themselves.
//
// As the window slides, every age grows by one and the oldest value leaves at age N, so that the
// age-weighted sum grows by the window's sum less N times the value that left. Like the bin sums,
// the sliding sums would keep a trace of a huge value after it left; sums taken from zero since the
// ring last wrapped replace them at every wrap.
template <std::size_t kSize>
void PhaseDetector::remove_trend(Block<kSize>& block, std::size_t next) {
  const std::size_t n = window_.size();
  const auto size = static_cast<double>(n);
  Trend& t = state_.trend;
  for (std::size_t j = 0; j < block.count; ++j) {
    // The value that left, from the change to the sums: to within a rounding, which the sums
    // taken afresh clear at the next wrap.
    const double left = block.x[j] - block.change[j];
    t.moment += t.sum - size * left;
    t.sum += block.change[j];
    t.fresh_moment += t.fresh_sum;
    t.fresh_sum += block.x[j];
    next = next + 1 == n ? 0 : next + 1;
    if (next == 0) {
      t.sum = t.fresh_sum;
      t.moment = t.fresh_moment;
      t.fresh_sum = 0.0;
      t.fresh_moment = 0.0;
    }
    const double slope = (t.moment - mean_age_ * t.sum) * slope_per_moment_;
    block.re[j] -= slope * ramp_analytic_.real();
    block.im[j] -= slope * ramp_analytic_.imag();
  }
}

template <std::size_t kSize>
void PhaseDetector::measure(Block<kSize>& block, std::uint64_t first_index) {
  const std::size_t count = block.count;
  State& s = state_;
  const LaneSteps& lanes = lane_steps(wide_lanes_);
  lanes.angles(count, block.re.data(), block.im.data(), block.phase.data(), block.envelope.data());
  // In locals, which the stores to the block cannot be taken to change.
  double previous_phase = s.previous_phase;
  double previous_envelope = s.previous_envelope;
  for (std::size_t k = 0; k < count; ++k) {
    block.previous_phase[k] = previous_phase;
    block.previous_envelope[k] = previous_envelope;
    previous_phase = block.glitch[k] ? previous_phase : block.phase[k];
    previous_envelope = block.glitch[k] ? previous_envelope : block.envelope[k];
  }
  s.previous_phase = previous_phase;
  s.previous_envelope = previous_envelope;
  const MotionSettings motion{hz_per_radian_, config_.f_low, config_.f_high, look_ahead_s_, target_rad_};
  lanes.motions(count, motion, block.phase.data(), block.envelope.data(), block.previous_phase.data(),
                block.previous_envelope.data(), block.frequency.data(), block.offset.data());
  // In a local for the loop, so that it stays in registers.
  Tracking tracking = s.tracking;
  block.decisions = 0;
  for (std::size_t k = 0; k < count; ++k) {
    ++tracking.seen;
    if (block.glitch[k]) {
      constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
      block.phase[k] = kNaN;
      block.envelope[k] = kNaN;
      block.frequency[k] = kNaN;
      block.mean[k] = 0.0;  // no spread: a z-score of 0
      block.mean_square[k] = 0.0;
      continue;
    }
    double due = 0.0;
    if (follow(tracking, block.envelope[k], block.frequency[k], block.offset[k], first_index + k, due)) {
      block.decided[block.decisions] = k;
      block.due[block.decisions] = due;
      ++block.decisions;
    }
    block.mean[k] = tracking.envelope_mean;
    block.mean_square[k] = tracking.envelope_mean_square;
  }
  s.tracking = tracking;

  lanes.degrees_and_z_scores(count, block.phase.data(), block.envelope.data(), block.mean.data(),
                             block.mean_square.data(), block.phase_deg.data(), block.z.data());
}

[[gnu::always_inline]] inline bool PhaseDetector::follow(Tracking& t, double envelope, double frequency, double offset,
                                                         std::uint64_t index, double& due) const {
  const std::size_t n = window_.size();
  // Envelope statistics: a plain running mean until the time constant has passed, then
  // exponentially weighted, so that the gate follows the recording as it changes.
  // 1 / seen only falls, so once it is below the exponential weight it stays there.
  double rate = envelope_rate_;
  if (!t.warm) {
    rate = std::max(1.0 / static_cast<double>(t.seen), envelope_rate_);
    t.warm = rate == envelope_rate_;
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
  const double mean = t.envelope_mean;
  const double variance = std::max(0.0, t.envelope_mean_square - mean * mean);
  // Neither limit holds while the envelope has had no spread.
  const bool spread = variance > 0.0;
  const double above = positive_part(envelope - mean);
  const double above_squared = above * above;
  if (t.warm && spread && above_squared > kArtefactZ * kArtefactZ * variance) t.artefact_left = n;
  const bool skip = t.artefact_left > 0 && t.artefact_run < longest_skip_samples_;
  if (t.artefact_left > 0) {
    --t.artefact_left;
    ++t.artefact_run;
  } else {
    t.artefact_run = 0;
  }
  if (!skip) {
    const double counted = t.seen > n && spread && above_squared > kLargestCountedZ * kLargestCountedZ * variance
                               ? std::min(envelope, mean + kLargestCountedZ * std::sqrt(variance))
                               : envelope;
    t.envelope_mean += rate * (counted - t.envelope_mean);
    t.envelope_mean_square += rate * (counted * counted - t.envelope_mean_square);
  }

  // The firing point is passed when the offset from it turns from negative to non-negative in a
  // small step (the wrap from +pi to -pi half a cycle later is a large one). The first such
  // crossing after the phase has been at least a quarter cycle away uses up the cycle, whether
  // the gate lets the pulse through or not.
  const bool crossing = t.previous_offset < 0.0 && offset >= 0.0 && offset - t.previous_offset < kPi;
  const bool decided = crossing && t.armed && t.seen >= n;
  if (decided) {
    t.armed = false;
    const bool in_range = (!config_.min_frequency_hz || frequency >= *config_.min_frequency_hz) &&
                          (!config_.max_frequency_hz || frequency <= *config_.max_frequency_hz);
    due = std::numeric_limits<double>::quiet_NaN();
    if (z_score(envelope, t.envelope_mean, t.envelope_mean_square) >= config_.amplitude_z_threshold && in_range) {
      // The target lies look_ahead_samples_ ahead of the firing point, which was passed
      // offset / (2 pi f) seconds ago; the pulse is due one lead before the target, about
      // one horizon from now.
      const double f_lead = std::clamp(frequency, config_.f_low, config_.f_high);
      const double to_target = look_ahead_samples_ - offset / (kTwoPi * f_lead) * fs_;
      const std::uint64_t target = index + saturating_to_u64(std::round(to_target));
      due = static_cast<double>(std::max(index, target - std::min(target, lead_whole_samples_)));
    }
  }
  if (std::fabs(offset) >= kPi / 2.0) t.armed = true;
  t.previous_offset = offset;
  return decided;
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

}  // namespace tidewell
