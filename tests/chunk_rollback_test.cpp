// A chunk is all or nothing: when the results cannot be collected or memory runs out midway,
// the processor is exactly as before the call, so that it goes on like a twin that never saw
// the failed chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics_capture.h"
#include "fake_components.h"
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

// The column path fails before any component runs (a column refused or out of memory) or
// after all of them ran (refused at finish); either way the chunk did not happen.
enum class ColumnFault { refuse, throw_bad_alloc, refuse_at_finish };

class FailingColumns final : public ColumnStorage {
 public:
  FailingColumns(ColumnFault fault, std::size_t at, std::size_t length) : fault_(fault), at_(at), length_(length) {}
  double* values() override {
    if (fault_ != ColumnFault::refuse_at_finish && arrays_.size() == at_) {
      if (fault_ == ColumnFault::throw_bad_alloc) throw std::bad_alloc();
      return nullptr;
    }
    arrays_.emplace_back(length_);
    return arrays_.back().data();
  }
  bool finish(const ChunkColumns&, std::optional<double>) override { return fault_ != ColumnFault::refuse_at_finish; }

 private:
  ColumnFault fault_;
  std::size_t at_;
  std::size_t length_;
  std::vector<std::vector<double>> arrays_;
};

struct ColumnRollbackCase {
  const char* name;
  ColumnFault fault;
  std::size_t at;  // the column at which it fails
  ChunkFailure expected;
};

void PrintTo(const ColumnRollbackCase& c, std::ostream* out) { *out << c.name; }

class ColumnRollbackTest : public testing::TestWithParam<ColumnRollbackCase> {};

TEST_P(ColumnRollbackTest, FailedChunkLeavesTheProcessorAsBefore) {
  const ColumnRollbackCase& c = GetParam();
  SignalProcessor failed = pipeline(true);
  SignalProcessor twin = pipeline(true);
  const std::vector<double> first = wave(0, 337);
  capture_diagnostics();
  (void)failed.run_chunk(first);
  (void)twin.run_chunk(first);
  (void)captured_diagnostics();

  const std::vector<double> chunk = wave(337, 600);
  FailingColumns storage(c.fault, c.at, chunk.size());
  ChunkColumns columns(storage, chunk.size());
  capture_diagnostics();
  const ChunkRun run = failed.run_chunk(chunk, columns);
  EXPECT_EQ(captured_diagnostics(), "");
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(*run.failure, c.expected);
  EXPECT_EQ(failed.index(), twin.index());

  capture_diagnostics();
  const ChunkOutput failed_next = failed.run_chunk(chunk);
  const ChunkOutput twin_next = twin.run_chunk(chunk);
  (void)captured_diagnostics();
  EXPECT_EQ(entries_of(failed_next.results), entries_of(twin_next.results));
  EXPECT_TRUE(twin_next.pulse_time.has_value());
  EXPECT_EQ(failed_next.pulse_time.has_value(), twin_next.pulse_time.has_value());
}

// The verbose pipeline declares 4 global, 1 filter, 7 detector and 6 trigger columns.
INSTANTIATE_TEST_SUITE_P(
    Faults, ColumnRollbackTest,
    testing::Values(ColumnRollbackCase{"FirstColumnRefused", ColumnFault::refuse, 0, ChunkFailure::not_collected},
                    ColumnRollbackCase{"LastColumnRefused", ColumnFault::refuse, 17, ChunkFailure::not_collected},
                    ColumnRollbackCase{"OutOfMemoryAtADetectorColumn", ColumnFault::throw_bad_alloc, 7,
                                       ChunkFailure::out_of_memory},
                    ColumnRollbackCase{"RefusedAtFinish", ColumnFault::refuse_at_finish, 0,
                                       ChunkFailure::not_collected}),
    [](const auto& info) { return std::string(info.param.name); });

// Columns give every sample the entries of the sample-by-sample path, ordered as those entries
// first appear: on the column path, and sample by sample when a component has no column path
// (here a stub filter beside the band-pass).
class ColumnPathTest : public testing::TestWithParam<bool> {};

TEST_P(ColumnPathTest, MatchesTheSampleBySamplePath) {
  SignalProcessor by_samples = pipeline(true);
  SignalProcessor by_columns = pipeline(true);
  if (GetParam()) {
    by_samples.add_filter(std::make_unique<testing_support::StubFilter>("f9"));
    by_columns.add_filter(std::make_unique<testing_support::StubFilter>("f9"));
  }
  for (const auto& [begin, count] : {std::pair<std::size_t, std::size_t>{0, 337}, {337, 600}, {937, 0}, {937, 1}}) {
    const std::vector<double> chunk = wave(begin, count);
    FailingColumns storage(ColumnFault::refuse, std::size_t(-1), chunk.size());  // never fails
    ChunkColumns columns(storage, chunk.size());
    capture_diagnostics();
    const ChunkOutput expected = by_samples.run_chunk(chunk);
    const ChunkRun run = by_columns.run_chunk(chunk, columns);
    (void)captured_diagnostics();
    ASSERT_FALSE(run.failure.has_value());
    EXPECT_EQ(run.pulse_time.has_value(), expected.pulse_time.has_value());

    std::vector<std::string> first_seen;
    for (std::size_t k = 0; k < expected.results.size(); ++k) {
      for (const ResultEntry& entry : expected.results[k]) {
        const std::string key(entry.key.text());
        if (std::find(first_seen.begin(), first_seen.end(), key) == first_seen.end()) first_seen.push_back(key);
      }
    }
    std::vector<std::string> order;
    for (const Column* column : columns.in_write_order()) order.emplace_back(column->key.text());
    EXPECT_EQ(order, first_seen);

    if (!GetParam()) {  // the column path keeps every sample's entries in write order
      ChunkResults rebuilt;
      for (std::size_t k = 0; k < chunk.size(); ++k) rebuilt.append(columns.sample(k));
      EXPECT_EQ(entries_of(rebuilt), entries_of(expected.results));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ColumnPathTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SampleBySample" : "ByColumns"; });

// Room for columns kept from chunk to chunk, as a C host's handle keeps them; it refuses the
// results of a chunk when told to.
class KeptStorage final : public ColumnStorage {
 public:
  explicit KeptStorage(std::size_t capacity) : capacity_(capacity) {}
  double* values() override {
    arrays_.emplace_back(capacity_);
    return arrays_.back().data();
  }
  bool finish(const ChunkColumns&, std::optional<double>) override { return !refuse; }
  bool refuse = false;

 private:
  std::size_t capacity_;
  std::deque<std::vector<double>> arrays_;
};

struct KeptColumnsCase {
  const char* name;
  std::vector<std::size_t> lengths;  // cycled over the recording
};

void PrintTo(const KeptColumnsCase& c, std::ostream* out) { *out << c.name; }

class KeptColumnsTest : public testing::TestWithParam<KeptColumnsCase> {};

// One set of columns, restarted for every chunk, gives every sample the per-sample path's
// entries, bit for bit: no flag of an earlier, longer chunk survives into a shorter one. Every
// seventh chunk is first refused at its end, which must leave the processor as before, and is
// then run again.
TEST_P(KeptColumnsTest, MatchTheSampleBySamplePath) {
  const KeptColumnsCase& c = GetParam();
  SignalProcessor by_samples = pipeline(true);
  SignalProcessor by_columns = pipeline(true);
  ASSERT_TRUE(by_columns.runs_on_columns());
  KeptStorage storage(128);
  ChunkColumns columns(storage, 0, 128);
  std::size_t begin = 0;
  std::size_t firings = 0;
  for (std::size_t k = 0; begin < 1500; ++k) {
    const std::vector<double> chunk = wave(begin, c.lengths[k % c.lengths.size()]);
    capture_diagnostics();
    const ChunkOutput expected = by_samples.run_chunk(chunk);
    if (k % 7 == 3) {
      columns.restart(chunk.size());
      storage.refuse = true;
      const ChunkRun refused = by_columns.run_chunk(chunk, columns);
      storage.refuse = false;
      ASSERT_TRUE(refused.failure.has_value());
      EXPECT_EQ(by_columns.index(), begin);
    }
    columns.restart(chunk.size());
    const ChunkRun run = by_columns.run_chunk(chunk, columns);
    (void)captured_diagnostics();
    ASSERT_FALSE(run.failure.has_value());
    EXPECT_EQ(run.pulse_time.has_value(), expected.pulse_time.has_value()) << "chunk at " << begin;
    firings += expected.pulse_time.has_value() ? 1 : 0;

    ChunkResults rebuilt;
    for (std::size_t position = 0; position < chunk.size(); ++position) rebuilt.append(columns.sample(position));
    ASSERT_EQ(entries_of(rebuilt), entries_of(expected.results)) << "chunk at " << begin;
    begin += chunk.size();
  }
  EXPECT_EQ(by_columns.index(), by_samples.index());
  EXPECT_GE(firings, 8u);  // the slow wave's troughs, one in each 1.25 s
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeptColumnsTest,
                         testing::Values(KeptColumnsCase{"OneSample", {1}}, KeptColumnsCase{"FiveSamples", {5}},
                                         KeptColumnsCase{"Mixed", {5, 1, 20, 128, 3, 100, 64, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewell
