// Glitches of the amplifier (NaN, infinite or absurdly large samples) in the middle of a
// slow-oscillation stretch: every component comes back, the filter exactly as a fresh one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

constexpr double kFs = 100.0;
constexpr std::size_t kGlitchAt = 6000;  // 60 s in
constexpr std::size_t kLength = 12000;
constexpr std::size_t kChunk = 2;  // 20 ms

// Slow waves near 0.9 Hz whose amplitude swells and fades every 7 s, on a little noise.
std::vector<double> slow_waves() {
  std::mt19937 engine(5);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::vector<double> x(kLength);
  for (std::size_t k = 0; k < kLength; ++k) {
    const double t = static_cast<double>(k) / kFs;
    const double amplitude = 60.0 + 40.0 * std::sin(2.0 * std::numbers::pi * t / 7.0);
    x[k] = amplitude * std::cos(2.0 * std::numbers::pi * 0.9 * t) + noise(engine);
  }
  return x;
}

SignalProcessor pipeline() {
  const SignalProcessorConfig settings{false, kFs, 0, false};
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"wide", 0.05, 30.0}, kFs));
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"so", 0.25, 3.0}, kFs));
  PhaseDetectorConfig phase;
  phase.id = "phase";
  phase.filter_id = "wide";
  EXPECT_TRUE(processor.add_detector(std::move(PhaseDetector::create(phase, settings)).value()).ok());
  const WavePeakDetectorConfig trough{"trough", "so", 1.0, 0.5, true, "downwave", 250.0, 1000.0};
  EXPECT_TRUE(processor.add_detector(std::move(WavePeakDetector::create(trough, settings)).value()).ok());
  for (const char* detector : {"phase", "trough"}) {
    const PulseTriggerConfig trigger{detector, detector, "", 0.0, 1500.0};
    EXPECT_TRUE(processor.add_trigger(std::make_unique<PulseTrigger>(trigger, settings)).ok());
  }
  return processor;
}

std::vector<SampleView> run(SignalProcessor& processor, const std::vector<double>& samples,
                            std::vector<ChunkOutput>& keep) {
  std::vector<SampleView> views;
  for (std::size_t begin = 0; begin < samples.size(); begin += kChunk) {
    const std::size_t end = std::min(samples.size(), begin + kChunk);
    keep.push_back(processor.run_chunk(std::vector<double>(samples.begin() + begin, samples.begin() + end)));
    for (std::size_t k = 0; k < keep.back().results.size(); ++k) views.push_back(keep.back().results[k]);
  }
  return views;
}

struct Glitch {
  const char* name;
  double value;
  std::size_t length;
};

void PrintTo(const Glitch& glitch, std::ostream* os) { *os << glitch.name; }

class GlitchRecoveryTest : public testing::TestWithParam<Glitch> {};

TEST_P(GlitchRecoveryTest, EveryComponentComesBackAndTheFilterAsAFreshOne) {
  const Glitch glitch = GetParam();
  std::vector<double> samples = slow_waves();
  const std::size_t glitch_end = kGlitchAt + glitch.length;
  for (std::size_t k = kGlitchAt; k < glitch_end; ++k) samples[k] = glitch.value;

  SignalProcessor processor = pipeline();
  std::vector<ChunkOutput> chunks;
  const std::vector<SampleView> views = run(processor, samples, chunks);
  ASSERT_EQ(views.size(), samples.size());

  // The glitch's own samples report what the filter makes of them, as they always did.
  for (std::size_t k = kGlitchAt; k < glitch_end; ++k) {
    EXPECT_FALSE(usable_signal_value(views[k].get("filters:wide:filtered_sample").value_or(0.0))) << k;
  }

  // The filter restarts from rest: from the first sample after the glitch on, it matches a
  // fresh filter fed only what follows.
  BandPassFilter fresh(BandPassFilterConfig{"wide", 0.05, 30.0}, kFs);
  const ResultKey raw = global_keys().raw_sample;
  const ResultKey out = filtered_sample_key("wide");
  for (std::size_t k = glitch_end; k < samples.size(); ++k) {
    SampleResults results(4);
    results.set(raw, samples[k]);
    fresh.process(results);
    ASSERT_EQ(views[k].get("filters:wide:filtered_sample"), results.get_or(out, -1.0)) << k;
  }

  // Every value every component writes is finite again within one phase window and a bit
  // (the window holds zeros where the glitch was), and each trigger fires again within 10 s.
  for (std::size_t k = glitch_end + 300; k < samples.size(); ++k) {
    for (const ResultEntry& entry : views[k])
      ASSERT_TRUE(std::isfinite(entry.value)) << entry.key.text() << " at " << k;
  }
  for (const char* trigger : {"phase", "trough"}) {
    std::optional<std::size_t> first;
    for (std::size_t k = glitch_end; k < samples.size() && !first; ++k) {
      if (views[k].get(std::string("triggers:") + trigger + ":triggered").value_or(0.0) > 0.0) first = k;
    }
    ASSERT_TRUE(first.has_value()) << trigger << " never fired again";
    EXPECT_LE(*first - glitch_end, static_cast<std::size_t>(10 * kFs)) << trigger;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Glitches, GlitchRecoveryTest,
                         testing::Values(Glitch{"SingleNaN", kNaN, 1}, Glitch{"NaNBurstOfOneSecond", kNaN, 100},
                                         Glitch{"SingleInfinity", kInf, 1}, Glitch{"NegativeInfinityBurst", -kInf, 7},
                                         Glitch{"AbsurdlyLargeSample", 1e300, 1}),
                         [](const testing::TestParamInfo<Glitch>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewell
