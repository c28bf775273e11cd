// A chunk is all or nothing: when the results cannot be collected or memory runs out midway,
// the processor is exactly as before the call, so that it goes on like a twin that never saw
// the failed chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics_capture.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

constexpr double kFs = 100.0;

// A slow wave of 0.8 Hz with some faster ripple: the detector accepts its troughs and the
// trigger fires on them, so every kind of state moves within a few hundred samples.
std::vector<double> wave(std::size_t begin, std::size_t count) {
  std::vector<double> samples;
  for (std::size_t k = begin; k < begin + count; ++k) {
    const double t = static_cast<double>(k) / kFs;
    samples.push_back(40.0 * std::sin(2.0 * M_PI * 0.8 * t) + 6.0 * std::sin(2.0 * M_PI * 9.0 * t));
  }
  return samples;
}

SignalProcessor pipeline(bool verbose) {
  const SignalProcessorConfig settings{verbose, kFs, 0, false};
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::move(BandPassFilter::create({"f1", 0.5, 4.0}, settings)).value());
  const WavePeakDetectorConfig detector{"d1", "f1", 0.5, 0.5, true, "downwave", 250.0, 2000.0};
  EXPECT_TRUE(processor.add_detector(std::move(WavePeakDetector::create(detector, settings)).value()).ok());
  const PulseTriggerConfig trigger{"t1", "d1", "", 0.0, 500.0};
  EXPECT_TRUE(processor.add_trigger(std::move(PulseTrigger::create(trigger, settings)).value()).ok());
  return processor;
}

enum class Fault { refuse, throw_bad_alloc, refuse_at_finish };

// Collects nothing and fails at sample `at` (or at the end) in the chosen way.
class FailingCollector final : public ChunkCollector {
 public:
  FailingCollector(Fault fault, std::size_t at) : fault_(fault), at_(at) {}
  bool collect(std::size_t position, const SampleResults&) override {
    if (position != at_ || fault_ == Fault::refuse_at_finish) return true;
    if (fault_ == Fault::throw_bad_alloc) throw std::bad_alloc();
    return false;
  }
  bool finish(std::optional<double>) override { return fault_ != Fault::refuse_at_finish; }

 private:
  Fault fault_;
  std::size_t at_;
};

// Every entry of every sample, in write order, with the values' bits.
std::vector<std::string> entries_of(const ChunkResults& results) {
  std::vector<std::string> entries;
  for (std::size_t k = 0; k < results.size(); ++k) {
    for (const ResultEntry& entry : results[k]) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &entry.value, sizeof bits);
      entries.push_back(std::to_string(k) + " " + std::string(entry.key.text()) + " " + std::to_string(bits));
    }
  }
  return entries;
}

struct RollbackCase {
  const char* name;
  Fault fault;
  std::size_t at;  // sample of the failing chunk at which it fails
  ChunkFailure expected;
};

void PrintTo(const RollbackCase& c, std::ostream* out) { *out << c.name; }

class ChunkRollbackTest : public testing::TestWithParam<RollbackCase> {};

TEST_P(ChunkRollbackTest, FailedChunkLeavesTheProcessorAsBefore) {
  const RollbackCase& c = GetParam();
  SignalProcessor failed = pipeline(true);
  SignalProcessor twin = pipeline(true);
  // Both stop inside an open half-wave, with the trigger's cooldown running.
  const std::vector<double> first = wave(0, 337);
  capture_diagnostics();
  const ChunkOutput failed_first = failed.run_chunk(first);
  const ChunkOutput twin_first = twin.run_chunk(first);
  (void)captured_diagnostics();
  ASSERT_TRUE(failed_first.pulse_time.has_value());

  // The failing chunk holds several detections and firings before the fault.
  FailingCollector collector(c.fault, c.at);
  capture_diagnostics();
  const ChunkRun run = failed.run_chunk(wave(337, 600), &collector);
  EXPECT_EQ(captured_diagnostics(), "");  // no summary for a chunk that did not happen
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(*run.failure, c.expected);
  EXPECT_FALSE(run.pulse_time.has_value());
  EXPECT_EQ(failed.index(), twin.index());

  capture_diagnostics();
  const ChunkOutput failed_next = failed.run_chunk(wave(337, 600));
  const ChunkOutput twin_next = twin.run_chunk(wave(337, 600));
  (void)captured_diagnostics();
  EXPECT_EQ(entries_of(failed_next.results), entries_of(twin_next.results));
  EXPECT_EQ(failed_next.pulse_time.has_value(), twin_next.pulse_time.has_value());
  EXPECT_EQ(failed.index(), twin.index());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChunkRollbackTest,
    testing::Values(RollbackCase{"RefusedAtFirstSample", Fault::refuse, 0, ChunkFailure::not_collected},
                    RollbackCase{"RefusedMidway", Fault::refuse, 450, ChunkFailure::not_collected},
                    RollbackCase{"OutOfMemoryMidway", Fault::throw_bad_alloc, 450, ChunkFailure::out_of_memory},
                    RollbackCase{"OutOfMemoryAtLastSample", Fault::throw_bad_alloc, 599, ChunkFailure::out_of_memory},
                    RollbackCase{"RefusedAtFinish", Fault::refuse_at_finish, 0, ChunkFailure::not_collected}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewell
