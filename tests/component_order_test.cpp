// Components run in registration order, kind after kind, so that which trigger's pulse time
// wins and the order of a sample's keys are the same on every run; and the processor takes the
// column path only while its components keep the rule that makes it equal to the per-sample path.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics_capture.h"
#include "fake_components.h"
#include "from_config/component_kinds.h"
#include "processing/components.h"
#include "processing/signal_processor/signal_processor.h"
#include "results/chunk_columns.h"

namespace tidewell {
namespace {

using namespace testing_support;

// Registers components on a signal processor in chosen orders and checks what order they come back
// in, what order their keys take in a sample, and which trigger sets the pulse time. The rest
// wires small arithmetic components into a fixed filter, detector and trigger chain with one extra
// component that may break the column-path rule. Each such case builds the same pipeline twice,
// runs one through columns and the other sample by sample, and compares the results. Two are
// needed because a run advances the processor's sample index. Filters must be registered before
// the detectors that name them, and detectors before triggers.
SignalProcessorConfig settings() {
  SignalProcessorConfig config;
  config.fs = 100.0;
  return config;
}

SignalProcessor make_processor() { return std::move(SignalProcessor::create(settings())).value(); }

// Holds its own copies of the texts, so a row can be compared and printed without the processor.
// The defaulted comparison needs all three fields to match, and GoogleTest finds PrintTo by
// argument lookup and uses it in failure messages.
struct Seen {
  std::string category, kind, id;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend void PrintTo(const Seen& seen, std::ostream* out) {
    *out << seen.category << " " << seen.kind << " " << seen.id;
  }
};

// Keeps the order in which components() yields them and sorts nothing, so comparing the result
// with a list also checks the order.
std::vector<Seen> seen(const SignalProcessor& processor) {
  std::vector<Seen> found;
  for (const ComponentInfo& component : processor.components()) {
    found.push_back({std::string(component.category), std::string(component.kind), std::string(component.id)});
  }
  return found;
}

TEST(ComponentOrder, EveryKindRunsInRegistrationOrderAndAReplacementKeepsItsPlace) {
  const SignalProcessorConfig config = settings();
  SignalProcessor processor = make_processor();
  // "z" goes in before "a" so that registration order and sorted order differ; with the ids the
  // other way round the test could not tell them apart.
  ASSERT_TRUE(add_component<BandPassFilterKind>(processor, {"z", 0.5, 4.0}, config).ok());
  ASSERT_TRUE(add_component<BandPassFilterKind>(processor, {"a", 0.5, 4.0}, config).ok());
  PhaseDetectorConfig phase;  // the recommended settings
  phase.id = "p";
  phase.filter_id = "a";
  ASSERT_TRUE(add_component<PhaseDetectorKind>(processor, phase, config).ok());
  ASSERT_TRUE(add_component<WavePeakDetectorKind>(
                  processor, {"w", "z", 0.5, 0.5, true, "downwave", std::nullopt, std::nullopt}, config)
                  .ok());
  ASSERT_TRUE(add_component<PulseTriggerKind>(processor, {"t", "w", "p", 0.0, 0.0}, config).ok());
  // Same id with other band limits. The expected list still has five rows with "z" first; removing
  // and appending it would give "a", "z", and adding it without replacing would give six rows.
  ASSERT_TRUE(add_component<BandPassFilterKind>(processor, {"z", 1.0, 2.0}, config).ok());  // replaces "z"

  const std::vector<Seen> expected = {{"filters", "bandpass_filters", "z"},
                                      {"filters", "bandpass_filters", "a"},
                                      {"detectors", "phase_detectors", "p"},
                                      {"detectors", "wave_peak_detectors", "w"},
                                      {"triggers", "pulse_triggers", "t"}};
  EXPECT_EQ(seen(processor), expected);
  // Every kind of the configuration offers the column path and keeps its rule.
  EXPECT_TRUE(processor.runs_on_columns());
  // The ids stay sorted.
  EXPECT_EQ(processor.filter_ids(), (std::vector<std::string_view>{"a", "z"}));
}

TEST(ComponentOrder, KeysOfASampleFollowRegistrationOrder) {
  SignalProcessor processor = make_processor();
  // The order z, a, m is neither ascending nor descending, so no sort by id could produce the
  // expected keys by chance.
  processor.add_filter(std::make_unique<CountingFilter>("z", 1.0));
  processor.add_filter(std::make_unique<CountingFilter>("a", 1.0));
  processor.add_filter(std::make_unique<CountingFilter>("m", 1.0));
  const ChunkOutput output = processor.run_chunk(std::vector<double>{1.0});
  std::vector<std::string_view> keys;
  // Walks the entries in the order the sample holds them; looking keys up by name would hide a
  // wrong order.
  for (const ResultEntry& entry : output.results[0]) keys.push_back(entry.key.text());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"global:index", "global:raw_sample", "global:channel",
                                                 "global:timestamp_ms", "filters:z:filtered_sample",
                                                 "filters:a:filtered_sample", "filters:m:filtered_sample"}));
}

