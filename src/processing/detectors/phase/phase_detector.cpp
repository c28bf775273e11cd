#include "processing/detectors/phase/phase_detector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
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

// Up to four pairs of bins over a run of samples, with their sums held in registers from sample to
// sample: sums[b] <- rotation[b] sums[b] + weight[b] values[k], as complex numbers whose real and
// imaginary parts lie in separate arrays, for every sample k in turn. With totals, each new sum is
// also added to the sample's totals, two partial sums (even and odd bins, one in each half of a
// pair) that gather a sample's bins in order across the runs of pairs. Every step is the same for
// the two bins of a pair, so that it runs on two-wide vector instructions.
template <std::size_t kWidth, bool kTotals>
void rotate_and_add_run(std::size_t length, const BinPair* rotation_re, const BinPair* rotation_im,
                        const BinPair* weight_re, const BinPair* weight_im, const double* values, BinPair* sum_re,
                        BinPair* sum_im, BinPair* totals_re, BinPair* totals_im) {
  std::array<BinPair, kWidth> re;
  std::array<BinPair, kWidth> im;
  for (std::size_t p = 0; p < kWidth; ++p) {
    re[p] = sum_re[p];
    im[p] = sum_im[p];
  }
  for (std::size_t k = 0; k < length; ++k) {
    const BinPair value = {values[k], values[k]};
    BinPair total_re{};
    BinPair total_im{};
    if constexpr (kTotals) {
      total_re = totals_re[k];
      total_im = totals_im[k];
    }
    for (std::size_t p = 0; p < kWidth; ++p) {
      const BinPair new_re = (rotation_re[p] * re[p] - rotation_im[p] * im[p]) + weight_re[p] * value;
      const BinPair new_im = (rotation_re[p] * im[p] + rotation_im[p] * re[p]) + weight_im[p] * value;
      re[p] = new_re;
      im[p] = new_im;
      if constexpr (kTotals) {
        total_re += new_re;
        total_im += new_im;
      }
    }
    if constexpr (kTotals) {
      totals_re[k] = total_re;
      totals_im[k] = total_im;
    }
  }
  for (std::size_t p = 0; p < kWidth; ++p) {
    sum_re[p] = re[p];
    sum_im[p] = im[p];
  }
}

// The same for any number of pairs, four at a time.
template <bool kTotals>
[[gnu::always_inline]] inline void rotate_and_add(std::size_t pairs, std::size_t length, const BinPair* rotation_re,
                                                  const BinPair* rotation_im, const BinPair* weight_re,
                                                  const BinPair* weight_im, const double* values, BinPair* sum_re,
                                                  BinPair* sum_im, BinPair* totals_re = nullptr,
                                                  BinPair* totals_im = nullptr) {
  for (std::size_t p = 0; p < pairs; p += 4) {
    const auto run = [&]<std::size_t kWidth>() {
      rotate_and_add_run<kWidth, kTotals>(length, rotation_re + p, rotation_im + p, weight_re + p, weight_im + p,
                                          values, sum_re + p, sum_im + p, totals_re, totals_im);
    };
    switch (std::min<std::size_t>(4, pairs - p)) {
      case 1:
        run.template operator()<1>();
        break;
      case 2:
        run.template operator()<2>();
        break;
      case 3:
        run.template operator()<3>();
        break;
      default:
        run.template operator()<4>();
        break;
    }
  }
}

// The lanes of a BinPair as bits, for masks and signs, and pairs moved to and from arrays of
// doubles whatever their alignment.
using BinBits = std::int64_t __attribute__((vector_size(2 * sizeof(double))));

constexpr BinPair both(double value) { return BinPair{value, value}; }

BinPair load_pair(const double* from) {
  BinPair pair;
  std::memcpy(&pair, from, sizeof pair);
  return pair;
}

void store_pair(double* to, BinPair pair) { std::memcpy(to, &pair, sizeof pair); }

// The values at k and k + 1 of a block's first `count`, or the one at k twice where it is the last.
// (Two values just stored one at a time and loaded as a pair would also wait for the stores to
// reach the cache: a single sample costs a third more so.)
template <std::size_t kSize>
BinPair pair_at(const std::array<double, kSize>& values, std::size_t k, std::size_t count) {
  return k + 1 < count ? load_pair(&values[k]) : both(values[k]);
}

BinPair bits_to_pair(BinBits bits) { return std::bit_cast<BinPair>(bits); }
BinBits pair_to_bits(BinPair pair) { return std::bit_cast<BinBits>(pair); }

// Lane by lane, each as std::floor for a value below 2^51 in size: adding and taking away
// 1.5 * 2^52 rounds such a value to the nearest whole number, which is one too many where it
// rounded up.
BinPair floor_pair(BinPair value) {
  const BinPair nearest = (value + both(6755399441055744.0)) - both(6755399441055744.0);
  return nearest > value ? nearest - both(1.0) : nearest;
}

