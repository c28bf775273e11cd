#include "processing/detectors/phase/phase_detector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "fake_components.h"
#include "processing/signal_processor/signal_processor.h"
#include "results/chunk_columns.h"

namespace tidewell {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Hands the raw sample on unchanged as the output of filter "f", so that the detector sees
// exactly the test signal.
class PassThroughFilter final : public Filter {
 public:
  PassThroughFilter() : raw_(global_keys().raw_sample), key_(filtered_sample_key("f")) {}
  std::string_view id() const override { return "f"; }
  void process(SampleResults& results) override { results.set(key_, results.get_or(raw_, 0.0)); }

 private:
  ResultKey raw_;
  ResultKey key_;
};

PhaseDetectorConfig config() {
  PhaseDetectorConfig c;
  c.id = "p";
  c.filter_id = "f";
  // Decided on the sample the pulse is due, unless a test sets a horizon.
  c.horizon_ms = 0.0;
  return c;
}

SignalProcessorConfig settings(double fs) {
  SignalProcessorConfig s;
  s.fs = fs;
  return s;
}

SignalProcessor processor_with(const PhaseDetectorConfig& c, double fs) {
  SignalProcessor processor = std::move(SignalProcessor::create(settings(fs))).value();
  processor.add_filter(std::make_unique<PassThroughFilter>());
  Result<std::unique_ptr<PhaseDetector>> detector = PhaseDetector::create(c, settings(fs));
  EXPECT_TRUE(detector.ok()) << detector.error();
  EXPECT_TRUE(processor.add_detector(std::move(detector).value()).ok());
  return processor;
}

ChunkOutput run(const PhaseDetectorConfig& c, double fs, const std::vector<double>& samples) {
  return processor_with(c, fs).run_chunk(samples);
}

double get(const ChunkResults& results, std::size_t sample, const std::string& name) {
  return results[sample].get("detectors:p:" + name).value_or(kNaN);
}

// Angle difference in degrees, wrapped into [-180, 180).
double angle_error_deg(double a_deg, double b_deg) { return std::remainder(a_deg - b_deg, 360.0); }

// The band-pass response written as one rational function of s (the detector composes it
// from the low-pass prototype): H(s) = (B s)^2 / ((s^2 + w0^2)^2 + sqrt2 B s (s^2 + w0^2) + (B s)^2).
std::complex<double> reference_response(double f, double f_low, double f_high) {
  const std::complex<double> s(0.0, 2.0 * kPi * f);
  const double w0_squared = 4.0 * kPi * kPi * f_low * f_high;
  const double b = 2.0 * kPi * (f_high - f_low);
  const std::complex<double> q = s * s + w0_squared;
  return (b * s) * (b * s) / (q * q + std::sqrt(2.0) * b * s * q + (b * s) * (b * s));
}

// The window that ends at sample `at`, oldest value first (zeros before the first sample).
std::vector<double> window_at(const std::vector<double>& x, std::size_t at, std::size_t n) {
  std::vector<double> window(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t age = n - 1 - j;
    if (age <= at) window[j] = x[at - age];
  }
  return window;
}

// The transform as it is defined, of a window: a direct DFT at the kept bins, each weighted by
// twice the band-pass response, and the inverse DFT of those bins evaluated at the window's last
// sample.
std::complex<double> reference_analytic(const std::vector<double>& window, double fs, const PhaseDetectorConfig& c) {
  const std::size_t n = window.size();
  std::complex<double> z(0.0, 0.0);
  for (std::size_t k = 1; 2 * k < n && static_cast<double>(k) * fs / static_cast<double>(n) <= 3.0 * c.f_high; ++k) {
    std::complex<double> bin(0.0, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      bin += window[j] * std::polar(1.0, -2.0 * kPi * static_cast<double>((k * j) % n) / static_cast<double>(n));
    }
    const double f = static_cast<double>(k) * fs / static_cast<double>(n);
    z += 2.0 * reference_response(f, c.f_low, c.f_high) * bin *
         std::polar(1.0, 2.0 * kPi * static_cast<double>((k * (n - 1)) % n) / static_cast<double>(n));
  }
  return z / static_cast<double>(n);
}

std::complex<double> reference_analytic(const std::vector<double>& x, std::size_t at, double fs,
                                        const PhaseDetectorConfig& c) {
  return reference_analytic(window_at(x, at, static_cast<std::size_t>(c.window_ms / 1000.0 * fs)), fs, c);
}

std::vector<double> slow_oscillation_with_noise(std::size_t count, double fs, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> noise(0.0, 15.0);
  std::vector<double> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / fs;
    x[i] = 70.0 * std::cos(2.0 * kPi * 0.8 * t + 0.3 * std::sin(0.5 * t)) + 200.0 + noise(generator);
  }
  return x;
}