// Two triggers fire on the same sample, one with its pulse due now, the other two seconds
// ahead: the one registered last supplies the pulse time, whatever the ids.
TEST(ComponentOrder, TheTriggerRegisteredLastSuppliesThePulseTime) {
  // Both arrangements are needed: with only one, a rule such as "the earliest pulse wins" or "the
  // latest pulse wins" would pass as well.
  for (const bool later_is_due_now : {true, false}) {
    SignalProcessorConfig config = settings();
    // At 1000 Hz a sample lasts 1 ms, so trigger index 2002 seen from sample 2 is 2000 samples, or
    // 2 s, ahead.
    config.fs = 1000.0;
    SignalProcessor processor = std::move(SignalProcessor::create(config)).value();
    processor.add_filter(std::make_unique<CountingFilter>("f1", 1.0));
    ASSERT_TRUE(processor.add_detector(std::make_unique<EchoDetector>("d1", "f1")).ok());
    const double now = 2.0;
    const double ahead = 2002.0;
    // Trigger "b" is registered first and "a" last, against the order of their ids. If triggers
    // ran sorted by id, "b" would have the last word and both delay checks would fail.
    ASSERT_TRUE(
        processor
            .add_trigger(std::make_unique<ScriptedTrigger>("b", "d1", "", fire_at(2, later_is_due_now ? ahead : now)))
            .ok());
    ASSERT_TRUE(
        processor
            .add_trigger(std::make_unique<ScriptedTrigger>("a", "d1", "", fire_at(2, later_is_due_now ? now : ahead)))
            .ok());
    // Read before the run, so the measured delay also contains the time the run takes up to the
    // firing. A pulse due now gives a little over 0 s and the other a little over 2 s; the limits
    // 1.0 and 1.5 leave room for a slow machine.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Five samples cover indices 0 to 4, so the firing at index 2 falls inside the chunk.
    const ChunkOutput output = processor.run_chunk(std::vector<double>(5, 0.0));
    ASSERT_TRUE(output.pulse_time.has_value());
    const double delay = *output.pulse_time - before;
    if (later_is_due_now) {
      EXPECT_LT(delay, 1.0);
    } else {
      EXPECT_GT(delay, 1.5);
    }
  }
}

// ---- The column-path rule ----

// A component wired by hand: on every sample it writes each of its keys as 1 plus the sum of
// the keys it reads that the sample holds, on both paths.
struct Wiring {
  // Keys added into the sum; one that the sample lacks counts as 0.
  std::vector<ResultKey> reads;
  // Keys that all receive the same sum. The list is also what the component declares as its
  // written keys.
  std::vector<ResultKey> writes;

  // The sum is complete before anything is written, so a component that reads its own key sees the
  // value from before its own write. For a raw sample of 1.0 the basic chain gives 2 for the
  // filter, 3 for the detector and 4 for the trigger.
  void step(SampleResults& results) const {
    double sum = 1.0;
    for (const ResultKey key : reads) sum += results.get_or(key, 0.0);
    for (const ResultKey key : writes) results.set(key, sum);
  }
  // Does the same arithmetic as step(), but for the whole chunk before the next component runs.
  // That change of order is why it matters which keys a component may read and write.
  void columns(ChunkColumns& columns) const {
    for (std::size_t position = 0; position < columns.length(); ++position) {
      double sum = 1.0;
      for (const ResultKey key : reads) {
        // There are two ways for a value to be missing: no column exists for the key, or the
        // column exists but this position was not written. Both count as 0, as in step().
        const Column* column = columns.find(key);
        sum += column != nullptr ? column->get_or(position, 0.0) : 0.0;
      }
      // The column is used without a null check, so each written key must already have one when
      // the component runs.
      for (const ResultKey key : writes) columns.find(key)->write(position, sum);
    }
  }
};

