// One filter, one detector and one trigger on 30 s of real N3 sleep EEG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

// Runs a 30 s recording through a chain of band-pass filter f1, downwave detector d1 and pulse
// trigger t1, then checks each detection and firing against the filtered signal. The samples go in
// as chunks, but the checks run over one flat list of sample views, so indices count from the
// start of the recording and a wave may span a chunk border. The components find each other by id,
// and the same ids form the result keys read here.
constexpr double kFs = 100.0;
constexpr double kTroughUv = -20.0;  // about one standard deviation of the recording

// Returns an empty vector if the file cannot be opened, because the first getline already fails;
// the size check in the test then stops the run. Blank lines are skipped, since std::stod throws
// on text without a number.
std::vector<double> read_recording(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);  // the "uV" header
  std::vector<double> samples;
  while (std::getline(file, line)) {
    if (!line.empty()) samples.push_back(std::stod(line));
  }
  return samples;
}

SignalProcessor slow_wave_pipeline() {
  const SignalProcessorConfig settings{false, kFs, 3, false};
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"f1", 0.5, 4.0}, kFs));
  // The last two values limit the half-wave to 250 to 1000 ms, which the test checks as 25 to 100
  // samples at 100 Hz.
  WavePeakDetectorConfig detector{"d1", "f1", 1.0, 0.5, true, "downwave", 250.0, 1000.0};
  Result<std::unique_ptr<WavePeakDetector>> created = WavePeakDetector::create(detector, settings);
  // ASSERT_TRUE cannot be used here: it returns without a value, and this function returns a
  // processor.
  EXPECT_TRUE(created.ok());
  EXPECT_TRUE(processor.add_detector(std::move(created).value()).ok());
  EXPECT_TRUE(
      processor.add_trigger(std::make_unique<PulseTrigger>(PulseTriggerConfig{"t1", "d1", "", 0.0, 1000.0}, settings))
          .ok());
  return processor;
}

TEST(PipelineEegTest, DetectsLargeNegativeHalfWavesAndFiresAhead) {
  const std::filesystem::path path = std::filesystem::path(TIDEWELL_SHARED_DATA_DIR) / "yasa_N3_30s_100Hz_frontal.csv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no recording at " << path;
  const std::vector<double> samples = read_recording(path);
  ASSERT_EQ(samples.size(), 3000u);

  SignalProcessor processor = slow_wave_pipeline();
  // Uneven chunks, as a host would deliver them.
  std::vector<SampleView> views;
  std::vector<ChunkOutput> chunks;
  bool any_pulse_time = false;
  // 3000 samples make eleven chunks of 256 and a last one of 184.
  for (std::size_t begin = 0; begin < samples.size(); begin += 256) {
    const std::size_t end = std::min(samples.size(), begin + 256);
    chunks.push_back(processor.run_chunk(std::vector<double>(samples.begin() + begin, samples.begin() + end)));
    any_pulse_time = any_pulse_time || chunks.back().pulse_time.has_value();
  }
  std::vector<double> filtered;
  for (const ChunkOutput& chunk : chunks) {
    for (std::size_t k = 0; k < chunk.results.size(); ++k) {
      views.push_back(chunk.results[k]);
      // A missing filtered value becomes 0.0, which fails both the below-zero and the above-zero
      // check further down.
      filtered.push_back(views.back().get("filters:f1:filtered_sample").value_or(0.0));
    }
  }
  ASSERT_EQ(views.size(), samples.size());

  std::size_t detections = 0;
  std::size_t firings = 0;
  std::uint64_t last_firing = 0;
  for (std::size_t index = 0; index < views.size(); ++index) {
    const SampleView& sample = views[index];
    if (sample.get("detectors:d1:detected").value_or(0.0) > 0.0) {
      ++detections;
      const std::optional<double> wave_start = sample.get("detectors:d1:wave_start_index");
      ASSERT_TRUE(wave_start.has_value()) << "detection at " << index;
      const auto start = static_cast<std::size_t>(*wave_start);
      EXPECT_EQ(sample.get("detectors:d1:wave_end_index"), static_cast<double>(index));
      // This must stop the test on failure: the unsigned difference index - start would wrap, and
      // the ranges passed to the algorithms below would be empty or reversed.
      ASSERT_LT(start, index);
      // 250 to 1000 ms at 100 Hz, every sample of it below zero, closed by a rise above zero.
      EXPECT_GE(index - start, 25u);
      EXPECT_LE(index - start, 100u);
      EXPECT_TRUE(std::all_of(filtered.begin() + start, filtered.begin() + index, [](double v) { return v < 0.0; }));
      EXPECT_GT(filtered[index], 0.0);
      EXPECT_LT(*std::min_element(filtered.begin() + start, filtered.begin() + index), kTroughUv)
          << "wave " << start << ".." << index;
      EXPECT_GE(sample.get("detectors:d1:sinusoidness").value_or(-1.0), 0.5);
    }
    if (sample.get("triggers:t1:triggered").value_or(0.0) > 0.0) {
      EXPECT_EQ(sample.get("detectors:d1:detected"), 1.0) << "fired without a detection at " << index;
      // The predicted index must lie after the current sample; the fallback of -1.0 makes a
      // missing key fail.
      EXPECT_GT(sample.get("triggers:t1:trigger_index").value_or(-1.0), static_cast<double>(index));
      // The first firing has no predecessor, and the initial 0 in last_firing is no real firing.
      if (firings > 0) {
        EXPECT_GE(index - last_firing, 100u);  // the 1000 ms pulse cooldown
      }
      last_firing = index;
      ++firings;
    }
  }
  EXPECT_GE(detections, 5u);
  EXPECT_GE(firings, 5u);
  EXPECT_LE(firings, detections);
  EXPECT_TRUE(any_pulse_time);
  RecordProperty("detections", static_cast<int>(detections));
  RecordProperty("firings", static_cast<int>(firings));
}

}  // namespace
}  // namespace tidewell