// The sliding DFT, with its periodic refresh, gives the transform of a direct DFT of every
// window, over several windows and at the rates the detector is used at: over more than two
// rounds of refreshes of the sums (each bin's every four windows), so through the longest
// stretch of sliding sums.
TEST(PhaseDetectorTest, IncrementalTransformEqualsDirectDft) {
  for (const double fs : {100.0, 250.0}) {
    PhaseDetectorConfig c = config();
    const std::vector<double> x = slow_oscillation_with_noise(static_cast<std::size_t>(9.3 * fs * 2.0), fs, 3);
    const ChunkOutput output = run(c, fs, x);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const std::complex<double> expected = reference_analytic(x, i, fs, c);
      const std::complex<double> got =
          std::polar(get(output.results, i, "envelope"), get(output.results, i, "phase_deg") * kPi / 180.0);
      worst = std::max(worst, std::abs(got - expected));
    }
    EXPECT_LE(worst, 1e-9) << "fs " << fs;
  }
}

// With detrend, the transform is that of the window less its least-squares line (fitted here in
// the plain way, from the window's own values): on a slow wave riding on the decaying tail that a
// movement artefact leaves behind a high-pass filter, through a glitch, and after a huge value has
// passed through the window, once the sums it left a trace in have been taken afresh.
TEST(PhaseDetectorTest, DetrendedTransformIsThatOfTheWindowLessItsLine) {
  for (const double fs : {100.0, 250.0}) {
    PhaseDetectorConfig c = config();
    c.detrend = true;
    const auto n = static_cast<std::size_t>(c.window_ms / 1000.0 * fs);
    std::vector<double> x = slow_oscillation_with_noise(static_cast<std::size_t>(9.3 * static_cast<double>(n)), fs, 5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 900.0 * std::exp(-static_cast<double>(i) / fs / 4.5);
    const std::size_t huge_at = 10;
    const std::size_t glitch_at = 7 * n + 3;
    x[huge_at] = 1e12;
    x[glitch_at] = kNaN;
    const ChunkOutput output = run(c, fs, x);
    std::vector<double> seen = x;
    seen[glitch_at] = 0.0;  // a glitch enters the window as 0
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Until every sum the huge value went through has been taken afresh without it.
      if (i >= huge_at && i < huge_at + 6 * n) continue;
      if (i == glitch_at) continue;  // a glitch's own measures are NaN
      std::vector<double> window = window_at(seen, i, n);
      double mean_age = 0.0;
      double mean_value = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        mean_age += static_cast<double>(n - 1 - j) / static_cast<double>(n);
        mean_value += window[j] / static_cast<double>(n);
      }
      double covariance = 0.0;
      double variance = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double age = static_cast<double>(n - 1 - j) - mean_age;
        covariance += age * (window[j] - mean_value);
        variance += age * age;
      }
      for (std::size_t j = 0; j < n; ++j) {
        window[j] -= mean_value + covariance / variance * (static_cast<double>(n - 1 - j) - mean_age);
      }
      const std::complex<double> expected = reference_analytic(window, fs, c);
      const std::complex<double> got =
          std::polar(get(output.results, i, "envelope"), get(output.results, i, "phase_deg") * kPi / 180.0);
      worst = std::max(worst, std::abs(got - expected));
    }
    EXPECT_LE(worst, 1e-9) << "fs " << fs;
  }
}

struct SinusoidCase {
  double fs;
  double window_ms;
  double bin;  // frequency in multiples of the window's bin spacing
  double amplitude;
  double phase0;  // radians
};

class BinSinusoidTest : public testing::TestWithParam<SinusoidCase> {};