// What every kind of wired component shares.
template <typename Kind>
class WiredBase : public Kind {
 public:
  // Takes over the id and the wiring; both then stay unchanged for the life of the component.
  WiredBase(std::string id, Wiring wiring) : id_(std::move(id)), wiring_(std::move(wiring)) {}
  std::string_view id() const override { return id_; }
  // This span and the one from written_keys() point into wiring_, so they are valid only while the
  // component lives.
  std::span<const ResultKey> read_keys() const override { return wiring_.reads; }
  std::span<const ResultKey> written_keys() const override { return wiring_.writes; }
  // The number passed along is ignored because the wiring depends on nothing but the columns.
  // Wiring that needs the index reads it as a key instead.
  void process_columns(ChunkColumns& columns, std::uint64_t) override { wiring_.columns(columns); }

 protected:
  void step(SampleResults& results) const { wiring_.step(results); }

 private:
  std::string id_;
  Wiring wiring_;
};

// What each kind adds: its per-sample call and the components it watches.
template <typename Kind>
class Wired;

template <>
class Wired<Filter> final : public WiredBase<Filter> {
 public:
  using WiredBase::WiredBase;
  void process(SampleResults& results) override { step(results); }
};

template <>
class Wired<Detector> final : public WiredBase<Detector> {
 public:
  using WiredBase::WiredBase;
  // Fixed, so a wired detector can be added only to a processor that already has a filter "f",
  // even if its wiring never reads that filter's key.
  std::string filter_id() const override { return "f"; }
  void process(SampleResults& results, std::uint64_t) override { step(results); }
};

template <>
class Wired<Trigger> final : public WiredBase<Trigger> {
 public:
  using WiredBase::WiredBase;
  // Fixed like the detector's filter id: detector "d" has to be registered before any wired
  // trigger.
  std::string activation_detector_id() const override { return "d"; }
  std::string inhibition_detector_id() const override { return ""; }
  void evaluate(SampleResults& results) override { step(results); }
};

ResultKey key(const char* text) { return ResultKey::intern(text); }

// A filter "f", a detector "d" and a trigger "t" wired as each case says, and one extra
// component that may break the rule.
struct RuleCase {
  // Becomes the suffix of the test's name, so GoogleTest accepts only letters, digits and
  // underscores and wants it unique in its table.
  const char* name;
  const char* extra_kind;  // "filter", "detector" or "trigger"
  // Wiring of the extra component, which is registered with id "e"; by convention its own keys
  // carry that id too.
  Wiring extra;
  // The expected answer of runs_on_columns(). wired_pipeline() does not read it.
  bool keeps_rule;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// Builds the chain in dependency order and adds the extra component last. The late registration
// places it last only within its kind: an extra filter still runs before detector "d".
SignalProcessor wired_pipeline(const RuleCase& c) {
  SignalProcessor processor = make_processor();
  processor.add_filter(std::make_unique<Wired<Filter>>("f", Wiring{{key("global:raw_sample")}, {key("filters:f:x")}}));
  EXPECT_TRUE(
      processor
          .add_detector(std::make_unique<Wired<Detector>>("d", Wiring{{key("filters:f:x")}, {key("detectors:d:x")}}))
          .ok());
  EXPECT_TRUE(
      processor
          .add_trigger(std::make_unique<Wired<Trigger>>("t", Wiring{{key("detectors:d:x")}, {key("triggers:t:x")}}))
          .ok());
  // Made a std::string so that the comparisons below compare text and not pointers.
  const std::string kind = c.extra_kind;
  // Stays at its default when the extra component is a filter, since that branch assigns nothing;
  // the check below relies on the default counting as success.
  Result<void> added;
  if (kind == "filter") processor.add_filter(std::make_unique<Wired<Filter>>("e", c.extra));
  if (kind == "detector") added = processor.add_detector(std::make_unique<Wired<Detector>>("e", c.extra));
  if (kind == "trigger") added = processor.add_trigger(std::make_unique<Wired<Trigger>>("e", c.extra));
  EXPECT_TRUE(added.ok()) << added.error();
  return processor;
}

class NullStorage final : public ColumnStorage {
 public:
  explicit NullStorage(std::size_t length) : length_(length) {}
  // Each call hands out a new zero-filled array. When arrays_ grows, the inner vectors are moved
  // and keep their heap blocks, so pointers given out earlier stay valid.
  double* values() override {
    arrays_.emplace_back(length_);
    return arrays_.back().data();
  }
  bool finish(const ChunkColumns&, std::optional<double>) override { return true; }

