/*
 * Checks that the wave detector finds half-waves of one polarity in a filtered signal, reports on
 * the sample that closes them, and accepts or rejects them by z-score, length and correlation.
 * Tests that process a signal in one go call run, which builds a Harness with a scripted filter
 * and one detector and returns one result set per sample; value then reads the detector's keys
 * from it. The filtered signal is scripted separately from the raw samples, which matter for the
 * correlation. Each Harness starts at index 0 with empty statistics, so expected indices and
 * z-scores can be worked out by hand.
 */
#include "processing/detectors/wave_peak/wave_peak_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_components.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

using namespace testing_support;

#include "golden/sinusoidness_golden.inc"

// Used as the fallback for an absent key: a comparison with NaN fails in EXPECT_NEAR, so a missing
// value cannot pass as a close one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Settings under which hardly anything is rejected, so a test changes just the criterion it
// examines. The length limits stay unset.
WavePeakDetectorConfig detector_config(const std::string& polarity) {
  WavePeakDetectorConfig config;
  // value builds its keys from this id, so the two have to change together.
  config.id = "d";
  config.filter_id = "f";
  config.z_score_threshold = 0.0;
  // Below the range of a correlation, -1 to 1, so it rejects nothing until a test raises it.
  config.sinusoidness_threshold = -2.0;
  config.check_sinusoidness = false;
  config.wave_polarity = polarity;
  return config;
}

// Owns a processor with the scripted filter and the detector already in place. It can be fed
// several chunks, and the detector's state carries over from one to the next.
struct Harness {
  SignalProcessor processor;

  Harness(const WavePeakDetectorConfig& config, std::vector<double> filtered, double fs = 1000.0)
      : processor(make(fs)) {
    processor.add_filter(std::make_unique<ScriptedFilter>(std::move(filtered)));
    // The detector is created from this processor's settings, so its limits in milliseconds are
    // converted with the same sampling rate the samples are processed at.
    Result<std::unique_ptr<WavePeakDetector>> detector = WavePeakDetector::create(config, processor.config());
    // The EXPECT form is needed here: the ASSERT macros return from the function, which does not
    // compile in a constructor.
    EXPECT_TRUE(detector.ok());
    EXPECT_TRUE(processor.add_detector(std::move(detector).value()).ok());
  }

  // Static because it runs in the initializer list, before the processor member exists.
  static SignalProcessor make(double fs) {
    SignalProcessorConfig settings;
    settings.fs = fs;
    return std::move(SignalProcessor::create(settings)).value();
  }
};

// Zero raw samples, one per filtered value.
ChunkOutput run(const WavePeakDetectorConfig& config, const std::vector<double>& filtered, std::vector<double> raw = {},
                double fs = 1000.0) {
  // When raw samples are given, their number decides the length of the chunk, so the caller has to
  // supply one per filtered value.
  if (raw.empty()) raw.assign(filtered.size(), 0.0);
  Harness harness(config, filtered, fs);
  return harness.processor.run_chunk(std::move(raw));
}

// Empty when the sample does not have the key. EXPECT_FALSE on the result therefore checks that
// the key is absent, and a stored 0.0 would fail it.
std::optional<double> value(const ChunkResults& results, std::size_t sample, const std::string& name) {
  return results[sample].get("detectors:d:" + name);
}

// A half-wave of `length` samples of the given polarity between two opposite samples.
std::vector<double> half_wave(int polarity, std::size_t length) {
  // For polarity 1 and length 3 this gives -1, 1, 1, 1, -1. The wave opens at index 1 and closes
  // at index length + 1, here 4. The first sample is needed so that there is a crossing to open
  // the wave.
  std::vector<double> filtered(length + 2, static_cast<double>(polarity));
  filtered.front() = filtered.back() = -static_cast<double>(polarity);
  return filtered;
}

struct ExampleCase {
  const char* name;
  const char* polarity;
  std::vector<double> filtered;
  double peak;  // |smallest z-score| of samples 2 and 3, worked out by hand
};

class ExampleWaveTest : public testing::TestWithParam<ExampleCase> {};