// A sinusoid that fills the window with whole cycles lands in one bin: the transform is its
// analytic signal scaled and turned by the band-pass response at its frequency, exactly.
TEST_P(BinSinusoidTest, PhaseEnvelopeAndFrequencyAreExact) {
  const SinusoidCase& s = GetParam();
  PhaseDetectorConfig c = config();
  c.window_ms = s.window_ms;
  const std::size_t n = static_cast<std::size_t>(s.window_ms / 1000.0 * s.fs);
  const double f = s.bin * s.fs / static_cast<double>(n);
  std::vector<double> x(3 * n + 17);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = s.amplitude * std::cos(2.0 * kPi * f * static_cast<double>(i) / s.fs + s.phase0);
  }
  const ChunkOutput output = run(c, s.fs, x);
  const std::complex<double> h = reference_response(f, c.f_low, c.f_high);
  for (std::size_t i = n; i < x.size(); ++i) {
    const double truth_deg = (2.0 * kPi * f * static_cast<double>(i) / s.fs + s.phase0 + std::arg(h)) * 180.0 / kPi;
    ASSERT_NEAR(angle_error_deg(get(output.results, i, "phase_deg"), truth_deg), 0.0, 1e-9) << i;
    ASSERT_NEAR(get(output.results, i, "envelope"), s.amplitude * std::abs(h), 1e-9 * s.amplitude);
    ASSERT_NEAR(get(output.results, i, "frequency_hz"), f, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Bins, BinSinusoidTest,
                         testing::Values(SinusoidCase{250.0, 2000.0, 1.0, 80.0, 0.0},
                                         SinusoidCase{250.0, 2000.0, 2.0, 50.0, 1.0},
                                         SinusoidCase{100.0, 4000.0, 3.0, 120.0, -2.0},
                                         SinusoidCase{1000.0, 2000.0, 3.0, 10.0, 2.5}));

struct DriftCase {
  const char* name;
  double f_start;  // Hz
  double f_end;    // Hz, reached after 60 s
  double phase_tolerance_deg;
  double frequency_tolerance_hz;
};

class DriftingSinusoidTest : public testing::TestWithParam<DriftCase> {};

// Between the bins and on a chirp the window's edges leak: the phase stays within about 15
// degrees of the analytic signal turned by the band-pass response at the instantaneous
// frequency (11.7 between bins and 15.3 on a chirp at worst when this was written), and the
// frequency within a quarter of a hertz.
TEST_P(DriftingSinusoidTest, PhaseAndFrequencyFollowTheAnalyticSignal) {
  const DriftCase& d = GetParam();
  const double fs = 250.0;
  const double duration = 60.0;
  PhaseDetectorConfig c = config();
  std::vector<double> x(static_cast<std::size_t>(duration * fs));
  auto frequency = [&](double t) { return d.f_start + (d.f_end - d.f_start) * t / duration; };
  auto phase = [&](double t) { return 2.0 * kPi * (d.f_start * t + 0.5 * (d.f_end - d.f_start) * t * t / duration); };
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 60.0 * std::cos(phase(static_cast<double>(i) / fs));
  const ChunkOutput output = run(c, fs, x);
  double worst_phase = 0.0;
  double worst_frequency = 0.0;
  for (std::size_t i = static_cast<std::size_t>(2.0 * fs); i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    const double truth_deg = (phase(t) + std::arg(reference_response(frequency(t), c.f_low, c.f_high))) * 180.0 / kPi;
    worst_phase = std::max(worst_phase, std::fabs(angle_error_deg(get(output.results, i, "phase_deg"), truth_deg)));
    worst_frequency = std::max(worst_frequency, std::fabs(get(output.results, i, "frequency_hz") - frequency(t)));
  }
  EXPECT_LE(worst_phase, d.phase_tolerance_deg);
  EXPECT_LE(worst_frequency, d.frequency_tolerance_hz);
}

INSTANTIATE_TEST_SUITE_P(Drifts, DriftingSinusoidTest,
                         testing::Values(DriftCase{"between_bins", 0.8, 0.8, 13.0, 0.2},
                                         DriftCase{"rising_chirp", 0.6, 1.2, 17.0, 0.25},
                                         DriftCase{"falling_chirp", 1.1, 0.7, 17.0, 0.25}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FiringCase {
  const char* name;
  double target_deg;
  double lead_ms;
  double horizon_ms;
};

class FiringTest : public testing::TestWithParam<FiringCase> {};

// On a clean slow oscillation with the gate open the detector fires once per cycle, and the
// wave is at the target phase one lead after the pulse is due (the host's latency), to within
// the estimator's leakage between bins (7.6 degrees at worst when this was written). The pulse
// is due one horizon after the sample that decides it, less the part of a sample by which the
// firing point was already passed, with the target and the lead each rounded to whole samples:
// within one sample of the horizon.
TEST_P(FiringTest, PulsesLandOnTheTargetPhaseOncePerCycle) {
  const FiringCase& f = GetParam();
  const double fs = 250.0;
  PhaseDetectorConfig c = config();
  // The centre of the band, where the band-pass response does not turn the phase.
  const double f0 = std::sqrt(c.f_low * c.f_high);
  c.target_phase_deg = f.target_deg;
  c.lead_ms = f.lead_ms;
  c.horizon_ms = f.horizon_ms;
  c.amplitude_z_threshold = -1e9;
  std::vector<double> x(static_cast<std::size_t>(40.0 * fs));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 75.0 * std::cos(2.0 * kPi * f0 * static_cast<double>(i) / fs);
  const ChunkOutput output = run(c, fs, x);
  std::size_t pulses = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::optional<double> detected = output.results[i].get("detectors:p:detected");
    if (!detected) {
      EXPECT_FALSE(output.results[i].get("detectors:p:predicted_next_maxima_index")) << i;
      continue;
    }
    ASSERT_EQ(*detected, 1.0) << i;
    const double due = get(output.results, i, "predicted_next_maxima_index");
    ASSERT_GE(due, static_cast<double>(i));
    const double horizon_samples = f.horizon_ms / 1000.0 * fs;
    EXPECT_GE(due - static_cast<double>(i), horizon_samples - 1.0) << "pulse at " << i;
    EXPECT_LE(due - static_cast<double>(i), horizon_samples + 1.0) << "pulse at " << i;
    ++pulses;
    const double delivered = due + f.lead_ms / 1000.0 * fs;
    const double phase_deg = 360.0 * f0 * delivered / fs;
    EXPECT_NEAR(angle_error_deg(phase_deg, f.target_deg), 0.0, 10.0) << "pulse at " << i;
  }
  // One pulse for every cycle after the first window has filled (38 s).
  EXPECT_NEAR(static_cast<double>(pulses), 38.0 * f0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FiringTest,
                         testing::Values(FiringCase{"peak", 0.0, 0.0, 0.0}, FiringCase{"rising", -90.0, 0.0, 0.0},
                                         FiringCase{"falling", 90.0, 0.0, 0.0}, FiringCase{"trough", 180.0, 0.0, 0.0},
                                         FiringCase{"peak_with_lead", 0.0, 100.0, 0.0},
                                         FiringCase{"rising_with_lead", -90.0, 250.0, 0.0},
                                         FiringCase{"peak_with_horizon", 0.0, 0.0, 100.0},
                                         FiringCase{"trough_with_horizon", 180.0, 0.0, 300.0},
                                         FiringCase{"rising_with_lead_and_horizon", -90.0, 50.0, 100.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a minute of large slow oscillations, thirty seconds of background noise never pass
// the default gate: its statistics remember what a slow oscillation looks like in this
// recording. The crossings are still reported, as rejected.
TEST(PhaseDetectorTest, GateKeepsNoiseAfterSlowOscillationsSilent) {
  const double fs = 250.0;
  std::mt19937_64 generator(5);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::vector<double> x(static_cast<std::size_t>(90.0 * fs));
  const std::size_t so_end = static_cast<std::size_t>(60.0 * fs);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    const double so = i < so_end ? (60.0 + 30.0 * std::sin(0.3 * t)) * std::cos(2.0 * kPi * 0.8 * t) : 0.0;
    x[i] = so + noise(generator);
  }
  const ChunkOutput output = run(config(), fs, x);
  std::size_t during_so = 0;
  std::size_t rejected_in_noise = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double detected = get(output.results, i, "detected");
    if (i < so_end) {
      during_so += detected == 1.0 ? 1 : 0;
    } else if (i >= so_end + static_cast<std::size_t>(2.0 * fs)) {  // once the window holds only noise
      EXPECT_NE(detected, 1.0) << "pulse in noise at " << i;
      rejected_in_noise += detected == 0.0 ? 1 : 0;
    }
  }
  EXPECT_GT(during_so, 10u);
  EXPECT_GT(rejected_in_noise, 0u);
}

// Outside the frequency range nothing fires even with the gate wide open.
TEST(PhaseDetectorTest, FrequencyRangeBlocksOtherRhythms) {
  const double fs = 200.0;
  PhaseDetectorConfig c = config();
  c.amplitude_z_threshold = -1e9;
  c.min_frequency_hz = 0.5;
  c.max_frequency_hz = 1.0;
  std::vector<double> x(static_cast<std::size_t>(30.0 * fs));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 50.0 * std::cos(2.0 * kPi * 1.4 * static_cast<double>(i) / fs);
  const ChunkOutput output = run(c, fs, x);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NE(get(output.results, i, "detected"), 1.0) << i;
}

// Refuses the results of the sample at `at`, which makes the processor roll the chunk back.
class RefusingCollector final : public ChunkCollector {
 public:
  explicit RefusingCollector(std::size_t at) : at_(at) {}
  bool collect(std::size_t position, const SampleResults&) override { return position != at_; }

 private:
  std::size_t at_;
};

// Every detector value of every sample, to compare two runs exactly.
std::vector<std::string> detector_entries(const ChunkResults& results) {
  std::vector<std::string> entries;
  for (std::size_t k = 0; k < results.size(); ++k) {
    for (const ResultEntry& entry : results[k]) {
      if (entry.key.text().starts_with("detectors:")) {
        entries.push_back(std::to_string(k) + " " + std::string(entry.key.text()) + " " + format_plain(entry.value));
      }
    }
  }
  return entries;
}

struct RollbackCase {
  const char* name;
  std::size_t failed_length;  // samples of the chunk that fails, against a window of 200
  std::size_t fails_at;
};

void PrintTo(const RollbackCase& r, std::ostream* out) { *out << r.name; }

class PhaseRollbackTest : public testing::TestWithParam<RollbackCase> {};

// A chunk that fails leaves the window, the bin sums, the trend's sums, the envelope statistics
// and the firing state as they were: the processor goes on exactly like a twin that never saw the chunk, for
// a failing chunk shorter than the window, one that overwrites it more than once, and ones
// that fail at the sample where the ring wraps and a group of bin sums is refreshed, the second
// and the fourth time, after which every group has been.
TEST_P(PhaseRollbackTest, FailedChunkLeavesTheDetectorAsBefore) {
  const RollbackCase& r = GetParam();
  const double fs = 100.0;
  for (const bool detrend : {false, true}) {
    PhaseDetectorConfig c = config();
    c.amplitude_z_threshold = -1e9;
    c.detrend = detrend;
    const std::vector<double> x = slow_oscillation_with_noise(2000, fs, 7);
    const auto part = [&](std::size_t begin, std::size_t count) {
      return std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(begin),
                                 x.begin() + static_cast<std::ptrdiff_t>(begin + count));
    };
    SignalProcessor failed = processor_with(c, fs);
    SignalProcessor twin = processor_with(c, fs);
    (void)failed.run_chunk(part(0, 337));
    (void)twin.run_chunk(part(0, 337));

    RefusingCollector collector(r.fails_at);
    const ChunkRun run = failed.run_chunk(part(337, r.failed_length), &collector);
    ASSERT_TRUE(run.failure.has_value());

    const ChunkOutput failed_next = failed.run_chunk(part(337, 900));
    const ChunkOutput twin_next = twin.run_chunk(part(337, 900));
    std::size_t pulses = 0;
    for (std::size_t k = 0; k < twin_next.results.size(); ++k) {
      pulses += twin_next.results[k].get("detectors:p:detected") == 1.0 ? 1 : 0;
    }
    EXPECT_GT(pulses, 5u);
    EXPECT_EQ(detector_entries(failed_next.results), detector_entries(twin_next.results)) << "detrend " << detrend;
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, PhaseRollbackTest,
                         testing::Values(RollbackCase{"shorter_than_the_window", 50, 49},
                                         RollbackCase{"at_the_wrap", 100, 62},
                                         RollbackCase{"over_several_windows", 700, 650},
                                         RollbackCase{"at_the_refresh", 500, 462}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WidthCase {
  const char* name;
  double fs;
  double window_ms;
  double f_high;
};

void PrintTo(const WidthCase& w, std::ostream* out) { *out << w.name; }

class VectorWidthTest : public testing::TestWithParam<WidthCase> {};

// A wave of 120 uV at 0.9 Hz in white noise of 20 uV, as the band-pass filter hands over real
// EEG, with non-finite samples, absurdly large ones and a burst of an artefact along the way.
std::vector<double> noisy_wave_with_faults(std::size_t count, double fs) {
  std::mt19937_64 generator(21);
  std::normal_distribution<double> noise(0.0, 20.0);
  std::vector<double> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = 120.0 * std::sin(2.0 * kPi * 0.9 * static_cast<double>(i) / fs) + noise(generator);
  }
  for (std::size_t i = count / 7; i < count; i += count / 5) x[i] = kNaN;
  x[count / 3] = kInf;
  x[count / 2] = 1e300;
  for (std::size_t i = 2 * count / 3; i < 2 * count / 3 + count / 50; ++i) x[i] = 4000.0;
  return x;
}

// Every output bit of every sample, with a mark for the outputs a sample did not write, from a
// detector of the given width given the samples in chunks of `chunk` (0: one sample at a time
// through the per-sample path); and how many pulses it decided to fire.
std::vector<std::uint64_t> output_bits(const PhaseDetectorConfig& c, double fs, PhaseDetector::VectorWidth width,
                                       const std::vector<double>& x, std::size_t chunk, std::size_t& pulses) {
  constexpr std::uint64_t kUnwritten = 0x7ff4dead0000beefULL;  // a NaN no output holds
  std::unique_ptr<PhaseDetector> detector = std::move(PhaseDetector::create(c, settings(fs), width)).value();
  const ResultKey input = filtered_sample_key("f");
  std::vector<std::uint64_t> bits;
  pulses = 0;
  const auto keep = [&](const double* value) {
    bits.push_back(value != nullptr ? std::bit_cast<std::uint64_t>(*value) : kUnwritten);
  };
  for (std::size_t start = 0; start < x.size();) {
    if (chunk == 0) {
      SampleResults results;
      results.set(input, x[start]);
      detector->process(results, start);
      for (const ResultKey key : detector->written_keys()) keep(results.find(key));
      pulses += results.get(detected_key("p")) == 1.0 ? 1 : 0;
      ++start;
      continue;
    }
    const std::size_t length = std::min(chunk, x.size() - start);
    testing_support::VectorColumnStorage storage(length);
    ChunkColumns columns(storage, length);
    Column* in = columns.column(input);
    for (const ResultKey key : detector->written_keys()) (void)columns.column(key);
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(start), x.begin() + static_cast<std::ptrdiff_t>(start + length),
              in->values);
    in->mark_written(length);
    detector->process_columns(columns, start);
    for (std::size_t k = 0; k < length; ++k) {
      for (const ResultKey key : detector->written_keys()) {
        const Column* column = columns.find(key);
        keep(column->written(k) ? &column->values[k] : nullptr);
      }
      const Column* detected = columns.find(detected_key("p"));
      pulses += detected->written(k) && detected->values[k] == 1.0 ? 1 : 0;
    }
    start += length;
  }
  return bits;
}

// The detector runs its many-sample and many-bin steps on the widest vectors the processor has.
// They give the same bits as the two-lane ones, on every output of every sample, whether the bin
// sums take one pass or several, with an odd number of pairs of bins or an even one, one sample at
// a time or in chunks of any length, through glitches and an artefact, and over several refreshes
// of every group of sums.
TEST_P(VectorWidthTest, WidestVectorsGiveTheBitsOfTwoLanes) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no vectors wider than two lanes";
#else
  GTEST_SKIP() << "only x86-64 processors have wider vectors";
#endif
  const WidthCase& w = GetParam();
  PhaseDetectorConfig c = config();
  c.window_ms = w.window_ms;
  c.f_high = w.f_high;
  c.horizon_ms = 50.0;
  const auto window = static_cast<std::size_t>(w.window_ms / 1000.0 * w.fs);
  const std::vector<double> x = noisy_wave_with_faults(5 * window + 777, w.fs);
  for (const std::size_t chunk : {0, 1, 3, 5, 64, 333, 100000}) {
    std::size_t wide_pulses = 0;
    std::size_t narrow_pulses = 0;
    const std::vector<std::uint64_t> wide =
        output_bits(c, w.fs, PhaseDetector::VectorWidth::widest, x, chunk, wide_pulses);
    const std::vector<std::uint64_t> narrow =
        output_bits(c, w.fs, PhaseDetector::VectorWidth::two_lanes, x, chunk, narrow_pulses);
    ASSERT_EQ(wide.size(), narrow.size());
    std::size_t first_difference = wide.size();
    for (std::size_t i = 0; i < wide.size() && first_difference == wide.size(); ++i) {
      if (wide[i] != narrow[i]) first_difference = i;
    }
    const std::size_t outputs = PhaseDetector::create(c, settings(w.fs)).value()->written_keys().size();
    EXPECT_EQ(first_difference, wide.size()) << "chunks of " << chunk << ": sample " << first_difference / outputs
                                             << ", output " << first_difference % outputs;
    EXPECT_GT(wide_pulses, 0u) << "chunks of " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, VectorWidthTest,
                         testing::Values(
                             // 5 pairs of bins: one pass, with a pair left over from the wide vectors.
                             WidthCase{"shipped_at_250_hz", 250.0, 2000.0, 1.75},
                             WidthCase{"shipped_at_1_khz", 1000.0, 2000.0, 1.75},
                             // 2 pairs, 1 pair (the window's Nyquist frequency limits the bins).
                             WidthCase{"two_pairs", 100.0, 600.0, 2.5}, WidthCase{"one_pair", 10.0, 600.0, 2.5},
                             // 18 and 20 pairs, the latter with a padding bin: several passes.
                             WidthCase{"many_pairs", 250.0, 7000.0, 1.75},
                             WidthCase{"many_pairs_padded", 1000.0, 3300.0, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  void (*change)(PhaseDetectorConfig&, double& fs);
  const char* message;
};

class InvalidSettingTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidSettingTest, ConstructionFailsWithItsMessage) {
  PhaseDetectorConfig c = config();
  double fs = 250.0;
  GetParam().change(c, fs);
  const Result<std::unique_ptr<PhaseDetector>> detector = PhaseDetector::create(c, settings(fs));
  ASSERT_FALSE(detector.ok());
  EXPECT_EQ(detector.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, InvalidSettingTest,
    testing::Values(
        InvalidCase{"fs_zero", [](PhaseDetectorConfig&, double& fs) { fs = 0.0; },
                    "Invalid fs value: 0. Expected a positive number of Hz."},
        InvalidCase{"fs_infinite", [](PhaseDetectorConfig&, double& fs) { fs = kInf; },
                    "Invalid fs value: inf. Expected a positive number of Hz."},
        InvalidCase{"f_low_negative", [](PhaseDetectorConfig& c, double&) { c.f_low = -0.5; },
                    "Invalid f_low value: -0.5. Expected a positive number of Hz."},
        InvalidCase{"f_low_nan", [](PhaseDetectorConfig& c, double&) { c.f_low = kNaN; },
                    "Invalid f_low value: NaN. Expected a positive number of Hz."},
        InvalidCase{"f_high_below_f_low", [](PhaseDetectorConfig& c, double&) { c.f_high = 0.45; },
                    "Invalid f_high value: 0.45. Expected a number of Hz above f_low (0.45) and below half the "
                    "sampling rate (125)."},
        InvalidCase{"f_high_at_nyquist", [](PhaseDetectorConfig& c, double& fs) { fs = 2.0, c.f_high = 1.0; },
                    "Invalid f_high value: 1. Expected a number of Hz above f_low (0.45) and below half the "
                    "sampling rate (1)."},
        InvalidCase{"window_shorter_than_a_period",
                    [](PhaseDetectorConfig& c, double&) { c.f_high = 2.0, c.window_ms = 499.0; },
                    "Invalid window_ms value: 499. Expected at least one period of f_high (500 ms) and at most "
                    "60000 ms."},
        InvalidCase{"window_too_long", [](PhaseDetectorConfig& c, double&) { c.window_ms = 60001.0; },
                    "Invalid window_ms value: 60001. Expected at least one period of f_high (571.4285714285714 ms) "
                    "and at most 60000 ms."},
        InvalidCase{
            "window_of_two_samples",
            [](PhaseDetectorConfig& c, double& fs) { fs = 2.5, c.f_low = 1.0, c.f_high = 1.2, c.window_ms = 1000.0; },
            "Invalid window_ms value: 1000. Expected a window of at least 3 samples."},
        InvalidCase{"too_many_bins_for_the_rate",
                    [](PhaseDetectorConfig& c, double& fs) { fs = 5000.0, c.f_high = 40.0, c.window_ms = 60000.0; },
                    "Invalid window_ms value: 60000. Expected a window that keeps at most 20000000 bin updates per "
                    "second, bins up to 3 times f_high times the sampling rate (7200 bins at 5000 Hz make "
                    "36000000)."},
        InvalidCase{"target_beyond_180", [](PhaseDetectorConfig& c, double&) { c.target_phase_deg = 181.0; },
                    "Invalid target_phase_deg value: 181. Expected a number of degrees from -180 to 180."},
        InvalidCase{"lead_negative", [](PhaseDetectorConfig& c, double&) { c.lead_ms = -1.0; },
                    "Invalid lead_ms value: -1. Expected a number of milliseconds from 0 to one period of f_high "
                    "(571.4285714285714 ms)."},
        InvalidCase{"lead_beyond_a_period", [](PhaseDetectorConfig& c, double&) { c.f_high = 2.0, c.lead_ms = 501.0; },
                    "Invalid lead_ms value: 501. Expected a number of milliseconds from 0 to one period of f_high "
                    "(500 ms)."},
        InvalidCase{"horizon_negative", [](PhaseDetectorConfig& c, double&) { c.horizon_ms = -1.0; },
                    "Invalid horizon_ms value: -1. Expected a number of milliseconds from 0 to one period of f_high "
                    "less lead_ms (571.4285714285714 ms)."},
        InvalidCase{"horizon_nan", [](PhaseDetectorConfig& c, double&) { c.horizon_ms = kNaN; },
                    "Invalid horizon_ms value: NaN. Expected a number of milliseconds from 0 to one period of f_high "
                    "less lead_ms (571.4285714285714 ms)."},
        InvalidCase{"horizon_beyond_a_period_with_the_lead",
                    [](PhaseDetectorConfig& c, double&) { c.f_high = 2.0, c.lead_ms = 200.0, c.horizon_ms = 301.0; },
                    "Invalid horizon_ms value: 301. Expected a number of milliseconds from 0 to one period of f_high "
                    "less lead_ms (300 ms)."},
        InvalidCase{"threshold_infinite", [](PhaseDetectorConfig& c, double&) { c.amplitude_z_threshold = -kInf; },
                    "Invalid amplitude_z_threshold value: -inf. Expected a finite number."},
        InvalidCase{"time_constant_zero", [](PhaseDetectorConfig& c, double&) { c.amplitude_time_constant_ms = 0.0; },
                    "Invalid amplitude_time_constant_ms value: 0. Expected a positive number of milliseconds."},
        InvalidCase{"min_frequency_negative", [](PhaseDetectorConfig& c, double&) { c.min_frequency_hz = -0.1; },
                    "Invalid min_frequency_hz value: -0.1. Expected a number of Hz of 0 or more."},
        InvalidCase{"max_frequency_zero", [](PhaseDetectorConfig& c, double&) { c.max_frequency_hz = 0.0; },
                    "Invalid max_frequency_hz value: 0. Expected a positive number of Hz."},
        InvalidCase{"max_frequency_below_min",
                    [](PhaseDetectorConfig& c, double&) { c.min_frequency_hz = 0.5, c.max_frequency_hz = 0.5; },
                    "Invalid max_frequency_hz value: 0.5. Expected a number of Hz above min_frequency_hz (0.5)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhaseDetectorTest, DefaultsAndEdgesOfTheRangesAreAccepted) {
  PhaseDetectorConfig c = config();
  EXPECT_TRUE(PhaseDetector::create(c, settings(100.0)).ok());
  c.target_phase_deg = -180.0;
  c.lead_ms = 1000.0 / c.f_high;
  c.window_ms = 1000.0 / c.f_high;
  c.min_frequency_hz = 0.0;
  c.max_frequency_hz = 3.0;
  EXPECT_TRUE(PhaseDetector::create(c, settings(1000.0)).ok());
  c.lead_ms = 0.0;
  c.horizon_ms = 1000.0 / c.f_high;
  EXPECT_TRUE(PhaseDetector::create(c, settings(1000.0)).ok());
  // Under the real-time limit: 7,200 bins at 2.5 kHz; with the bins reaching half the rate,
  // 17,999 bins at 600 Hz, but not 35,999 at 1.2 kHz.
  c = config();
  c.f_high = 40.0;
  c.window_ms = 60000.0;
  EXPECT_TRUE(PhaseDetector::create(c, settings(2500.0)).ok());
  c.f_high = 250.0;
  EXPECT_TRUE(PhaseDetector::create(c, settings(600.0)).ok());
  EXPECT_FALSE(PhaseDetector::create(c, settings(1200.0)).ok());
}

}  // namespace
}  // namespace tidewell