// Wraps angles into [-pi, pi), lane by lane. For angles within a few turns of the range, which is
// all that the detector wraps (floor_pair's limit is far beyond them).
BinPair wrap_pair(BinPair radians) {
  return radians - both(kTwoPi) * floor_pair((radians + both(kPi)) * both(kTurnsPerRadian));
}

// The same for a difference of two wrapped angles, which lies within one turn of the range.
BinPair wrap_once_pair(BinPair radians) {
  return radians >= both(kPi) ? radians - both(kTwoPi) : radians < -both(kPi) ? radians + both(kTwoPi) : radians;
}

// The correctly rounded square root, lane by lane: one instruction for both lanes where there is
// one, the same bits where there is not.
BinPair sqrt_pair(BinPair value) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(value);
#else
  return BinPair{std::sqrt(value[0]), std::sqrt(value[1])};
#endif
}

// A minimax fit of (v - atan v) / v^3 as a polynomial in v^2 for |v| up to tan(pi/8), so that
// v - v^3 P(v^2) is atan v to within 2^-57 of it.
constexpr std::array<BinPair, 11> kArctanTerms = {
    both(0.33333333333333198),  both(-0.19999999999953211),  both(0.14285714280162706),  both(-0.1111111078195381),
    both(0.090908977192418833), both(-0.076920596068037514), both(0.066630979065145104), both(-0.058478495608805275),
    both(0.050391454947276364), both(-0.038060970050101395), both(0.017903728800987107)};
constexpr double kTanPiOver8 = 0.41421356237309503;
// pi/4 in two parts: the double nearest it, whose last three bits are zero so that it times a
// whole number up to 4 is exact, and the remainder.
constexpr double kQuarterPiHigh = kPi / 4.0;
constexpr double kQuarterPiLow = 3.061616997868383e-17;

// atan2(y, x) lane by lane, for finite values, with the signs of zeros as std::atan2 takes them.
// The C library's atan2 was a third of the detector's time; this one is several times faster,
// takes two samples at once, and gives the same bits on every processor (the library picks
// another implementation where there are fused multiply-adds). It stays within about two units in
// the last place of the true angle (the library's within half a unit), and gives the library's
// result on more than nine values in ten, one unit off, rarely two, on the others.
//
// The point (|x|, |y|) is folded into the first octant, and its angle there, up to pi/4, is taken
// from the nearer of 0 and pi/4: d pi/4 + atan v with d = 0 or 1, |v| <= tan(pi/8), and
// v = (shorter - d longer) / (longer + d shorter), whose numerator is exact. Unfolding gives
// m pi/4 +- atan v for a whole m from 0 to 4; the sign goes into v, m pi/4 is added in two
// parts, and the rounding of the first addition is carried into the second.
[[gnu::always_inline]] inline BinPair atan2_pair(BinPair y, BinPair x) {
  constexpr BinBits kSign = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  const BinBits x_sign = pair_to_bits(x) & kSign;
  const BinPair a = bits_to_pair(pair_to_bits(x) ^ x_sign);
  const BinPair b = bits_to_pair(pair_to_bits(y) & ~kSign);
  const BinPair longer = a > b ? a : b;
  const BinPair shorter = a < b ? a : b;
  const BinBits steep = a < b;  // the angle is pi/2 less that of (b, a)
  const BinBits from_diagonal = shorter > both(kTanPiOver8) * longer;
  const BinPair numerator = shorter - bits_to_pair(pair_to_bits(longer) & from_diagonal);
  // (0, 0) gets 1 for a denominator and so v = 0; adding 0 elsewhere changes nothing.
  const BinPair nonzero = longer + bits_to_pair(pair_to_bits(both(1.0)) & (longer == both(0.0)));
  const BinPair denominator = nonzero + bits_to_pair(pair_to_bits(shorter) & from_diagonal);
  // m and the sign of atan v: steep m = 2 - d, x negative (or -0) m = 4 - d, both m = 2 + d.
  const BinBits negative_x = bits_to_pair(x_sign | pair_to_bits(both(1.0))) < both(0.0);
  const BinBits flip = (steep & kSign) ^ x_sign;
  const BinPair base = steep ? both(2.0) : bits_to_pair(pair_to_bits(both(4.0)) & negative_x);
  const BinPair m = base + bits_to_pair((pair_to_bits(both(1.0)) & from_diagonal) ^ flip);
  const BinPair v = bits_to_pair(pair_to_bits(numerator / denominator) ^ flip);
  // v^3 P(v^2), its terms even and odd in v^4 apart, each in Estrin's order so that the
  // multiplications of one sample overlap.
  const BinPair v2 = v * v;
  const BinPair v4 = v2 * v2;
  const BinPair v8 = v4 * v4;
  const auto& c = kArctanTerms;
  const BinPair even = (c[0] + c[2] * v4) + v8 * ((c[4] + c[6] * v4) + v8 * (c[8] + c[10] * v4));
  const BinPair odd = (c[1] + c[3] * v4) + v8 * ((c[5] + c[7] * v4) + v8 * c[9]);
  const BinPair cubic = v * (v2 * even + v4 * odd);
  // m pi/4 + v as a sum and its rounding error (m pi/4 is 0 or larger than |v|).
  const BinPair whole = m * both(kQuarterPiHigh);
  const BinPair sum = whole + v;
  const BinPair rounding = v - (sum - whole);
  const BinPair angle = sum + ((m * both(kQuarterPiLow) + rounding) - cubic);
  return bits_to_pair(pair_to_bits(angle) ^ (pair_to_bits(y) & kSign));
}

