/*
 * Drives a PulseTrigger with scripted detections to pin down when it fires and which keys it
 * writes. Most tests call run, which connects an activation detector "a" and an inhibition
 * detector "i" to the trigger and returns the results of a single chunk; value and firings then
 * read the trigger's keys back. A detection is a pair of sample index and predicted index. Unless
 * a case sets another rate, sampling is at 1000 Hz, so milliseconds and samples are the same
 * number.
 */
#include "processing/triggers/pulse_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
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

// The pulse cooldown comes before the inhibition cooldown in the parameters but after it in
// PulseTriggerConfig. Both are doubles, so a swapped pair would compile without complaint. The ids
// "t" and "a" must match the key prefix in value and the activation detector in run.
PulseTriggerConfig trigger_config(std::string inhibition_id, double pulse_cooldown_ms, double inhibition_cooldown_ms) {
  return PulseTriggerConfig{"t", "a", std::move(inhibition_id), inhibition_cooldown_ms, pulse_cooldown_ms};
}

// Runs `samples` samples through a processor with the activation detector "a", the
// inhibition detector "i" and the trigger under test.
ChunkResults run(const PulseTriggerConfig& config, const Detections& activation, const Detections& inhibition,
                 std::size_t samples, bool verbose = false, double fs = 1000.0) {
  SignalProcessorConfig settings;
  settings.fs = fs;
  settings.verbose = verbose;
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<SilentFilter>());
  EXPECT_TRUE(processor.add_detector(std::make_unique<ScriptedDetector>("a", activation)).ok());
  EXPECT_TRUE(processor.add_detector(std::make_unique<ScriptedDetector>("i", inhibition)).ok());
  EXPECT_TRUE(processor.add_trigger(std::make_unique<PulseTrigger>(config, settings)).ok());
  // The input is constant, so the position of a detection comes from the scripts and not from the
  // signal.
  return processor.run_chunk(std::vector<double>(samples, 0.0)).results;
}

// Gives nullopt for a key that was not written, which lets the tests tell an absent key from one
// written as 0.0.
std::optional<double> value(const ChunkResults& results, std::size_t sample, const std::string& name) {
  return results[sample].get("triggers:t:" + name);
}

// Which of the given samples the trigger fired on.
std::vector<std::uint64_t> firings(const ChunkResults& results) {
  std::vector<std::uint64_t> fired;
  for (std::size_t k = 0; k < results.size(); ++k) {
    // A sample without the triggered key counts as not fired.
    if (value(results, k, "triggered").value_or(0.0) > 0.0) fired.push_back(k);
  }
  return fired;
}

// Two detections, at samples first and second, with second_fires telling whether the cooldown
// started by the first is over by then. The cooldown is given in milliseconds and takes effect in
// samples: 100 ms at 250 Hz are 25 samples, so after a firing at 500 a detection at 524 is blocked
// and one at 525 fires.
struct CooldownCase {
  const char* name;
  double pulse_cooldown_ms;
  double fs;
  std::uint64_t first;
  std::uint64_t second;
  bool second_fires;
};

class PulseCooldownTest : public testing::TestWithParam<CooldownCase> {};

TEST_P(PulseCooldownTest, SecondDetectionFiresOnlyAfterCooldown) {
  const CooldownCase& row = GetParam();
  // Each prediction lies ten samples past its detection, so the expected trigger_index differs
  // from the sample it is written on and from the other detection's prediction.
  const Detections activation{{row.first, row.first + 10.0}, {row.second, row.second + 10.0}};
  const ChunkResults results =
      run(trigger_config("i", row.pulse_cooldown_ms, 0.0), activation, {}, row.second + 2, false, row.fs);
  const std::vector<std::uint64_t> expected =
      row.second_fires ? std::vector<std::uint64_t>{row.first, row.second} : std::vector<std::uint64_t>{row.first};
  EXPECT_EQ(firings(results), expected);
  EXPECT_EQ(value(results, row.first, "trigger_index"), row.first + 10.0);
  // A detection blocked by the cooldown leaves trigger_index unwritten, not zero.
  EXPECT_EQ(value(results, row.second, "trigger_index"),
            row.second_fires ? std::optional<double>(row.second + 10.0) : std::nullopt);
}

