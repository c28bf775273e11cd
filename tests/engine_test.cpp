/*
 * Drives a signal processor through registration, chunks of samples and trigger firings, and
 * checks results, pulse times and the exact diagnostic lines. Most tests build a chain of filter
 * "f1", detector "d1" and trigger "t1", whose script says at which sample index it fires and which
 * trigger index it reports. The engine turns the distance between the two into a delay after the
 * wall clock, so runs are bracketed by clock reads and compared with that interval. Diagnostic
 * lines are collected through a sink, with the colour switches fixed by the fixture so that texts
 * can be compared whole.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "diagnostics_capture.h"
#include "fake_components.h"
#include "processing/components.h"
#include "processing/signal_processor/signal_processor.h"
#include "results/result_key.h"

namespace tidewell {
namespace {

using namespace testing_support;

// ---- Helpers ----

SignalProcessorConfig settings(double fs = 1000.0, bool verbose = false, std::uint64_t channel = 0) {
  SignalProcessorConfig config;
  config.verbose = verbose;
  config.fs = fs;
  config.channel = channel;
  config.enable_debug_logging = false;
  return config;
}

// Checks for success first so that a refused configuration is reported at this point, then moves
// the processor out of the result.
SignalProcessor make_processor(const SignalProcessorConfig& config) {
  Result<SignalProcessor> created = SignalProcessor::create(config);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// A processor with filter "f1", detector "d1" on it and a scripted trigger "t1" activated by d1.
SignalProcessor make_pipeline(const SignalProcessorConfig& config, Script script) {
  // The order is required: a detector is refused while its filter is unknown, and a trigger while
  // its detector is.
  SignalProcessor processor = make_processor(config);
  processor.add_filter(std::make_unique<CountingFilter>("f1", 1.0));
  EXPECT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d1", "f1")).ok());
  EXPECT_TRUE(processor.add_trigger(std::make_unique<ScriptedTrigger>("t1", "d1", "", std::move(script))).ok());
  return processor;
}

// Gives 0, 0.5, 1.0 and so on; multiples of one half are exact as doubles.
std::vector<double> samples(std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = 0.5 * static_cast<double>(i);
  return values;
}

// The wall clock as the engine turns it into a pulse time: whole seconds plus nanoseconds / 1e9.
double to_pulse_seconds(std::chrono::system_clock::time_point time) {
  // Seconds and remainder are converted apart because the full nanosecond count is far above 2^53
  // and would be rounded on conversion. Using the engine's own arithmetic lets the bounds be
  // compared without a tolerance. For example, 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Runs a chunk with standard error captured, bracketing it with wall-clock reads.
struct CapturedRun {
  ChunkOutput output;
  std::string err;
  std::chrono::system_clock::time_point before;
  std::chrono::system_clock::time_point after;
};

// The capture starts before the first clock read and ends after the second, so the two reads
// enclose little more than the run itself.
CapturedRun run_captured(SignalProcessor& processor, std::vector<double> chunk) {
  CapturedRun run;
  capture_diagnostics();
  run.before = std::chrono::system_clock::now();
  run.output = processor.run_chunk(std::move(chunk));
  run.after = std::chrono::system_clock::now();
  run.err = captured_diagnostics();
  return run;
}

// The pulse time lies in [before + delay, after + delay], both read as the engine reads the clock.
void expect_pulse_between(const CapturedRun& run, std::chrono::nanoseconds delay) {
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(run.output.pulse_time.has_value());
  // The delay is added to the time point before conversion, so both bounds are rounded in the same
  // way as the engine's value.
  EXPECT_GE(*run.output.pulse_time, to_pulse_seconds(run.before + delay));
  EXPECT_LE(*run.output.pulse_time, to_pulse_seconds(run.after + delay));
}

constexpr std::array<const char*, 3> kColourSwitches{"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"};

// Console lines are compared without colour unless a test forces it; the switches are restored.
class EngineTest : public testing::Test {
 protected:
  // Saves what the environment held before changing it; an empty optional records a switch that
  // was not set.
  void SetUp() override {
    for (std::size_t i = 0; i < kColourSwitches.size(); ++i) {
      if (const char* value = std::getenv(kColourSwitches[i])) saved_[i] = value;
      unsetenv(kColourSwitches[i]);
    }
    // Has to come after the loop, which has just unset this variable.
    setenv("NO_COLOR", "1", 1);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kColourSwitches.size(); ++i) {
      if (saved_[i]) {
        setenv(kColourSwitches[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kColourSwitches[i]);
      }
    }
  }
  // Call it before the lines are produced. It changes only switches that SetUp saved, so TearDown
  // undoes it.
  static void force_colour() {
    unsetenv("NO_COLOR");
    setenv("CLICOLOR_FORCE", "1", 1);
  }

 private:
  std::array<std::optional<std::string>, 3> saved_;
};

// ---- Registration ----

struct RegistrationCase {
  const char* name;
  // Decides whether warnings and notes are printed; the returned error is the same either way.
  bool verbose = false;
  bool register_filter = false;              // "f1"
  bool register_detectors = false;           // "d1" on f1, "d2" on f1
  // Also selects what the case adds. A row sets either this or both trigger fields, because the
  // trigger branch passes both on as strings.
  const char* detector_filter = nullptr;     // filter id of a detector "dx" to add; nullptr: none
  const char* trigger_activation = nullptr;  // trigger "t1" to add; nullptr: none
  const char* trigger_inhibition = nullptr;
  std::string expected_error = {};  // empty: success
  std::string expected_stderr = {};
};

class RegistrationTest : public EngineTest, public testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, ChecksReferencesWithExactTexts) {
  const RegistrationCase& c = GetParam();
  // Only the parts a row asks for are registered, so a missing reference is made by leaving its
  // target out.
  SignalProcessor processor = make_processor(settings(1000.0, c.verbose));
  if (c.register_filter) processor.add_filter(std::make_unique<CountingFilter>("f1", 1.0));
  if (c.register_detectors) {
    ASSERT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d1", "f1")).ok());
    ASSERT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d2", "f1")).ok());
  }
  // Counted after the setup, so the check at the end sees only the effect of the one call under
  // test.
  const std::size_t detectors_before = processor.detector_count();
  const std::size_t triggers_before = processor.trigger_count();

  // Starts after the setup, so notes from registering filters and detectors are not part of the
  // comparison.
  capture_diagnostics();
  std::optional<Result<void>> result;
  if (c.detector_filter != nullptr) {
    result.emplace(processor.add_detector(std::make_unique<EchoDetector>("dx", c.detector_filter)));
  } else {
    result.emplace(processor.add_trigger(
        std::make_unique<ScriptedTrigger>("t1", c.trigger_activation, c.trigger_inhibition, Script{})));
  }
  // Taking the text here also restores the sink before an assertion below can leave the test
  // early.
  EXPECT_EQ(captured_diagnostics(), c.expected_stderr);

  const bool expect_ok = c.expected_error.empty();
  ASSERT_EQ(result->ok(), expect_ok);
  if (!expect_ok) {
    EXPECT_EQ(result->error(), c.expected_error);
  }
  // A refused component must not be kept: the count grows by one on success and by nothing on
  // error.
  const std::size_t added = expect_ok ? 1 : 0;
  if (c.detector_filter != nullptr) {
    EXPECT_EQ(processor.detector_count(), detectors_before + added);
  } else {
    EXPECT_EQ(processor.trigger_count(), triggers_before + added);
  }
}

// When both detectors are missing, only the activation id is reported, so it is checked first. Ids
// appear verbatim even with colons and quotes in them. A trigger without an inhibition detector is
// accepted, with a note in verbose mode only, and one with both references present prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationTest,
    testing::Values(
        RegistrationCase{
            .name = "DetectorWithFilter", .verbose = true, .register_filter = true, .detector_filter = "f1"},
        RegistrationCase{.name = "DetectorBeforeItsFilterVerbose",
                         .verbose = true,
                         .detector_filter = "f1",
                         .expected_error = "Detector references non-existent filter ID: f1",
                         .expected_stderr = "Warning: Detector 'dx' references non-existent filter ID: f1\n"},
        RegistrationCase{.name = "DetectorMissingFilterQuiet",
                         .register_filter = true,
                         .detector_filter = "nope",
                         .expected_error = "Detector references non-existent filter ID: nope"},
        RegistrationCase{.name = "DetectorIdWithColonsVerbatim",
                         .verbose = true,
                         .register_filter = true,
                         .detector_filter = "a:'b'",
                         .expected_error = "Detector references non-existent filter ID: a:'b'",
                         .expected_stderr = "Warning: Detector 'dx' references non-existent filter ID: a:'b'\n"},
        RegistrationCase{
            .name = "TriggerBeforeItsDetectorVerbose",
            .verbose = true,
            .register_filter = true,
            .trigger_activation = "d1",
            .trigger_inhibition = "d2",
            .expected_error = "Trigger references non-existent activation detector ID: d1",
            .expected_stderr = "Warning: Trigger 't1' references non-existent activation detector ID: d1\n"},
        RegistrationCase{.name = "BothMissingReportsActivation",
                         .register_filter = true,
                         .register_detectors = true,
                         .trigger_activation = "x1",
                         .trigger_inhibition = "x2",
                         .expected_error = "Trigger references non-existent activation detector ID: x1"},
        RegistrationCase{
            .name = "InhibitionMissingVerbose",
            .verbose = true,
            .register_filter = true,
            .register_detectors = true,
            .trigger_activation = "d1",
            .trigger_inhibition = "x2",
            .expected_error = "Trigger references non-existent inhibition detector ID: x2",
            .expected_stderr = "Warning: Trigger 't1' references non-existent inhibition detector ID: x2\n"},
        RegistrationCase{.name = "InhibitionMissingQuiet",
                         .register_filter = true,
                         .register_detectors = true,
                         .trigger_activation = "d1",
                         .trigger_inhibition = "x2",
                         .expected_error = "Trigger references non-existent inhibition detector ID: x2"},
        RegistrationCase{.name = "NoInhibitionNoteVerbose",
                         .verbose = true,
                         .register_filter = true,
                         .register_detectors = true,
                         .trigger_activation = "d1",
                         .trigger_inhibition = "",
                         .expected_stderr = "Trigger 't1' has no inhibition detector.\n"},
        RegistrationCase{.name = "NoInhibitionQuiet",
                         .register_filter = true,
                         .register_detectors = true,
                         .trigger_activation = "d1",
                         .trigger_inhibition = ""},
        RegistrationCase{.name = "BothPresentVerbose",
                         .verbose = true,
                         .register_filter = true,
                         .register_detectors = true,
                         .trigger_activation = "d1",
                         .trigger_inhibition = "d2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, RegistrationLinesAreColoured) {
  force_colour();
  SignalProcessor processor = make_processor(settings(1000.0, true));
  processor.add_filter(std::make_unique<CountingFilter>("f1", 1.0));
  capture_diagnostics();
  // Refused, so it gives the yellow warning; the detector accepted next prints nothing, and the
  // trigger without inhibition gives the blue note.
  EXPECT_FALSE(processor.add_detector(std::make_unique<EchoDetector>("d0", "f9")).ok());
  ASSERT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d1", "f1")).ok());
  ASSERT_TRUE(processor.add_trigger(std::make_unique<ScriptedTrigger>("t1", "d1", "", Script{})).ok());
  EXPECT_EQ(captured_diagnostics(),
            "\x1b[33mWarning: Detector 'd0' references non-existent filter ID: f9\x1b[0m\n"
            "\x1b[34mTrigger 't1' has no inhibition detector.\x1b[0m\n");
}

TEST_F(EngineTest, ReplacingAFilterKeepsDetectorsOnItWorking) {
  SignalProcessor processor = make_processor(settings());
  bool first_destroyed = false;
  // The flag is set when the filter is destroyed, which shows whether the processor lets go of it.
  processor.add_filter(std::make_unique<CountingFilter>("f1", 1.0, &first_destroyed));
  ASSERT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d1", "f1")).ok());
  processor.run_chunk({1.0, 1.0});  // the first filter has now seen two samples

  processor.add_filter(std::make_unique<CountingFilter>("f1", 10.0));
  // The old filter is gone as soon as the new one is registered, not just when the processor ends.
  EXPECT_TRUE(first_destroyed);
  EXPECT_EQ(processor.filter_count(), 1u);

  const ChunkOutput output = processor.run_chunk({3.0});
  // The new filter: 3 * 10 + 0 samples seen before.
  EXPECT_EQ(output.results[0].get("filters:f1:filtered_sample"), 30.0);
  // The detector was registered against the old filter and is not added again, yet it follows the
  // new filter's output.
  EXPECT_EQ(output.results[0].get("detectors:d1:statistics:z_score"), 30.0);
}

TEST_F(EngineTest, ReplacingATriggerUsesTheNewOne) {
  // The first "t1" has an empty script, so a pulse at index 0 can come only from its replacement.
  SignalProcessor processor = make_pipeline(settings(), Script{});
  ASSERT_TRUE(processor.add_trigger(std::make_unique<ScriptedTrigger>("t1", "d1", "", fire_at(0, 0.0))).ok());
  EXPECT_EQ(processor.trigger_count(), 1u);
  const CapturedRun run = run_captured(processor, {0.0});
  expect_pulse_between(run, std::chrono::nanoseconds(0));
  EXPECT_EQ(run.output.results[0].get("triggers:t1:triggered"), 1.0);
}

// ---- Global keys, index and timestamps ----

TEST_F(EngineTest, NoComponentsGiveExactlyTheFourGlobalKeys) {
  SignalProcessor processor = make_processor(settings(1000.0, false, 7));
  capture_diagnostics();
  const ChunkOutput output = processor.run_chunk({0.25, -3.0, 8.5});
  EXPECT_EQ(captured_diagnostics(), "");
  ASSERT_EQ(output.results.size(), 3u);
  EXPECT_FALSE(output.pulse_time.has_value());
  const std::array<double, 3> raw{0.25, -3.0, 8.5};
  for (std::size_t k = 0; k < 3; ++k) {
    // Copied into a list so that the comparison also catches an extra key, a missing one or a
    // changed order.
    std::vector<std::pair<std::string, double>> entries;
    for (const ResultEntry& entry : output.results[k]) entries.emplace_back(entry.key.text(), entry.value);
    const std::vector<std::pair<std::string, double>> expected{{"global:index", static_cast<double>(k)},
                                                               {"global:raw_sample", raw[k]},
                                                               {"global:channel", 7.0},
                                                               {"global:timestamp_ms", static_cast<double>(k)}};
    EXPECT_EQ(entries, expected) << "sample " << k;
  }
  // The third sample of a fresh processor at 1000 Hz.
  EXPECT_EQ(output.results[2].get("global:index"), 2.0);
  EXPECT_EQ(output.results[2].get("global:timestamp_ms"), 2.0);
}

TEST_F(EngineTest, ChannelIsTheNearestDouble) {
  // The largest 64-bit value, 2^64 - 1, has no exact double; the nearest one is 2^64, which is the
  // number expected below.
  SignalProcessor processor = make_processor(settings(1000.0, false, std::numeric_limits<std::uint64_t>::max()));
  const ChunkOutput output = processor.run_chunk({0.0});
  EXPECT_EQ(output.results[0].get("global:channel"), 18446744073709551616.0);
}

TEST_F(EngineTest, IndexCarriesAcrossChunksAndRestartsAfterReset) {
  // At 250 Hz index and milliseconds differ, so mixing them up would show; at 1000 Hz they are
  // equal.
  SignalProcessor processor = make_pipeline(settings(250.0), Script{});
  const ChunkOutput first = processor.run_chunk(samples(10));
  const ChunkOutput second = processor.run_chunk(samples(5));
  ASSERT_EQ(first.results.size(), 10u);
  ASSERT_EQ(second.results.size(), 5u);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(first.results[k].get("global:index"), static_cast<double>(k));
    EXPECT_EQ(first.results[k].get("detectors:d1:seen_index"), static_cast<double>(k));
  }
  // The second chunk continues at 10, so its last sample has index 14 and lies at 14 * 4 = 56 ms.
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(second.results[k].get("global:index"), static_cast<double>(10 + k));
  // At 250 Hz a sample lasts 4 ms.
  EXPECT_EQ(second.results[4].get("global:timestamp_ms"), 56.0);
  EXPECT_EQ(processor.index(), 15u);

  // Resets only the sample index. Filters keep their state, as the last check of this test shows.
  processor.reset_index();
  EXPECT_EQ(processor.index(), 0u);
  const ChunkOutput third = processor.run_chunk({2.0, 2.0});
  EXPECT_EQ(third.results[0].get("global:index"), 0.0);
  EXPECT_EQ(third.results[0].get("global:timestamp_ms"), 0.0);
  EXPECT_EQ(third.results[1].get("global:timestamp_ms"), 4.0);
  EXPECT_EQ(third.results[1].get("detectors:d1:seen_index"), 1.0);
  // The filter's own state goes on: it has seen 15 samples before this chunk.
  EXPECT_EQ(third.results[0].get("filters:f1:filtered_sample"), 2.0 + 15.0);
}

TEST_F(EngineTest, KeysOfAnEarlierSampleAreNotCarriedOver) {
  // Only the middle sample fires, so the samples before and after it show whether its trigger
  // index leaks into others.
  SignalProcessor processor = make_pipeline(settings(), fire_at(1, 1.0));
  const CapturedRun run = run_captured(processor, samples(3));
  EXPECT_EQ(run.output.results[0].get("triggers:t1:trigger_index"), std::nullopt);
  EXPECT_EQ(run.output.results[1].get("triggers:t1:trigger_index"), 1.0);
  EXPECT_EQ(run.output.results[2].get("triggers:t1:trigger_index"), std::nullopt);
  // The one trigger key left is the "triggered" value, which is present even when the trigger does
  // not fire.
  EXPECT_EQ(run.output.results[2].size(), 8u);  // 4 global, 1 filter, 2 detector, 1 trigger key
}

// ---- Pulse time ----

TEST_F(EngineTest, ZeroDelayGivesTheWallClock) {
  // The firing at index 3 reports trigger index 3, so the distance is zero and the pulse is due at
  // once.
  SignalProcessor processor = make_pipeline(settings(), fire_at(3, 3.0));
  const CapturedRun run = run_captured(processor, samples(5));
  EXPECT_EQ(run.err, "");
  expect_pulse_between(run, std::chrono::nanoseconds(0));
}

TEST_F(EngineTest, FiftyMillisecondDelayAtOneKilohertz) {
  SignalProcessor processor = make_pipeline(settings(1000.0), fire_at(100, 150.0));
  // Uses up indices 0 to 99, so the firing at 100 lands on the first sample of the measured chunk.
  // That keeps the clock reads close around it: (150 - 100) / 1000 Hz = 50 ms.
  processor.run_chunk(samples(100));
  const CapturedRun run = run_captured(processor, samples(10));
  EXPECT_EQ(run.err, "");
  expect_pulse_between(run, std::chrono::milliseconds(50));
}

TEST_F(EngineTest, LastAcceptedFiringWins) {
  // A later sample wins even when its pulse is due earlier.
  SignalProcessor processor = make_pipeline(settings(1000.0), [](std::uint64_t index) {
    if (index == 1) return Firing{1.0, 2001.0};  // 2 s ahead
    if (index == 3) return Firing{1.0, 3.0};     // now
    return Firing{};
  });
  const CapturedRun run = run_captured(processor, samples(5));
  expect_pulse_between(run, std::chrono::nanoseconds(0));

  // The same firings with the near and far pulses exchanged. Together the two halves rule out
  // choosing by the earliest or the latest due time.
  SignalProcessor reversed = make_pipeline(settings(1000.0), [](std::uint64_t index) {
    if (index == 1) return Firing{1.0, 1.0};
    if (index == 3) return Firing{1.0, 2003.0};
    return Firing{};
  });
  // Index 2003 seen from sample 3 is 2000 samples ahead, which is 2 s at 1000 Hz.
  expect_pulse_between(run_captured(reversed, samples(5)), std::chrono::seconds(2));
}

TEST_F(EngineTest, BehindIndexAfterAnAcceptedFiringKeepsTheEarlierPulse) {
  SignalProcessor processor = make_pipeline(settings(1000.0), [](std::uint64_t index) {
    // Accepted: (1001 - 1) / 1000 Hz gives the 1 s expected at the end.
    if (index == 1) return Firing{1.0, 1001.0};  // accepted, 1 s ahead
    // Trigger index 2 at sample 3 lies in the past. It is reported but does not clear the pulse
    // time already found.
    if (index == 3) return Firing{1.0, 2.0};     // behind
    return Firing{};
  });
  const CapturedRun run = run_captured(processor, samples(5));
  EXPECT_EQ(run.err, "Error: Trigger index (2) for trigger 't1' is behind the current index (3)!\n");
  expect_pulse_between(run, std::chrono::seconds(1));
}

TEST_F(EngineTest, BehindIndexLineIsRed) {
  force_colour();
  SignalProcessor processor = make_pipeline(settings(1000.0), fire_at(2, 1.0));
  const CapturedRun run = run_captured(processor, samples(3));
  EXPECT_EQ(run.err, "\x1b[31mError: Trigger index (1) for trigger 't1' is behind the current index (2)!\x1b[0m\n");
  EXPECT_FALSE(run.output.pulse_time.has_value());
}

TEST_F(EngineTest, NotFiringValuesAreIgnored) {
  // Only a value above zero counts as a firing; NaN fails that comparison as well.
  for (const double triggered : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SignalProcessor processor = make_pipeline(settings(), [=](std::uint64_t) { return Firing{triggered, 0.0}; });
    const CapturedRun run = run_captured(processor, samples(3));
    // Trigger index 0 would be behind from the second sample on, so an empty capture shows that
    // these values are dropped before the index is checked.
    EXPECT_EQ(run.err, "") << triggered;
    EXPECT_FALSE(run.output.pulse_time.has_value()) << triggered;
  }
}

// Trigger index values as the engine converts them: truncation toward zero with saturation.
struct TriggerIndexCase {
  const char* name;
  // Nothing is not the same as 0.0 in the results, but the engine treats a missing key as index 0.
  std::optional<double> trigger_index;  // nothing: the key is not written
  std::string expected_stderr;          // the firing is at index 3
};

class TriggerIndexTest : public EngineTest, public testing::WithParamInterface<TriggerIndexCase> {};

TEST_P(TriggerIndexTest, RejectedWithExactLine) {
  SignalProcessor processor = make_pipeline(settings(1000.0), fire_at(3, GetParam().trigger_index));
  const CapturedRun run = run_captured(processor, samples(5));
  EXPECT_EQ(run.err, GetParam().expected_stderr);
  EXPECT_FALSE(run.output.pulse_time.has_value());
  // A rejected firing does not stop the chunk: all five samples are still counted.
  EXPECT_EQ(processor.index(), 5u);
}

// Missing, NaN and negative values all become 0, and 2.9 becomes 2; all lie behind index 3. Values
// from 2^64 up, such as 1e300, become 2^64 - 1. The last two rows convert exactly, to 2^64 - 2048
// and 2^63 + 4096, and are refused because they lie more than 2^63 samples ahead.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerIndexTest,
    testing::Values(
        TriggerIndexCase{"MissingKey", std::nullopt,
                         "Error: Trigger index (0) for trigger 't1' is behind the current index (3)!\n"},
        TriggerIndexCase{"NaN", std::numeric_limits<double>::quiet_NaN(),
                         "Error: Trigger index (0) for trigger 't1' is behind the current index (3)!\n"},
        TriggerIndexCase{"Negative", -5.0,
                         "Error: Trigger index (0) for trigger 't1' is behind the current index (3)!\n"},
        TriggerIndexCase{"TruncatedTowardZero", 2.9,
                         "Error: Trigger index (2) for trigger 't1' is behind the current index (3)!\n"},
        TriggerIndexCase{"Huge", 1e300,
                         "Error: Trigger index (18446744073709551615) for trigger 't1' is too far ahead of the "
                         "current index (3) to schedule a pulse!\n"},
        TriggerIndexCase{"Infinity", std::numeric_limits<double>::infinity(),
                         "Error: Trigger index (18446744073709551615) for trigger 't1' is too far ahead of the "
                         "current index (3) to schedule a pulse!\n"},
        TriggerIndexCase{"LargestBelowTwoToThe64", 18446744073709549568.0,
                         "Error: Trigger index (18446744073709549568) for trigger 't1' is too far ahead of the "
                         "current index (3) to schedule a pulse!\n"},
        TriggerIndexCase{"TwoToThe63Ahead", 9223372036854775808.0 + 4096.0,
                         "Error: Trigger index (9223372036854779904) for trigger 't1' is too far ahead of the "
                         "current index (3) to schedule a pulse!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, MissingTriggerIndexAtIndexZeroIsZeroDelay) {
  // The missing trigger index counts as 0, which here equals the current index, so it is a valid
  // firing with no delay instead of one that is behind.
  SignalProcessor processor = make_pipeline(settings(), fire_at(0, std::nullopt));
  const CapturedRun run = run_captured(processor, samples(1));
  EXPECT_EQ(run.err, "");
  expect_pulse_between(run, std::chrono::nanoseconds(0));
}

// Just below 2^63 samples ahead a pulse time is still computed: at 1000 Hz it lies some
// 292 million years ahead, where a double resolves 2 s.
TEST_F(EngineTest, FarButRepresentableDelayStillGivesAPulseTime) {
  // This is 2^63 - 1024, since doubles just below 2^63 are 1024 apart. It tests the accepted side
  // of the limit that the table above crosses.
  const double ahead = 9223372036854774784.0;  // the largest double below 2^63
  SignalProcessor processor = make_pipeline(settings(1000.0), fire_at(0, ahead));
  const CapturedRun run = run_captured(processor, samples(1));
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.output.pulse_time.has_value());
  // The tolerance is two steps of a double at this size, as the sum is rounded in both the engine
  // and the test.
  EXPECT_NEAR(*run.output.pulse_time, to_pulse_seconds(run.before) + ahead / 1000.0, 4.0);
}

// Sampling rates under which no pulse time exists: a red line, no pulse time, no crash.
struct RateCase {
  const char* name;
  double fs;
  // Must be at least 3 for the sampling rate to matter; a smaller index is refused first as
  // behind.
  double trigger_index;  // the firing is at index 3
  std::string expected_stderr = {};
};

class OutOfLimitsTest : public EngineTest, public testing::WithParamInterface<RateCase> {};

TEST_P(OutOfLimitsTest, RedLineAndNoPulseTime) {
  SignalProcessor processor = make_pipeline(settings(GetParam().fs), fire_at(3, GetParam().trigger_index));
  const CapturedRun run = run_captured(processor, samples(5));
  EXPECT_EQ(run.err, GetParam().expected_stderr);
  EXPECT_FALSE(run.output.pulse_time.has_value());
  // The samples are still returned in full; only the pulse time is missing.
  EXPECT_EQ(run.output.results.size(), 5u);
  EXPECT_EQ(processor.index(), 5u);
}

// The rows also fix the order of checks. "BehindWinsOverBadRate" shows that the index comes first,
// and "ZeroRateZeroDelay" that the rate is refused even when the distance is zero. In
// "DelayBeyondTheClock" (1e12 + 3) - 3 samples divided by 1e-10 Hz give 1e22 s.
INSTANTIATE_TEST_SUITE_P(
    Table, OutOfLimitsTest,
    testing::Values(
        RateCase{"ZeroRate", 0.0, 13.0,
                 "Error: Cannot schedule the pulse of trigger 't1': the sampling rate (0 Hz) is not a positive "
                 "finite number!\n"},
        RateCase{"ZeroRateZeroDelay", 0.0, 3.0,
                 "Error: Cannot schedule the pulse of trigger 't1': the sampling rate (0 Hz) is not a positive "
                 "finite number!\n"},
        RateCase{"NegativeRate", -1000.0, 13.0,
                 "Error: Cannot schedule the pulse of trigger 't1': the sampling rate (-1000 Hz) is not a "
                 "positive finite number!\n"},
        RateCase{"NaNRate", std::numeric_limits<double>::quiet_NaN(), 13.0,
                 "Error: Cannot schedule the pulse of trigger 't1': the sampling rate (NaN Hz) is not a positive "
                 "finite number!\n"},
        RateCase{"InfiniteRate", std::numeric_limits<double>::infinity(), 13.0,
                 "Error: Cannot schedule the pulse of trigger 't1': the sampling rate (inf Hz) is not a positive "
                 "finite number!\n"},
        RateCase{"BehindWinsOverBadRate", 0.0, 1.0,
                 "Error: Trigger index (1) for trigger 't1' is behind the current index (3)!\n"},
        // 1e12 samples at 1e-10 Hz: 1e22 s, beyond any clock.
        RateCase{"DelayBeyondTheClock", 1e-10, 1e12 + 3.0,
                 "Error: Trigger index (1000000000003) for trigger 't1' is too far ahead of the current index (3) "
                 "to schedule a pulse!\n"},
        // 10 samples at the smallest subnormal rate: an infinite delay.
        RateCase{"InfiniteDelay", 5e-324, 13.0,
                 "Error: Trigger index (13) for trigger 't1' is too far ahead of the current index (3) to "
                 "schedule a pulse!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Empty chunk and the verbose summary ----

TEST_F(EngineTest, EmptyChunkLeavesEverythingAlone) {
  SignalProcessor processor = make_pipeline(settings(), fire_at(0, 0.0));
  // The trigger fires in this chunk, so the empty one after it also shows that an earlier pulse
  // time is not returned again.
  processor.run_chunk(samples(3));
  const CapturedRun run = run_captured(processor, {});
  EXPECT_TRUE(run.output.results.empty());
  EXPECT_FALSE(run.output.pulse_time.has_value());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(processor.index(), 3u);
}

struct SummaryLines {
  std::string first;
  std::string second;
  std::string third;
};

// Splits captured standard error into exactly three lines.
SummaryLines summary_lines(const std::string& err) {
  SummaryLines lines;
  std::size_t start = 0;
  // Pointers to the three fields let one loop fill them in order.
  std::array<std::string*, 3> targets{&lines.first, &lines.second, &lines.third};
  for (std::string* target : targets) {
    const std::size_t end = err.find('\n', start);
    EXPECT_NE(end, std::string::npos) << err;
    // Fields not reached stay empty, so the comparisons in the calling test fail as well.
    if (end == std::string::npos) return lines;
    *target = err.substr(start, end - start);
    start = end + 1;
  }
  // After the third newline the position must be the end of the text. For "a\nb\nc\n" the starts
  // are 0, 2 and 4, and it ends at 6, the length.
  EXPECT_EQ(start, err.size()) << "more than three lines: " << err;
  return lines;
}

TEST_F(EngineTest, EmptyChunkSummaryWithColour) {
  force_colour();
  SignalProcessor processor = make_processor(settings(1000.0, true));
  // In verbose mode even an empty chunk prints the full summary.
  const SummaryLines lines = summary_lines(run_captured(processor, {}).err);
  // The time varies from run to run, so only its form is checked: a number in one of four units
  // whose fraction, if present, does not end in zero.
  EXPECT_TRUE(std::regex_match(lines.first,
                               std::regex("\x1b\\[34mProcessed chunk in [0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns)\x1b\\[0m")))
      << lines.first;
  // Only the value is coloured here, while the other two lines are coloured whole.
  EXPECT_EQ(lines.second, "Trigger timestamp option: \x1b[31mNone\x1b[0m");
  EXPECT_EQ(lines.third, "\x1b[33mOutput length: 0\x1b[0m");
}

TEST_F(EngineTest, SummaryWithPulseTimeAndColour) {
  force_colour();
  SignalProcessor processor = make_pipeline(settings(1000.0, true), fire_at(1, 1.0));
  const CapturedRun run = run_captured(processor, samples(4));
  ASSERT_TRUE(run.output.pulse_time.has_value());
  const SummaryLines lines = summary_lines(run.err);
  // The expected text is built from the returned pulse time, so the printed and the returned
  // number must be the same.
  EXPECT_EQ(lines.second,
            "Trigger timestamp option: \x1b[32mSome(" + format_debug(*run.output.pulse_time) + ")\x1b[0m");
  // Ten digits before the point are what seconds since 1970 have at present; this catches
  // milliseconds or a bare delay.
  EXPECT_TRUE(std::regex_match(lines.second, std::regex(".*Some\\([0-9]{10}\\.[0-9]+\\).*"))) << lines.second;
  EXPECT_EQ(lines.third, "\x1b[33mOutput length: 4\x1b[0m");
}

TEST_F(EngineTest, SummaryWithoutColour) {
  SignalProcessor processor = make_pipeline(settings(1000.0, true), fire_at(1, 1.0));
  const CapturedRun run = run_captured(processor, samples(4));
  ASSERT_TRUE(run.output.pulse_time.has_value());
  const SummaryLines lines = summary_lines(run.err);
  EXPECT_TRUE(std::regex_match(lines.first, std::regex("Processed chunk in [0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns)")))
      << lines.first;
  EXPECT_EQ(lines.second, "Trigger timestamp option: Some(" + format_debug(*run.output.pulse_time) + ")");
  EXPECT_EQ(lines.third, "Output length: 4");

  processor.reset_index();
  // One sample at index 0 does not reach the firing at index 1, so the summary says None and the
  // pulse of the chunk before is not repeated.
  const SummaryLines none = summary_lines(run_captured(processor, samples(1)).err);
  EXPECT_EQ(none.second, "Trigger timestamp option: None");
  EXPECT_EQ(none.third, "Output length: 1");
}

TEST_F(EngineTest, ErrorLineComesBeforeTheSummary) {
  // Index 0 reported at sample 2 is behind, which gives one error line on top of the verbose
  // summary.
  SignalProcessor processor = make_pipeline(settings(1000.0, true), fire_at(2, 0.0));
  const std::string err = run_captured(processor, samples(3)).err;
  const std::string error_line = "Error: Trigger index (0) for trigger 't1' is behind the current index (2)!\n";
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the error line.
  ASSERT_EQ(err.rfind(error_line, 0), 0u) << err;
  // What remains after the error line must be exactly the three summary lines, so the error is
  // printed once and before them.
  const SummaryLines lines = summary_lines(err.substr(error_line.size()));
  EXPECT_EQ(lines.second, "Trigger timestamp option: None");
  EXPECT_EQ(lines.third, "Output length: 3");
}

}  // namespace
}  // namespace tidewell