// The envelope's z-score against the running statistics, given their mean and mean square; 0 while
// they have had no spread. One sample's, or two samples' by the same steps.
double z_score(double envelope, double mean, double mean_square) {
  const double deviation = std::sqrt(std::max(0.0, mean_square - mean * mean));
  return deviation > 0.0 ? (envelope - mean) / deviation : 0.0;
}

BinPair z_score(BinPair envelope, BinPair mean, BinPair mean_square) {
  const BinPair spread = mean_square - mean * mean;
  const BinPair deviation = sqrt_pair(both(0.0) < spread ? spread : both(0.0));
  return deviation > both(0.0) ? (envelope - mean) / deviation : both(0.0);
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

template <std::size_t kSize>
struct PhaseDetector::Block {
  static_assert(kSize % 2 == 0, "the measures take the samples two at a time");
  std::size_t count = 0;
  // Per sample: the value that entered the window (0 for a glitch), whether it was a glitch, and
  // the change to the window's sums (that value less the one that left).
  alignas(16) std::array<double, kSize> x;
  std::array<bool, kSize> glitch;
  alignas(16) std::array<double, kSize> change;
  // The sums of the bins, even and odd apart, and the analytic value.
  std::array<BinPair, kSize> totals_re;
  std::array<BinPair, kSize> totals_im;
  alignas(16) std::array<double, kSize> re;
  alignas(16) std::array<double, kSize> im;
  // The measures: phase in radians and degrees, envelope, frequency, the phase past the firing
  // point, the envelope statistics after the sample, and the z-score. The phase and envelope of
  // the sample before (the last one that was no glitch) give the frequency. The steps that take
  // two samples at a time write one past an odd count.
  alignas(16) std::array<double, kSize> phase;
  alignas(16) std::array<double, kSize> phase_deg;
  alignas(16) std::array<double, kSize> envelope;
  alignas(16) std::array<double, kSize> previous_phase;
  alignas(16) std::array<double, kSize> previous_envelope;
  alignas(16) std::array<double, kSize> frequency;
  alignas(16) std::array<double, kSize> offset;
  alignas(16) std::array<double, kSize> mean;
  alignas(16) std::array<double, kSize> mean_square;
  alignas(16) std::array<double, kSize> z;
  // The samples that crossed the firing point while armed, in order, and for each the index the
  // pulse is due at, or NaN where the envelope or the frequency withheld it.
  std::size_t decisions = 0;
  std::array<std::size_t, kSize> decided;
  std::array<double, kSize> due;
};

// One sample: its bin sums as for a block of one, and its measures by the same steps as a block's
// (two-wide steps on the sample twice), without a block's arrays between them.
void PhaseDetector::process(SampleResults& results, std::uint64_t index) {
  const MapReader<Input> in{results, input_keys_};
  MapWriter<Output> out{results, output_keys_};
  Block<2> block;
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
  const BinPair re = both(block.re[0]);
  const BinPair im = both(block.im[0]);
  const BinPair phase = atan2_pair(im, re);
  const BinPair envelope = sqrt_pair(re * re + im * im);
  BinPair frequency;
  BinPair offset;
  motion(phase, envelope, both(state_.previous_phase), both(state_.previous_envelope), frequency, offset);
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
  std::size_t k = 0;
  while (k < block.count) {
    const std::size_t next = state_.next;
    const std::size_t length = std::min(block.count - k, n - next);
    // The values the run overwrites, for a rollback.
    const std::size_t kept = std::min(length, n - std::min(n, overwritten_.size()));
    const auto from = window_.begin() + static_cast<std::ptrdiff_t>(next);
    overwritten_.insert(overwritten_.end(), from, from + static_cast<std::ptrdiff_t>(kept));
    for (std::size_t j = k; j < k + length; ++j) {
      const double value = input(j);
      const bool glitch = !usable_signal_value(value);
      const double x = glitch ? 0.0 : value;
      double& slot = window_[next + j - k];
      block.glitch[j] = glitch;
      block.x[j] = x;
      block.change[j] = x - slot;
      slot = x;
      block.totals_re[j] = BinPair{0.0, 0.0};
      block.totals_im[j] = BinPair{0.0, 0.0};
    }
    rotate_and_add<true>(pairs, length, rotations_.re.data(), rotations_.im.data(), weights_.re.data(),
                         weights_.im.data(), &block.change[k], state_.sums.re.data(), state_.sums.im.data(),
                         &block.totals_re[k], &block.totals_im[k]);
    const std::size_t first = std::min(pairs, state_.refreshed_group * pairs_per_group_);
    const std::size_t group = std::min(pairs - first, pairs_per_group_);
    rotate_and_add<false>(group, length, rotations_.re.data() + first, rotations_.im.data() + first,
                          weights_.re.data() + first, weights_.im.data() + first, &block.x[k], state_.fresh.re.data(),
                          state_.fresh.im.data());
    for (std::size_t j = k; j < k + length; ++j) {
      block.re[j] = block.totals_re[j][0] + block.totals_re[j][1];
      block.im[j] = block.totals_im[j][0] + block.totals_im[j][1];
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
}

template <std::size_t kSize>
void PhaseDetector::measure(Block<kSize>& block, std::uint64_t first_index) {
  const std::size_t count = block.count;
  State& s = state_;
  for (std::size_t k = 0; k < count; k += 2) {
    const BinPair re = pair_at(block.re, k, count);
    const BinPair im = pair_at(block.im, k, count);
    store_pair(&block.phase[k], atan2_pair(im, re));
    store_pair(&block.envelope[k], sqrt_pair(re * re + im * im));
  }
  for (std::size_t k = 0; k < count; ++k) {
    block.previous_phase[k] = s.previous_phase;
    block.previous_envelope[k] = s.previous_envelope;
    if (block.glitch[k]) continue;
    s.previous_phase = block.phase[k];
    s.previous_envelope = block.envelope[k];
  }
  for (std::size_t k = 0; k < count; k += 2) {
    BinPair frequency;
    BinPair offset;
    motion(pair_at(block.phase, k, count), pair_at(block.envelope, k, count), pair_at(block.previous_phase, k, count),
           pair_at(block.previous_envelope, k, count), frequency, offset);
    store_pair(&block.frequency[k], frequency);
    store_pair(&block.offset[k], offset);
  }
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

  for (std::size_t k = 0; k < count; k += 2) {
    store_pair(&block.phase_deg[k], pair_at(block.phase, k, count) * both(180.0 / kPi));
    store_pair(&block.z[k], z_score(pair_at(block.envelope, k, count), pair_at(block.mean, k, count),
                                    pair_at(block.mean_square, k, count)));
  }
}

// The frequency from the phase advance since the sample before; none from or to a zero analytic
// value, whose phase means nothing. And the phase past the firing point: the target phase less the
// phase the wave advances during the lead and the horizon (at the frequency held within the
// band), so that the pulse is decided one horizon before it is due and a host that receives the
// samples in chunks still has it in time. The lead and the horizon together are at most a period
// of f_high, so that the phase wrapped is within two turns of the range.
void PhaseDetector::motion(BinPair phase, BinPair envelope, BinPair previous_phase, BinPair previous_envelope,
                           BinPair& frequency, BinPair& offset) const {
  const BinBits unknown = (envelope == both(0.0)) | (previous_envelope == both(0.0));
  const BinPair advance = unknown ? both(0.0) : wrap_once_pair(phase - previous_phase);
  frequency = advance * both(hz_per_radian_);
  const BinPair f_lead = frequency < both(config_.f_low)    ? both(config_.f_low)
                         : both(config_.f_high) < frequency ? both(config_.f_high)
                                                            : frequency;
  offset = wrap_pair(phase + both(kTwoPi) * f_lead * both(look_ahead_s_) - both(target_rad_));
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
  const double above = envelope - mean;
  // Neither limit holds while the envelope has had no spread.
  const double above_squared = above > 0.0 && variance > 0.0 ? above * above : 0.0;
  if (t.warm && above_squared > kArtefactZ * kArtefactZ * variance) t.artefact_left = n;
  const bool skip = t.artefact_left > 0 && t.artefact_run < longest_skip_samples_;
  if (t.artefact_left > 0) {
    --t.artefact_left;
    ++t.artefact_run;
  } else {
    t.artefact_run = 0;
  }
  if (!skip) {
    const double counted = t.seen > n && above_squared > kLargestCountedZ * kLargestCountedZ * variance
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
