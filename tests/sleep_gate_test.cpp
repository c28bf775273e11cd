/*
 * Checks that SleepGate rejects bad settings with exact messages, and that it closes and reopens
 * at the right times on synthetic sleep signals. The gate's detected value is 1.0 while it
 * withholds and 0.0 while it is open, and reasons holds bits that tell why. The signal tests share
 * one pattern: a minute of undisturbed deep sleep, then a disturbance at kStart, judged sample by
 * sample from the output of a single chunk.
 */
#include "processing/detectors/sleep_gate/sleep_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SignalProcessorConfig settings(double fs) {
  SignalProcessorConfig s;
  s.fs = fs;
  return s;
}

// The id "g" is part of the result keys the tests read, as in detectors:g:detected. The other
// fields keep their defaults, on which some expected messages and times depend.
SleepGateConfig config() {
  SleepGateConfig c;
  c.id = "g";
  return c;
}

// One invalid setting and the full message it must give. The change receives the sampling rate as
// well, because the rate is not part of SleepGateConfig but is validated together with it.
struct InvalidCase {
  const char* name;
  std::function<void(SleepGateConfig&, double&)> change;
  const char* message;
};

class SleepGateInvalidTest : public testing::TestWithParam<InvalidCase> {};

// Starts from valid settings at 250 Hz and spoils one value, so the message can only come from
// that value.
TEST_P(SleepGateInvalidTest, ConstructionFailsWithItsMessage) {
  SleepGateConfig c = config();
  double fs = 250.0;
  GetParam().change(c, fs);
  const Result<std::unique_ptr<SleepGate>> gate = SleepGate::create(c, settings(fs));
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(), GetParam().message);
}

// Some limits depend on other settings. The least flat_ms is two samples, 2 / 250 Hz = 8 ms, so 4
// ms covers only one. The least statistics_time_constant_ms is power_time_constant_ms, here its
// default of 2000, so 1999 just fails. Changing a default or the 250 Hz of the test changes these
// texts.
INSTANTIATE_TEST_SUITE_P(
    Messages, SleepGateInvalidTest,
    testing::Values(
        InvalidCase{"fs_too_low", [](SleepGateConfig&, double& fs) { fs = 35.0; },
                    "Invalid fs value: 35. Expected a sampling rate of at least 35.55555555555556 Hz, for the 8-30 Hz "
                    "band."},
        InvalidCase{"fs_nan", [](SleepGateConfig&, double& fs) { fs = kNaN; },
                    "Invalid fs value: NaN. Expected a sampling rate of at least 35.55555555555556 Hz, for the 8-30 "
                    "Hz band."},
        InvalidCase{"power_time_constant_short", [](SleepGateConfig& c, double&) { c.power_time_constant_ms = 200.0; },
                    "Invalid power_time_constant_ms value: 200. Expected a number of milliseconds from 250 to 86400000 "
                    "(a quarter of a second smooths over two alpha cycles at least)."},
        InvalidCase{"wake_ratio_zero", [](SleepGateConfig& c, double&) { c.wake_ratio_limit = 0.0; },
                    "Invalid wake_ratio_limit value: 0. Expected a positive ratio of band powers."},
        InvalidCase{"muscle_ratio_infinite", [](SleepGateConfig& c, double&) { c.muscle_ratio_limit = kInf; },
                    "Invalid muscle_ratio_limit value: inf. Expected a positive ratio of band powers."},
        InvalidCase{"rise_of_one", [](SleepGateConfig& c, double&) { c.ratio_rise_limit = 1.0; },
                    "Invalid ratio_rise_limit value: 1. Expected a factor above 1."},
        InvalidCase{"arousal_hold_negative", [](SleepGateConfig& c, double&) { c.arousal_hold_ms = -1.0; },
                    "Invalid arousal_hold_ms value: -1. Expected a number of milliseconds from 0 to 86400000 (0 for "
                    "no hold)."},
        InvalidCase{"amplitude_limit_nan", [](SleepGateConfig& c, double&) { c.amplitude_limit = kNaN; },
                    "Invalid amplitude_limit value: NaN. Expected a factor above 1."},
        InvalidCase{"flat_of_one_sample", [](SleepGateConfig& c, double&) { c.flat_ms = 4.0; },
                    "Invalid flat_ms value: 4. Expected a number of milliseconds from two samples (8) to 86400000."},
        InvalidCase{"artefact_hold_infinite", [](SleepGateConfig& c, double&) { c.artefact_hold_ms = kInf; },
                    "Invalid artefact_hold_ms value: inf. Expected a number of milliseconds from 0 to 86400000 (0 "
                    "for no hold)."},
        InvalidCase{"slow_wave_ratio_of_one", [](SleepGateConfig& c, double&) { c.min_slow_wave_ratio = 1.0; },
                    "Invalid min_slow_wave_ratio value: 1. Expected a share above 0 and below 1, or no value."},
        InvalidCase{"depth_hold_nan", [](SleepGateConfig& c, double&) { c.depth_hold_ms = kNaN; },
                    "Invalid depth_hold_ms value: NaN. Expected a number of milliseconds from 0 to 86400000 (0 for "
                    "no hold)."},
        InvalidCase{"statistics_shorter_than_powers",
                    [](SleepGateConfig& c, double&) { c.statistics_time_constant_ms = 1999.0; },
                    "Invalid statistics_time_constant_ms value: 1999. Expected a number of milliseconds from 2000 to "
                    "86400000 (at least power_time_constant_ms)."},
        InvalidCase{"baseline_memory_short", [](SleepGateConfig& c, double&) { c.baseline_memory_ms = 59999.0; },
                    "Invalid baseline_memory_ms value: 59999. Expected a number of milliseconds from 60000 to "
                    "86400000 (at least two 30-s averages)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SleepGateTest, DefaultsAndTheLowestRateAreAccepted) {
  EXPECT_TRUE(SleepGate::create(config(), settings(100.0)).ok());
  // The limit itself, 16 / 0.45 or about 35.56 Hz, must be accepted. It is computed and not typed
  // in, so that rounding does not put it just below the bound.
  EXPECT_TRUE(SleepGate::create(config(), settings(2.0 * 8.0 / 0.45)).ok());
}

// Deep-sleep-like signal at 250 Hz: slow waves of 0.7 and 1.1 Hz with a swelling amplitude
// and a little broadband noise, into which each case puts one disturbance from 60 s to its
// end.
constexpr double kFs = 250.0;
// Sample 15000, a minute in, which gives the gate time to warm up and to learn the level of
// undisturbed sleep.
constexpr std::size_t kStart = 60 * 250;

// A change to the signal, its length and the reason bit it must raise. min_slow_wave_ratio comes
// last with a default, so cases that do not test depth can leave it out.
struct Disturbance {
  const char* name;
  double seconds;
  std::uint32_t reason;
  // Changes sample k (inside the disturbance, at time t in it) of the signal.
  std::function<double(double x, double t)> apply;
  std::optional<double> min_slow_wave_ratio = std::nullopt;
};

// GoogleTest finds this function by its name and prints the case name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Disturbance& d, std::ostream* os) { *os << d.name; }

// The fixed seed gives the same noise on every run. The swell varies between 0.7 and 1.3 over 9 s,
// so the slow waves peak at about 70 to 130, a natural variation that must not close the gate. The
// noise is added after the swell and keeps a constant strength.
std::vector<double> deep_sleep(std::size_t length) {
  std::mt19937 engine(11);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::vector<double> x(length);
  for (std::size_t k = 0; k < length; ++k) {
    const double t = static_cast<double>(k) / kFs;
    const double swell = 1.0 + 0.3 * std::sin(2.0 * kPi * t / 9.0);
    x[k] = swell * (70.0 * std::cos(2.0 * kPi * 0.7 * t) + 30.0 * std::cos(2.0 * kPi * 1.1 * t)) + noise(engine);
  }
  return x;
}

class SleepGateDisturbanceTest : public testing::TestWithParam<Disturbance> {};

TEST_P(SleepGateDisturbanceTest, WithholdsForItsReasonAndReleasesAfterTheHold) {
  const Disturbance& d = GetParam();
  SleepGateConfig c = config();
  c.min_slow_wave_ratio = d.min_slow_wave_ratio;
  // The signal goes on for 40 s after the disturbance: the last loop allows 25 s for the release
  // and then requires 15 s of an open gate.
  const std::size_t length = kStart + static_cast<std::size_t>((d.seconds + 40.0) * kFs);
  const std::size_t end = kStart + static_cast<std::size_t>(d.seconds * kFs);
  std::vector<double> x = deep_sleep(length);
  for (std::size_t k = kStart; k < end; ++k) x[k] = d.apply(x[k], static_cast<double>(k - kStart) / kFs);

  SignalProcessor processor = std::move(SignalProcessor::create(settings(kFs))).value();
  ASSERT_TRUE(processor.add_detector(std::move(SleepGate::create(c, settings(kFs))).value()).ok());
  const ChunkOutput output = processor.run_chunk(x);
  // A missing value reads as -1.0, which matches neither open nor withheld.
  const auto detected = [&](std::size_t k) { return output.results[k].get("detectors:g:detected").value_or(-1.0); };
  const auto reasons = [&](std::size_t k) {
    return static_cast<std::uint32_t>(output.results[k].get("detectors:g:reasons").value_or(-1.0));
  };

  // Warming up at first, then open on the deep-sleep signal.
  EXPECT_EQ(detected(0), 1.0);
  EXPECT_EQ(reasons(0), SleepGate::Reason::warming_up);
  // The first 10 s are left unchecked apart from sample 0, since the gate may still be warming up.
  for (std::size_t k = 10 * 250; k < kStart; ++k) ASSERT_EQ(detected(k), 0.0) << "before, at " << k;
  // Withheld from shortly after the start of the disturbance to its end, for its reason: at
  // once for an artefact, within two power time constants (4 s) for the band powers.
  const double delay = d.reason == SleepGate::Reason::artefact ? std::min(1.0, d.seconds / 2.0) : 4.0;
  // Short artefacts get half their length as delay, so that some samples remain to be checked. For
  // the movement of 0.5 s this is 0.25 s: onset is 15062 and end is 15125. An alpha burst of 8 s
  // is checked over its second half, from 16000 to 17000.
  const std::size_t onset = kStart + static_cast<std::size_t>(delay * kFs);
  for (std::size_t k = onset; k < end; ++k) {
    ASSERT_EQ(detected(k), 1.0) << "during, at " << k;
    // Masks the expected bit, as other reasons may be set at the same time.
    ASSERT_NE(reasons(k) & d.reason, 0u) << "during, at " << k;
  }
  // Open again once the hold and the smoothing of the powers are over.
  for (std::size_t k = end + 25 * 250; k < length; ++k) ASSERT_EQ(detected(k), 0.0) << "after, at " << k;
}

// The flat line sits at 12.5, so flatness means no change and not a value of zero. The clipped
// sine rests on plus or minus 800 for up to about 1.4 s at a stretch. The light-sleep case scales
// the whole signal by 0.2, which keeps the mix of frequencies and lowers the power to 0.04 of what
// it was, so the gate has to notice the drop in level.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SleepGateDisturbanceTest,
    testing::Values(
        Disturbance{"AlphaBurst", 8.0, SleepGate::Reason::arousal,
                    [](double x, double t) { return 0.3 * x + 30.0 * std::sin(2.0 * kPi * 10.0 * t); }},
        Disturbance{"MuscleBurst", 8.0, SleepGate::Reason::arousal,
                    [](double x, double t) { return x + 25.0 * std::sin(2.0 * kPi * 38.0 * t); }},
        Disturbance{"MovementOf5mV", 0.5, SleepGate::Reason::artefact,
                    [](double, double t) { return 5000.0 * std::sin(kPi * t / 0.5); }},
        Disturbance{"FlatLine", 2.0, SleepGate::Reason::artefact, [](double, double) { return 12.5; }},
        Disturbance{"NaNBurst", 1.0, SleepGate::Reason::artefact, [](double, double) { return kNaN; }},
        Disturbance{"Clipping", 3.0, SleepGate::Reason::artefact,
                    [](double, double t) { return std::clamp(3000.0 * std::sin(2.0 * kPi * 0.3 * t), -800.0, 800.0); }},
        Disturbance{"LightSleep", 20.0, SleepGate::Reason::shallow, [](double x, double) { return 0.2 * x; }, 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording that starts on a second of padding, zeros or NaN: the running means behind the
// amplitude and flat-line tests still start from the first real samples, so a movement a
// minute later is caught as on any other recording.
class SleepGateStartTest : public testing::TestWithParam<double> {};

// Pads only the first second, so that 59 s of real signal follow before the movement. Running
// means that had taken in a NaN would stay NaN, and ones started from zeros could begin far too
// low.
TEST_P(SleepGateStartTest, CatchesAMovementAfterPaddingAtTheStart) {
  std::vector<double> x = deep_sleep(kStart + static_cast<std::size_t>(10 * kFs));
  std::fill_n(x.begin(), static_cast<std::size_t>(kFs), GetParam());
  const auto movement = static_cast<std::size_t>(0.5 * kFs);
  // Half a sine over the 125 samples of the movement, added to the sleep signal with its peak near
  // sample 62.
  for (std::size_t k = 0; k < movement; ++k) x[kStart + k] += 5000.0 * std::sin(kPi * static_cast<double>(k) / 125.0);

  SignalProcessor processor = std::move(SignalProcessor::create(settings(kFs))).value();
  ASSERT_TRUE(processor.add_detector(std::move(SleepGate::create(config(), settings(kFs))).value()).ok());
  const ChunkOutput output = processor.run_chunk(x);
  const auto reasons = [&](std::size_t k) {
    return static_cast<std::uint32_t>(output.results[k].get("detectors:g:reasons").value_or(-1.0));
  };
  // No artefact may be reported just before the movement, which shows that the padding no longer
  // holds the gate closed and that the bit found next comes from the movement.
  EXPECT_EQ(reasons(kStart - 1) & SleepGate::Reason::artefact, 0u);
  EXPECT_NE(reasons(kStart + movement / 2) & SleepGate::Reason::artefact, 0u);
}

// Uses isnan because NaN compares unequal to itself, and spells the names out since test names may
// not contain characters such as a decimal point.
INSTANTIATE_TEST_SUITE_P(Padding, SleepGateStartTest, testing::Values(0.0, kNaN), [](const auto& info) {
  return std::isnan(info.param) ? std::string("NaN") : std::string("Zeros");
});

}  // namespace
}  // namespace tidewell
