// Glitches of the amplifier (NaN, infinite or absurdly large samples) in the middle of a
// slow-oscillation stretch: every component comes back, the filter as one that has seen the
// first sample after the glitch for ever, and as soon on the offset of a DC-coupled amplifier
// as without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>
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
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Slow waves near 0.9 Hz whose amplitude swells and fades every 7 s, on a little noise.
std::vector<double> slow_waves(std::size_t length = kLength) {
  std::mt19937 engine(5);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::vector<double> x(length);
  for (std::size_t k = 0; k < length; ++k) {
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

// Asserts that from `glitch_end` on the wide filter's output matches a fresh filter that was fed
// the value of the first sample after the glitch for half an hour (the 0.05-Hz section forgets
// its rest within a few minutes) and then what follows.
void expect_settled_filter(const std::vector<SampleView>& views, const std::vector<double>& samples,
                           std::size_t glitch_end) {
  BandPassFilter settled(BandPassFilterConfig{"wide", 0.05, 30.0}, kFs);
  const ResultKey raw = global_keys().raw_sample;
  const ResultKey out = filtered_sample_key("wide");
  const auto feed = [&](double x) {
    SampleResults results(4);
    results.set(raw, x);
    settled.process(results);
    return results.get_or(out, kNaN);
  };
  for (std::size_t k = 0; k < static_cast<std::size_t>(1800 * kFs); ++k) feed(samples[glitch_end]);
  for (std::size_t k = glitch_end; k < samples.size(); ++k) {
    ASSERT_NEAR(views[k].get("filters:wide:filtered_sample").value_or(kNaN), feed(samples[k]), 1e-6) << k;
  }
}

std::optional<std::size_t> first_firing(const std::vector<SampleView>& views, const char* trigger, std::size_t from) {
  for (std::size_t k = from; k < views.size(); ++k) {
    if (views[k].get(std::string("triggers:") + trigger + ":triggered").value_or(0.0) > 0.0) return k;
  }
  return std::nullopt;
}

class GlitchRecoveryTest : public testing::TestWithParam<Glitch> {};

TEST_P(GlitchRecoveryTest, EveryComponentComesBackAndTheFilterAsASettledOne) {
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

  expect_settled_filter(views, samples, glitch_end);

  // Every value every component writes is finite again within one phase window and a bit
  // (the window holds zeros where the glitch was), and each trigger fires again within 10 s.
  for (std::size_t k = glitch_end + 300; k < samples.size(); ++k) {
    for (const ResultEntry& entry : views[k])
      ASSERT_TRUE(std::isfinite(entry.value)) << entry.key.text() << " at " << k;
  }
  for (const char* trigger : {"phase", "trough"}) {
    const std::optional<std::size_t> first = first_firing(views, trigger, glitch_end);
    ASSERT_TRUE(first.has_value()) << trigger << " never fired again";
    EXPECT_LE(*first - glitch_end, static_cast<std::size_t>(10 * kFs)) << trigger;
  }
}

const auto kGlitches = testing::Values(Glitch{"SingleNaN", kNaN, 1}, Glitch{"NaNBurstOfOneSecond", kNaN, 100},
                                       Glitch{"SingleInfinity", kInf, 1}, Glitch{"NegativeInfinityBurst", -kInf, 7},
                                       Glitch{"AbsurdlyLargeSample", 1e300, 1});

INSTANTIATE_TEST_SUITE_P(Glitches, GlitchRecoveryTest, kGlitches,
                         [](const testing::TestParamInfo<Glitch>& info) { return std::string(info.param.name); });

// The same stretch on the offset (µV) of a DC-coupled amplifier, the glitch 12 minutes in: a
// fresh filter starts from rest and feeds the offset to the phase detector as a step, whose
// tail holds it off for minutes; after the glitch the filter resumes without a step, so the
// phase trigger fires again within the same 10 s as without the offset.
class GlitchOnAnOffsetTest : public testing::TestWithParam<std::tuple<Glitch, double>> {};

TEST_P(GlitchOnAnOffsetTest, CostsNoMoreThanWithout) {
  const auto [glitch, offset] = GetParam();
  const auto glitch_at = static_cast<std::size_t>(720 * kFs);
  std::vector<double> samples = slow_waves(glitch_at + static_cast<std::size_t>(60 * kFs));
  for (double& x : samples) x += offset;
  const std::size_t glitch_end = glitch_at + glitch.length;
  for (std::size_t k = glitch_at; k < glitch_end; ++k) samples[k] = glitch.value;

  SignalProcessor processor = pipeline();
  std::vector<ChunkOutput> chunks;
  const std::vector<SampleView> views = run(processor, samples, chunks);
  ASSERT_EQ(views.size(), samples.size());

  expect_settled_filter(views, samples, glitch_end);
  const std::optional<std::size_t> before =
      first_firing(views, "phase", glitch_at - static_cast<std::size_t>(60 * kFs));
  ASSERT_TRUE(before.has_value() && *before < glitch_at) << "no firing in the minute before the glitch";
  const std::optional<std::size_t> first = first_firing(views, "phase", glitch_end);
  ASSERT_TRUE(first.has_value()) << "never fired again";
  EXPECT_LE(*first - glitch_end, static_cast<std::size_t>(10 * kFs));
}

INSTANTIATE_TEST_SUITE_P(Glitches, GlitchOnAnOffsetTest,
                         testing::Combine(kGlitches, testing::Values(20000.0, -50000.0)), [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) > 0.0 ? "On20mV" : "OnMinus50mV");
                         });

}  // namespace
}  // namespace tidewell