// The cases come in pairs around the limit. With a cooldown of one sample the very next sample may
// fire, as 11 - 10 = 1 reaches it; with two samples it may not. Negative and NaN cooldowns must
// act like zero and not block the trigger for good.
INSTANTIATE_TEST_SUITE_P(Cooldowns, PulseCooldownTest,
                         testing::Values(CooldownCase{"ms100_at599", 100.0, 1000.0, 500, 599, false},
                                         CooldownCase{"ms100_at600", 100.0, 1000.0, 500, 600, true},
                                         CooldownCase{"ms100_at250Hz_at524", 100.0, 250.0, 500, 524, false},
                                         CooldownCase{"ms100_at250Hz_at525", 100.0, 250.0, 500, 525, true},
                                         CooldownCase{"zero_next_sample", 0.0, 1000.0, 10, 11, true},
                                         CooldownCase{"one_sample_next_sample", 1.0, 1000.0, 10, 11, true},
                                         CooldownCase{"two_samples_not_next", 2.0, 1000.0, 10, 11, false},
                                         CooldownCase{"negative_is_zero", -5.0, 1000.0, 10, 11, true},
                                         CooldownCase{"nan_is_zero", std::numeric_limits<double>::quiet_NaN(), 1000.0,
                                                      10, 11, true}),
                         [](const testing::TestParamInfo<CooldownCase>& info) { return std::string(info.param.name); });

TEST(PulseTriggerTest, InhibitionOnSameSampleBlocksAndWritesOnlyTriggered) {
  // Activation and inhibition both fall on sample 50, and inhibition wins. Verbose mode is on, so
  // the absence of the other keys comes from the blocked sample and not from the mode.
  const ChunkResults results = run(trigger_config("i", 0.0, 1000.0), {{50, 60.0}}, {{50, 60.0}}, 52, true);
  EXPECT_TRUE(firings(results).empty());
  EXPECT_EQ(value(results, 50, "triggered"), 0.0);
  for (const char* name : {"trigger_index", "activation_active", "inhibition_active",
                           "activation_cooldown_samples_remaining", "inhibition_cooldown_samples_remaining"}) {
    EXPECT_FALSE(value(results, 50, name)) << name;
  }
  // The inhibition cooldown was set to 1000 samples at 50 and has counted down once since.
  EXPECT_EQ(value(results, 51, "inhibition_cooldown_samples_remaining"), 999.0);
}

TEST(PulseTriggerTest, InhibitionOnEarlierSampleDoesNotBlock) {
  // The inhibition at 40 starts a cooldown that still has 990 samples left at 50, yet the trigger
  // fires. Only an inhibition on the same sample blocks; the counter is merely reported.
  const ChunkResults results = run(trigger_config("i", 0.0, 1000.0), {{50, 60.0}}, {{40, 45.0}}, 51, true);
  EXPECT_EQ(firings(results), std::vector<std::uint64_t>{50});
  EXPECT_EQ(value(results, 50, "trigger_index"), 60.0);
  EXPECT_EQ(value(results, 50, "inhibition_cooldown_samples_remaining"), 990.0);  // set at 40, ten samples ago
}

// The values expected on one sample of the shared run. activation_active follows the detection and
// not the firing, so it can be 1.0 while triggered is 0.0.
struct VerboseCase {
  const char* name;
  std::size_t sample;
  double triggered, activation_active, activation_remaining, inhibition_remaining;
};

class VerboseKeysTest : public testing::TestWithParam<VerboseCase> {};

// Fires at 10 with a cooldown of 100 samples; a detection at 30 falls inside it.
TEST_P(VerboseKeysTest, ReportsCountersAfterThisSamplesUpdate) {
  const VerboseCase& row = GetParam();
  // The firing at 10 sets the counter to 100, and it drops by one per sample: 99 at 11 and 100 -
  // 20 = 80 at 30. That the detection at 30 reads 80 and not 100 shows that a blocked detection
  // does not restart the cooldown. No inhibition is scripted, so its counter stays at 0.
  const ChunkResults results = run(trigger_config("i", 100.0, 50.0), {{10, 20.0}, {30, 40.0}}, {}, 40, true);
  const SampleView sample = results[row.sample];
  EXPECT_EQ(sample.get("triggers:t:triggered"), row.triggered);
  EXPECT_EQ(sample.get("triggers:t:activation_active"), row.activation_active);
  // Written with the others; its value is the same on every sample, whatever the inhibition.
  EXPECT_TRUE(sample.get("triggers:t:inhibition_active").has_value());
  EXPECT_EQ(sample.get("triggers:t:activation_cooldown_samples_remaining"), row.activation_remaining);
  EXPECT_EQ(sample.get("triggers:t:inhibition_cooldown_samples_remaining"), row.inhibition_remaining);
}

INSTANTIATE_TEST_SUITE_P(Samples, VerboseKeysTest,
                         testing::Values(VerboseCase{"idle", 0, 0.0, 0.0, 0.0, 0.0},
                                         VerboseCase{"firing", 10, 1.0, 1.0, 100.0, 0.0},
                                         VerboseCase{"counting_down", 11, 0.0, 0.0, 99.0, 0.0},
                                         VerboseCase{"active_in_cooldown", 30, 0.0, 1.0, 80.0, 0.0}),
                         [](const testing::TestParamInfo<VerboseCase>& info) { return std::string(info.param.name); });

TEST(PulseTriggerTest, QuietModeWritesTriggeredAndIndexOnly) {
  const ChunkResults results = run(trigger_config("i", 100.0, 50.0), {{10, 20.0}}, {}, 12, false);
  for (std::size_t k = 0; k < results.size(); ++k) {
    std::size_t trigger_keys = 0;
    // Counts only the trigger's own keys, as other components write into the same results.
    for (const ResultEntry& entry : results[k]) trigger_keys += entry.key.text().starts_with("triggers:") ? 1 : 0;
    // triggered is written on every sample, and trigger_index joins it only on the firing sample
    // 10.
    EXPECT_EQ(trigger_keys, k == 10 ? 2u : 1u) << "sample " << k;
  }
}

TEST(PulseTriggerTest, MissingPredictionGivesIndexZero) {
  // A detection without a prediction still fires; the missing value is written as index 0.
  const ChunkResults results = run(trigger_config("i", 0.0, 0.0), {{0, std::nullopt}}, {}, 1);
  EXPECT_EQ(value(results, 0, "triggered"), 1.0);
  EXPECT_EQ(value(results, 0, "trigger_index"), 0.0);
}

TEST(PulseTriggerTest, EmptyInhibitionIdReadsDetectorWithEmptyId) {
  // The inhibition id is looked up like any other. Without a detector of that id nothing blocks
  // the firing at 5; once such a detector exists, its detection on the same sample does.
  for (const bool empty_id_detector : {false, true}) {
    SignalProcessor processor =
        std::move(SignalProcessor::create(SignalProcessorConfig{false, 1000.0, 0, false})).value();
    processor.add_filter(std::make_unique<SilentFilter>());
    ASSERT_TRUE(processor.add_detector(std::make_unique<ScriptedDetector>("a", Detections{{5, 8.0}})).ok());
    if (empty_id_detector) {
      ASSERT_TRUE(processor.add_detector(std::make_unique<ScriptedDetector>("", Detections{{5, 8.0}})).ok());
    }
    ASSERT_TRUE(
        processor.add_trigger(std::make_unique<PulseTrigger>(trigger_config("", 0.0, 0.0), processor.config())).ok());
    const ChunkResults results = processor.run_chunk(std::vector<double>(6, 0.0)).results;
    // Confirms the setup first: the key exists only when the second detector was added, so the
    // result below can be put down to it.
    EXPECT_EQ(results[5].get("detectors::detected"), empty_id_detector ? std::optional<double>(1.0) : std::nullopt);
    EXPECT_EQ(value(results, 5, "triggered"), empty_id_detector ? 0.0 : 1.0);
  }
}

TEST(PulseTriggerTest, ReportsItsReferences) {
  const PulseTrigger trigger(PulseTriggerConfig{"t1", "act", "inh", 1.0, 2.0}, SignalProcessorConfig{});
  EXPECT_EQ(trigger.id(), "t1");
  EXPECT_EQ(trigger.activation_detector_id(), "act");
  EXPECT_EQ(trigger.inhibition_detector_id(), "inh");
}

}  // namespace
}  // namespace tidewell