// -1, 0, 2, 3, -1 (then -2): the 0 is not positive, so the wave opens at the 2 (index 2) and the
// final -1 closes it (index 4), N = 2. The z-scores of the 2 and the 3 are 5/sqrt(14) and
// 2/sqrt(2.5); negating the sequence negates them, and the smallest is taken either way.
TEST_P(ExampleWaveTest, ReportsWaveOnClosingSampleOnly) {
  const ExampleCase& example = GetParam();
  const ChunkOutput output = run(detector_config(example.polarity), example.filtered);
  ASSERT_EQ(output.results.size(), 6u);

  EXPECT_EQ(value(output.results, 4, "detected"), 1.0);
  EXPECT_EQ(value(output.results, 4, "wave_start_index"), 2.0);
  EXPECT_EQ(value(output.results, 4, "wave_end_index"), 4.0);
  // Half the wave's length is added to the closing index: 4 + 2 / 2 = 5.
  EXPECT_EQ(value(output.results, 4, "predicted_next_maxima_index"), 5.0);
  // The smallest value is chosen with its sign, and the absolute value is taken afterwards. The
  // upwave has about 1.336 and 1.265 and reports 1.265; the downwave has the same values negated,
  // where the smallest is -1.336, and reports 1.336.
  EXPECT_NEAR(value(output.results, 4, "peak_z_score_amplitude").value_or(kNaN), example.peak, 1e-12);
  EXPECT_FALSE(value(output.results, 4, "sinusoidness"));
  // Four global keys, the filter output, and six from the detector: the z-score, the detection
  // flag, the peak, the wave's start and end, and the prediction.
  EXPECT_EQ(output.results[4].size(), 4u + 1u + 6u);

  // Every other sample, the next one included, holds the global keys, the filter output and
  // the z-score only.
  for (const std::size_t sample : {0u, 1u, 2u, 3u, 5u}) {
    EXPECT_EQ(output.results[sample].size(), 6u) << "sample " << sample;
    EXPECT_TRUE(value(output.results, sample, "statistics:z_score")) << "sample " << sample;
  }
  // A single value has no spread to divide by, and the z-score is then 0 instead of NaN.
  EXPECT_EQ(value(output.results, 0, "statistics:z_score"), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    BothPolarities, ExampleWaveTest,
    testing::Values(ExampleCase{"upwave", "upwave", {-1.0, 0.0, 2.0, 3.0, -1.0, -2.0}, 2.0 / std::sqrt(2.5)},
                    ExampleCase{"downwave", "downwave", {1.0, 0.0, -2.0, -3.0, 1.0, 2.0}, 5.0 / std::sqrt(14.0)}),
    [](const testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

TEST(WavePeakDetectorTest, OppositeHalfWavesAreIgnored) {
  // For a downwave detector the positive half-wave at indices 1 and 2 is no wave at all; the
  // falling crossing at index 3 opens one, which the rising crossing at index 5 closes.
  const ChunkOutput output = run(detector_config("downwave"), {0.0, 2.0, 3.0, -1.0, -2.0, 1.0});
  // While no wave has closed, the detection flag is missing altogether; it is not written as 0.
  for (std::size_t sample = 0; sample < 5; ++sample) EXPECT_FALSE(value(output.results, sample, "detected"));
  EXPECT_EQ(value(output.results, 5, "wave_start_index"), 3.0);
  EXPECT_EQ(value(output.results, 5, "wave_end_index"), 5.0);
}

TEST(WavePeakDetectorTest, RejectionForPeakWritesNoIndexKeys) {
  for (const bool check : {false, true}) {
    WavePeakDetectorConfig config = detector_config("upwave");
    // Above the wave's peak of about 1.265, so the wave closes normally but is turned down for its
    // amplitude.
    config.z_score_threshold = 2.0;
    config.check_sinusoidness = check;
    const ChunkOutput output = run(config, {-1.0, 0.0, 2.0, 3.0, -1.0});
    SCOPED_TRACE(check ? "with sinusoidness" : "without sinusoidness");
    // A closed but rejected wave writes 0, which keeps it distinct from a sample where no wave
    // ended.
    EXPECT_EQ(value(output.results, 4, "detected"), 0.0);
    EXPECT_NEAR(value(output.results, 4, "peak_z_score_amplitude").value_or(kNaN), 2.0 / std::sqrt(2.5), 1e-12);
    // With the check switched on, a wave rejected for its peak has -1 here in place of a
    // correlation; with it off, the key is absent.
    EXPECT_EQ(value(output.results, 4, "sinusoidness"), check ? std::optional<double>(-1.0) : std::nullopt);
    EXPECT_FALSE(value(output.results, 4, "wave_start_index"));
    EXPECT_FALSE(value(output.results, 4, "wave_end_index"));
    EXPECT_FALSE(value(output.results, 4, "predicted_next_maxima_index"));
  }
}

// An empty limit means no limit at all, which differs from a limit of 0. The length is counted in
// samples and the limits are in milliseconds.
struct LengthCase {
  const char* name;
  std::optional<double> min_ms;
  std::optional<double> max_ms;
  double fs;
  std::size_t length;
  bool accepted;
};

class WaveLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(WaveLengthTest, LimitsInSamplesAtTheProcessorsRate) {
  const LengthCase& row = GetParam();
  WavePeakDetectorConfig config = detector_config("upwave");
  config.min_wave_length_ms = row.min_ms;
  config.max_wave_length_ms = row.max_ms;
  config.check_sinusoidness = true;
  const ChunkOutput output = run(config, half_wave(1, row.length), {}, row.fs);
  // half_wave puts one opposite sample in front, so the wave fills indices 1 to length and the
  // next index closes it.
  const std::size_t closing = row.length + 1;
  ASSERT_EQ(output.results.size(), closing + 1);
  EXPECT_EQ(value(output.results, closing, "detected"), row.accepted ? 1.0 : 0.0);
  if (row.accepted) {
    EXPECT_EQ(value(output.results, closing, "wave_start_index"), 1.0);
    // A wave of 100 samples closes at 101 and predicts 101 + 50 = 151; one of a single sample adds
    // 1 / 2 = 0.
    EXPECT_EQ(value(output.results, closing, "predicted_next_maxima_index"),
              static_cast<double>(closing + row.length / 2));
    EXPECT_EQ(value(output.results, closing, "sinusoidness"), 0.0);  // all-zero raw samples have no spread
  } else {
    // A wave of the wrong length reports -1 for the peak as well, unlike a wave rejected for its
    // amplitude, which keeps its measured peak.
    EXPECT_EQ(value(output.results, closing, "peak_z_score_amplitude"), -1.0);
    EXPECT_EQ(value(output.results, closing, "sinusoidness"), -1.0);
    EXPECT_FALSE(value(output.results, closing, "wave_start_index"));
  }
}

// At 1000 Hz 100 ms are 100 samples, at 500 Hz they are 50. Both limits are inclusive: 100 passes
// as minimum and as maximum, while 99 and 101 fail. With a minimum above the maximum, a length of
// 30 fails both 50 and 10.
INSTANTIATE_TEST_SUITE_P(Limits, WaveLengthTest,
                         testing::Values(LengthCase{"min100_n99", 100.0, std::nullopt, 1000.0, 99, false},
                                         LengthCase{"min100_n100", 100.0, std::nullopt, 1000.0, 100, true},
                                         LengthCase{"max100_n100", std::nullopt, 100.0, 1000.0, 100, true},
                                         LengthCase{"max100_n101", std::nullopt, 100.0, 1000.0, 101, false},
                                         LengthCase{"max100_n20000", std::nullopt, 100.0, 1000.0, 20000, false},
                                         LengthCase{"min_and_max_n20000", 50.0, 100.0, 1000.0, 20000, false},
                                         LengthCase{"min100_at500Hz_n50", 100.0, std::nullopt, 500.0, 50, true},
                                         LengthCase{"max100_at500Hz_n51", std::nullopt, 100.0, 500.0, 51, false},
                                         LengthCase{"max0_is_a_limit", std::nullopt, 0.0, 1000.0, 1, false},
                                         LengthCase{"negative_min_is_zero", -5.0, std::nullopt, 1000.0, 1, true},
                                         LengthCase{"min_above_max", 50.0, 10.0, 1000.0, 30, false},
                                         LengthCase{"no_limits", std::nullopt, std::nullopt, 1000.0, 1, true}),
                         [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST(WavePeakDetectorTest, OneSampleWaveHasZeroSinusoidness) {
  WavePeakDetectorConfig config = detector_config("upwave");
  config.check_sinusoidness = true;
  // Equal to the value a one-sample wave gets, so its acceptance below also shows that reaching
  // the threshold is enough.
  config.sinusoidness_threshold = 0.0;
  // z of the 5 after the -1: mean 2, population deviation 3, so z = 1.
  const ChunkOutput output = run(config, {-1.0, 5.0, -1.0}, {0.0, 7.0, 0.0});
  EXPECT_EQ(value(output.results, 2, "detected"), 1.0);
  EXPECT_EQ(value(output.results, 2, "sinusoidness"), 0.0);
  EXPECT_EQ(value(output.results, 2, "peak_z_score_amplitude"), 1.0);
  // Integer division makes half of a one-sample wave 0, so the prediction is the closing index
  // itself.
  EXPECT_EQ(value(output.results, 2, "predicted_next_maxima_index"), 2.0);
}

class SinusoidnessGoldenTest : public testing::TestWithParam<SinusoidnessGolden> {};

TEST_P(SinusoidnessGoldenTest, MatchesNumpyCorrcoef) {
  const SinusoidnessGolden& golden = GetParam();
  const std::size_t length = golden.raw.size();
  // The added zeros belong to the opposite samples around the half-wave. They keep raw and
  // filtered values aligned, and the wave covers exactly the golden samples.
  std::vector<double> raw{0.0};
  raw.insert(raw.end(), golden.raw.begin(), golden.raw.end());
  raw.push_back(0.0);

  // Accepted below the value, rejected above it; the value is reported either way.
  for (const double threshold : {golden.correlation - 1e-6, golden.correlation + 1e-6}) {
    WavePeakDetectorConfig config = detector_config(golden.polarity > 0 ? "upwave" : "downwave");
    config.check_sinusoidness = true;
    config.sinusoidness_threshold = threshold;
    const ChunkOutput output = run(config, half_wave(golden.polarity, length), raw);
    const bool accepted = threshold < golden.correlation;
    EXPECT_EQ(value(output.results, length + 1, "detected"), accepted ? 1.0 : 0.0);
    EXPECT_NEAR(value(output.results, length + 1, "sinusoidness").value_or(kNaN), golden.correlation, 1e-12);
    EXPECT_EQ(value(output.results, length + 1, "wave_start_index").has_value(), accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(NumpyVectors, SinusoidnessGoldenTest, testing::ValuesIn(kSinusoidnessGolden),
                         [](const testing::TestParamInfo<SinusoidnessGolden>& info) {
                           return std::string(info.param.name);
                         });

// One detector sees every golden wave of a polarity, twice over: the second time each wave's
// template comes from the values kept for its lengths.
TEST(SinusoidnessGoldenTest, KeptTemplatesGiveTheSameCorrelations) {
  for (const int polarity : {-1, 1}) {
    // Begins with one opposite sample so that the first wave has a crossing. After that, the
    // sample that closes a wave also serves as the opposite sample before the next one.
    std::vector<double> filtered{-static_cast<double>(polarity)};
    std::vector<double> raw{0.0};
    std::vector<std::pair<std::size_t, double>> expected;  // closing sample, correlation
    for (int pass = 0; pass < 2; ++pass) {
      for (const SinusoidnessGolden& golden : kSinusoidnessGolden) {
        if (golden.polarity != polarity) continue;
        filtered.insert(filtered.end(), golden.raw.size(), static_cast<double>(polarity));
        filtered.push_back(-static_cast<double>(polarity));
        raw.insert(raw.end(), golden.raw.begin(), golden.raw.end());
        raw.push_back(0.0);
        // Must follow the push of the closing sample, whose index is then the last one in raw.
        expected.emplace_back(raw.size() - 1, golden.correlation);
      }
    }
    WavePeakDetectorConfig config = detector_config(polarity > 0 ? "upwave" : "downwave");
    config.check_sinusoidness = true;
    // The whole signal goes through a single detector in one run; a separate run for each wave
    // would start with a new detector and never reuse a template.
    const ChunkOutput output = run(config, filtered, raw);
    for (const auto& [closing, correlation] : expected) {
      EXPECT_NEAR(value(output.results, closing, "sinusoidness").value_or(kNaN), correlation, 1e-12) << closing;
    }
  }
}

// A glitch (a non-finite or absurdly large input, raw or filtered) is left out of the
// statistics and ends the open half-wave, so the samples after a leading glitch give exactly
// what a fresh detector gives on them, instead of NaN z-scores for the rest of the night; the
// glitch's own z-score is NaN.
TEST(WavePeakDetectorTest, LeadingGlitchLeavesTheDetectorAsAtAFreshStart) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> filtered{-1.0, 1.0, 2.0, -1.0, -2.0, 1.0};
  const std::vector<double> raw{0.0, 0.5, 1.0, 0.0, -1.0, 0.0};
  WavePeakDetectorConfig config = detector_config("upwave");
  config.check_sinusoidness = true;
  // Low enough that the amplitude rejects no wave here, so the comparison also covers the
  // correlation.
  config.z_score_threshold = -10.0;
  const ChunkOutput fresh = run(config, filtered, raw);
  // Without a detected wave in the reference run, the comparisons below could agree merely because
  // the keys are absent on both sides.
  ASSERT_EQ(value(fresh.results, 3, "detected"), 1.0);
  struct Glitch {
    double filtered;
    double raw;
  };
  // Covers a bad filtered value alone, a bad raw value alone, and both together. The finite 1e200
  // shows that the test for a glitch is not limited to NaN and infinity.
  for (const Glitch glitch : {Glitch{kNaN, 0.0}, Glitch{1e200, 0.0}, Glitch{0.0, inf}, Glitch{-inf, kNaN}}) {
    std::vector<double> f{glitch.filtered};
    f.insert(f.end(), filtered.begin(), filtered.end());
    std::vector<double> r{glitch.raw};
    r.insert(r.end(), raw.begin(), raw.end());
    const ChunkOutput output = run(config, f, r);
    // The fallback is 0.0 here and not NaN, so a missing z-score fails the check.
    EXPECT_TRUE(std::isnan(value(output.results, 0, "statistics:z_score").value_or(0.0)));
    for (std::size_t k = 0; k < filtered.size(); ++k) {
      // The glitch in front moves each sample from k to k + 1. Keys that hold an index are left
      // out, since they would differ by that one; the others must be exactly equal, or absent in
      // both runs.
      for (const char* name : {"statistics:z_score", "detected", "peak_z_score_amplitude", "sinusoidness"}) {
        EXPECT_EQ(value(output.results, k + 1, name), value(fresh.results, k, name))
            << name << " at " << k << " after " << glitch.filtered << "/" << glitch.raw;
      }
    }
  }
}

TEST(WavePeakDetectorTest, OpenWaveKeepsItsStartAcrossIndexReset) {
  // The script covers both chunks: the first takes three values, and the second goes on with the
  // remaining 1 and -1.
  Harness harness(detector_config("upwave"), {-1.0, 1.0, 1.0, 1.0, -1.0});
  (void)harness.processor.run_chunk({0.0, 0.0, 0.0});  // opens at index 1
  harness.processor.reset_index();
  const ChunkOutput output = harness.processor.run_chunk({0.0, 0.0});  // closes at the new index 1
  // The start is an index from before the reset and the end one from after it, so both are 1.
  // Their difference is 0, so the length of 3 used for the prediction has to come from counting
  // samples.
  EXPECT_EQ(value(output.results, 1, "wave_start_index"), 1.0);
  EXPECT_EQ(value(output.results, 1, "wave_end_index"), 1.0);
  EXPECT_EQ(value(output.results, 1, "predicted_next_maxima_index"), 2.0);  // 1 + 3 / 2
}

TEST(WavePeakDetectorTest, MissingInputsReadAsZero) {
  Result<std::unique_ptr<WavePeakDetector>> detector =
      WavePeakDetector::create(detector_config("upwave"), SignalProcessorConfig{});
  ASSERT_TRUE(detector.ok());
  SampleResults results;
  // Calls the detector directly on an empty result set, without a processor or a filter. The
  // missing inputs count as 0, which opens no wave, so the z-score is the single key written.
  detector.value()->process(results, 0);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results.get("detectors:d:statistics:z_score"), 0.0);
}

struct PolarityCase {
  std::string value;
  std::string message;
};

class InvalidPolarityTest : public testing::TestWithParam<PolarityCase> {};

// A wrong polarity is refused when the detector is created, before any sample is processed. The
// message repeats the value in quotes, so a trailing space or an empty string can be seen.
TEST_P(InvalidPolarityTest, FailsWithExactMessage) {
  const Result<std::unique_ptr<WavePeakDetector>> detector =
      WavePeakDetector::create(detector_config(GetParam().value), SignalProcessorConfig{});
  ASSERT_FALSE(detector.ok());
  EXPECT_EQ(detector.error(), GetParam().message);
}

// Exact, case-sensitive, untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Values, InvalidPolarityTest,
    testing::Values(
        PolarityCase{"sideways", "Invalid wave_polarity value: 'sideways'. Expected 'upwave' or 'downwave'."},
        PolarityCase{"Upwave", "Invalid wave_polarity value: 'Upwave'. Expected 'upwave' or 'downwave'."},
        PolarityCase{"downwave ", "Invalid wave_polarity value: 'downwave '. Expected 'upwave' or 'downwave'."},
        PolarityCase{"", "Invalid wave_polarity value: ''. Expected 'upwave' or 'downwave'."}));

}  // namespace
}  // namespace tidewell