 private:
  std::size_t length_;
  std::vector<std::vector<double>> arrays_;
};

class ColumnRuleTest : public testing::TestWithParam<RuleCase> {};

// A host that takes only the pulse time, as the C face does.
class UnreadStorage final : public ColumnStorage {
 public:
  explicit UnreadStorage(std::size_t length) : length_(length) {}
  double* values() override { return arrays_.emplace_back(length_).data(); }
  bool finish(const ChunkColumns&, std::optional<double>) override { return true; }
  // The one override that NullStorage lacks; it tells the engine that index, channel and timestamp
  // may be left out.
  bool host_reads() const override { return false; }

 private:
  std::size_t length_;
  std::vector<std::vector<double>> arrays_;
};

struct UnreadCase {
  const char* name;
  const char* extra_kind;
  Wiring extra;
  bool reads_place;  // whether the extra component reads the index, channel or timestamp
};

void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }

class UnreadColumnsTest : public testing::TestWithParam<UnreadCase> {};

// For a host that reads no column, the engine leaves out the index, channel and timestamp unless
// a component reads them; every other key holds what the per-sample path writes, bit for bit.
TEST_P(UnreadColumnsTest, HoldWhatComponentsRead) {
  const UnreadCase& c = GetParam();
  // The last value only fills the field for the expected answer; the real check is the assertion
  // on runs_on_columns() below.
  SignalProcessor by_columns = wired_pipeline({c.name, c.extra_kind, c.extra, true});
  SignalProcessor by_samples = wired_pipeline({c.name, c.extra_kind, c.extra, true});
  // Without this the comparison could pass on a processor that never took the column path.
  ASSERT_TRUE(by_columns.runs_on_columns());
  const std::vector<double> chunk = {1.0, 2.0, 3.0, 4.0, 5.0};
  UnreadStorage storage(chunk.size());
  ChunkColumns columns(storage, chunk.size());
  ASSERT_FALSE(by_columns.run_chunk(chunk, columns).failure.has_value());
  const ChunkOutput expected = by_samples.run_chunk(chunk);
  for (std::size_t position = 0; position < chunk.size(); ++position) {
    for (const ResultEntry& entry : expected.results[position]) {
      const bool place = entry.key.text() == "global:index" || entry.key.text() == "global:channel" ||
                         entry.key.text() == "global:timestamp_ms";
      // The column has to exist even for a key that was left out; only its written flag tells the
      // difference.
      const Column* column = columns.find(entry.key);
      ASSERT_NE(column, nullptr) << entry.key.text();
      // The three place keys go together: in the case that reads only the index, channel and
      // timestamp must be written as well.
      if (place && !c.reads_place) {
        EXPECT_FALSE(column->written(position)) << entry.key.text() << " at " << position;
      } else {
        ASSERT_TRUE(column->written(position)) << entry.key.text() << " at " << position;
        // Comparing bit patterns tells 0.0 from -0.0 and would let identical NaNs match, which
        // comparing doubles would not.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(column->values[position]), std::bit_cast<std::uint64_t>(entry.value))
            << entry.key.text() << " at " << position;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UnreadColumnsTest,
    testing::Values(
        UnreadCase{"NoneReadsThePlace", "trigger", {{key("detectors:d:x")}, {key("triggers:e:x")}}, false},
        UnreadCase{"ATriggerReadsTheIndex", "trigger", {{key("global:index")}, {key("triggers:e:x")}}, true},
        UnreadCase{"AFilterReadsTheChannel", "filter", {{key("global:channel")}, {key("filters:e:x")}}, true},
        UnreadCase{
            "ADetectorReadsTheTimestamp", "detector", {{key("global:timestamp_ms")}, {key("detectors:e:x")}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ColumnRuleTest, ColumnPathOnlyWhileTheRuleHolds) {
  const RuleCase& c = GetParam();
  SignalProcessor by_columns = wired_pipeline(c);
  SignalProcessor by_samples = wired_pipeline(c);
  // Compares the processor's own decision with the table before any sample runs.
  EXPECT_EQ(by_columns.runs_on_columns(), c.keeps_rule);

  // Either way the columns hold what the per-sample path writes.
  const std::vector<double> chunk = {1.0, 2.0, 3.0};
  NullStorage storage(chunk.size());
  ChunkColumns columns(storage, chunk.size());
  // Filling columns has to succeed for the cases that break the rule too, where runs_on_columns()
  // is false.
  ASSERT_FALSE(by_columns.run_chunk(chunk, columns).failure.has_value());
  const ChunkOutput expected = by_samples.run_chunk(chunk);
  for (std::size_t position = 0; position < chunk.size(); ++position) {
    // Pairs in vectors make the comparison cover the order and the number of keys as well as their
    // values.
    std::vector<std::pair<std::string_view, double>> want, got;
    for (const ResultEntry& entry : expected.results[position]) want.emplace_back(entry.key.text(), entry.value);
    for (const ResultEntry& entry : columns.sample(position)) got.emplace_back(entry.key.text(), entry.value);
    EXPECT_EQ(got, want) << "sample " << position;
  }
}

// The rule looks at kinds, not at the actual order: "DetectorReadsADetector" is refused although
// "d" runs before "e". Reading a key that nobody writes is allowed and counts as 0, so that extra
// detector writes 1. In "ReadsEarlierKinds" the first sample gives 1 + index 0 + filter value 2 =
// 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnRuleTest,
    testing::Values(
        RuleCase{
            "ReadsEarlierKinds", "trigger", {{key("global:index"), key("filters:f:x")}, {key("triggers:e:x")}}, true},
        RuleCase{"ReadsAnUnwrittenKey", "detector", {{key("detectors:nobody:x")}, {key("detectors:e:x")}}, true},
        RuleCase{"DetectorReadsADetector", "detector", {{key("detectors:d:x")}, {key("detectors:e:x")}}, false},
        RuleCase{"TriggerReadsATrigger", "trigger", {{key("triggers:t:x")}, {key("triggers:e:x")}}, false},
        RuleCase{"FilterReadsALaterKind", "filter", {{key("detectors:d:x")}, {key("filters:e:x")}}, false},
        RuleCase{"ReadsItsOwnKey", "filter", {{key("filters:e:x")}, {key("filters:e:x")}}, false},
        RuleCase{"WritesAKeyOfAnother", "trigger", {{}, {key("detectors:d:x")}}, false},
        RuleCase{"WritesAGlobalKey", "filter", {{}, {key("global:raw_sample")}}, false},
        RuleCase{"WritesNothingItNames", "detector", {{key("filters:f:x")}, {}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnRule, ReplacingTheComponentThatBrokeItRestoresTheColumnPath) {
  // The wiring of the case "DetectorReadsADetector": "e" reads the key of "d", a component of its
  // own kind.
  SignalProcessor processor = wired_pipeline({"", "detector", {{key("detectors:d:x")}, {key("detectors:e:x")}}, false});
  ASSERT_FALSE(processor.runs_on_columns());
  ASSERT_TRUE(
      processor
          .add_detector(std::make_unique<Wired<Detector>>("e", Wiring{{key("filters:f:x")}, {key("detectors:e:x")}}))
          .ok());
  // The decision follows the present set of components: replacing "e" by one that reads a filter
  // key is enough, with no new processor.
  EXPECT_TRUE(processor.runs_on_columns());
  // A component without the column path keeps the processor off it.
  processor.add_filter(std::make_unique<StubFilter>("s"));
  EXPECT_FALSE(processor.runs_on_columns());
}

}  // namespace
}  // namespace tidewell
