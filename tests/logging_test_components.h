// Minimal pipeline components for driving trigger firings in the log tests without the real
// filter, detector and trigger: the trigger fires on every sample whose raw value is
// positive, and the detector writes a fixed set of chosen keys and values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/components.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell::testing_support {

class StubFilter final : public Filter {
 public:
  explicit StubFilter(std::string id) : id_(std::move(id)), key_(component_key("filters", id_, "filtered_sample")) {}
  std::string_view id() const override { return id_; }
  void process(SampleResults& results) override {
    results.set(key_, results.get(global_keys().raw_sample).value_or(0.0) * 2.0);
  }

 private:
  std::string id_;
  ResultKey key_;
};

class StubDetector final : public Detector {
 public:
  // Writes every (name, value) pair under "detectors:{id}:{name}" on every sample.
  StubDetector(std::string id, std::string filter_id, std::vector<std::pair<std::string, double>> values = {})
      : id_(std::move(id)), filter_id_(std::move(filter_id)) {
    for (auto& [name, value] : values) values_.push_back({component_key("detectors", id_, name), value});
  }
  std::string_view id() const override { return id_; }
  std::string filter_id() const override { return filter_id_; }
  void process(SampleResults& results, std::uint64_t) override {
    for (const ResultEntry& entry : values_) results.set(entry.key, entry.value);
  }

 private:
  std::string id_;
  std::string filter_id_;
  std::vector<ResultEntry> values_;
};

// Fires when the raw sample is positive, with the pulse due `lead` samples ahead; a raw
// sample below zero makes it fire with trigger index 0, which the engine rejects once the
// index has moved past 0.
class StubTrigger final : public Trigger {
 public:
  StubTrigger(std::string id, std::string detector_id, double lead = 10.0)
      : id_(std::move(id)),
        detector_id_(std::move(detector_id)),
        lead_(lead),
        triggered_(component_key("triggers", id_, "triggered")),
        trigger_index_(component_key("triggers", id_, "trigger_index")) {}
  std::string_view id() const override { return id_; }
  std::string activation_detector_id() const override { return detector_id_; }
  std::string inhibition_detector_id() const override { return ""; }
  void evaluate(SampleResults& results) override {
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    const double index = results.get(global_keys().index).value_or(0.0);
    if (raw > 0.0) {
      results.set(triggered_, 1.0);
      results.set(trigger_index_, index + lead_);
    } else if (raw < 0.0) {
      results.set(triggered_, 1.0);
      results.set(trigger_index_, 0.0);
    } else {
      results.set(triggered_, 0.0);
    }
  }

 private:
  std::string id_;
  std::string detector_id_;
  double lead_;
  ResultKey triggered_;
  ResultKey trigger_index_;
};

// A processor with one filter "f1", one detector "d1" writing `detector_values` and one
// trigger named `trigger_id`; nothing when construction fails.
inline Result<SignalProcessor> make_stub_processor(bool enable_debug_logging, std::string trigger_id = "t1",
                                                   std::vector<std::pair<std::string, double>> detector_values = {}) {
  SignalProcessorConfig config;
  config.fs = 1000.0;
  config.channel = 3;
  config.enable_debug_logging = enable_debug_logging;
  Result<SignalProcessor> created = SignalProcessor::create(config);
  if (!created) return created;
  SignalProcessor& processor = created.value();
  processor.add_filter(std::make_unique<StubFilter>("f1"));
  auto detector = std::make_unique<StubDetector>("d1", "f1", std::move(detector_values));
  if (Result<void> added = processor.add_detector(std::move(detector)); !added) return Failure{added.error()};
  if (Result<void> added = processor.add_trigger(std::make_unique<StubTrigger>(std::move(trigger_id), "d1")); !added) {
    return Failure{added.error()};
  }
  return created;
}

}  // namespace tidewell::testing_support
