// The fake components of the C++ tests and benchmarks: each writes chosen keys so that the
// engine can be driven exactly, without the real filter, detector and trigger. And a home in
// memory for the columns of a chunk.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/components.h"
#include "processing/signal_processor/signal_processor.h"
#include "results/chunk_columns.h"

namespace tidewell::testing_support {

// ---- For the log tests: the trigger fires on every sample whose raw value is positive, and
// the detector writes a fixed set of chosen keys and values. ----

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
  StubDetector(std::string id, std::string filter_id, const std::vector<std::pair<std::string, double>>& values = {})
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

// ---- For the engine tests ----

// Writes "filters:{id}:filtered_sample" = raw sample * gain + the number of samples it has seen
// before, so that its state is visible across chunks and index resets.
class CountingFilter : public Filter {
 public:
  CountingFilter(std::string id, double gain, bool* destroyed = nullptr)
      : id_(std::move(id)),
        gain_(gain),
        destroyed_(destroyed),
        output_key_(component_key("filters", id_, "filtered_sample")) {}
  ~CountingFilter() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  std::string_view id() const override { return id_; }
  void process(SampleResults& results) override {
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    results.set(output_key_, raw * gain_ + static_cast<double>(seen_++));
  }

 private:
  std::string id_;
  double gain_;
  bool* destroyed_;
  ResultKey output_key_;
  std::uint64_t seen_ = 0;
};

// Copies its filter's output into "detectors:{id}:statistics:z_score" and the index it is
// handed into "detectors:{id}:seen_index".
class EchoDetector : public Detector {
 public:
  EchoDetector(std::string id, std::string filter_id)
      : id_(std::move(id)),
        filter_id_(std::move(filter_id)),
        input_key_(component_key("filters", filter_id_, "filtered_sample")),
        output_key_(component_key("detectors", id_, "statistics:z_score")),
        index_key_(component_key("detectors", id_, "seen_index")) {}
  std::string_view id() const override { return id_; }
  std::string filter_id() const override { return filter_id_; }
  void process(SampleResults& results, std::uint64_t index) override {
    results.set(output_key_, results.get(input_key_).value_or(-1.0));
    results.set(index_key_, static_cast<double>(index));
  }

 private:
  std::string id_;
  std::string filter_id_;
  ResultKey input_key_;
  ResultKey output_key_;
  ResultKey index_key_;
};

// What a scripted trigger writes on one sample: "triggered" always, "trigger_index" when given.
struct Firing {
  double triggered = 0.0;
  std::optional<double> trigger_index;
};
using Script = std::function<Firing(std::uint64_t index)>;

class ScriptedTrigger : public Trigger {
 public:
  ScriptedTrigger(std::string id, std::string activation, std::string inhibition, Script script)
      : id_(std::move(id)),
        activation_(std::move(activation)),
        inhibition_(std::move(inhibition)),
        script_(std::move(script)),
        triggered_key_(component_key("triggers", id_, "triggered")),
        trigger_index_key_(component_key("triggers", id_, "trigger_index")) {}
  std::string_view id() const override { return id_; }
  std::string activation_detector_id() const override { return activation_; }
  std::string inhibition_detector_id() const override { return inhibition_; }
  void evaluate(SampleResults& results) override {
    const auto index = static_cast<std::uint64_t>(results.get(global_keys().index).value_or(0.0));
    const Firing firing = script_ ? script_(index) : Firing{};
    results.set(triggered_key_, firing.triggered);
    if (firing.trigger_index) results.set(trigger_index_key_, *firing.trigger_index);
  }

 private:
  std::string id_;
  std::string activation_;
  std::string inhibition_;
  Script script_;
  ResultKey triggered_key_;
  ResultKey trigger_index_key_;
};

// Fires once, at sample `at`, with the given trigger index (nothing: no trigger index key).
inline Script fire_at(std::uint64_t at, std::optional<double> trigger_index) {
  return [=](std::uint64_t index) { return index == at ? Firing{1.0, trigger_index} : Firing{}; };
}

// ---- For the trigger tests ----

class SilentFilter final : public Filter {
 public:
  std::string_view id() const override { return "f"; }
  void process(SampleResults&) override {}
};

// Reports a detection at chosen sample indices, with a chosen prediction or none.
class ScriptedDetector final : public Detector {
 public:
  ScriptedDetector(std::string id, std::map<std::uint64_t, std::optional<double>> detections)
      : id_(std::move(id)),
        detections_(std::move(detections)),
        detected_(component_key("detectors", id_, "detected")),
        predicted_(component_key("detectors", id_, "predicted_next_maxima_index")) {}
  std::string_view id() const override { return id_; }
  std::string filter_id() const override { return "f"; }
  void process(SampleResults& results, std::uint64_t index) override {
    const auto found = detections_.find(index);
    if (found == detections_.end()) return;
    results.set(detected_, 1.0);
    if (found->second) results.set(predicted_, *found->second);
  }

 private:
  std::string id_;
  std::map<std::uint64_t, std::optional<double>> detections_;
  ResultKey detected_;
  ResultKey predicted_;
};

using Detections = std::map<std::uint64_t, std::optional<double>>;

// ---- For the detector tests ----

// Stands in for a band-pass filter: writes a chosen sequence as its output, one value per
// sample, and nothing once the sequence is used up.
class ScriptedFilter final : public Filter {
 public:
  explicit ScriptedFilter(std::vector<double> values)
      : values_(std::move(values)), key_(component_key("filters", "f", "filtered_sample")) {}
  std::string_view id() const override { return "f"; }
  void process(SampleResults& results) override {
    if (next_ < values_.size()) results.set(key_, values_[next_++]);
  }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
  ResultKey key_;
};

// ---- For the engine benchmark: a pipeline writing about as many keys per sample as a real one ----

// A one-pole low-pass: reads the raw sample, writes one key.
class SmoothingFilter : public Filter {
 public:
  explicit SmoothingFilter(std::string id)
      : id_(std::move(id)), key_(component_key("filters", id_, "filtered_sample")) {}
  std::string_view id() const override { return id_; }
  void process(SampleResults& results) override {
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    state_ = 0.9 * state_ + 0.1 * raw;
    results.set(key_, state_);
  }

 private:
  std::string id_;
  ResultKey key_;
  double state_ = 0.0;
};

// Reads its filter and the raw sample; writes a z-score every sample and three wave keys.
class StatsDetector : public Detector {
 public:
  StatsDetector(std::string id, std::string filter_id)
      : id_(std::move(id)),
        filter_id_(std::move(filter_id)),
        input_(component_key("filters", filter_id_, "filtered_sample")),
        z_score_(component_key("detectors", id_, "statistics:z_score")),
        detected_(component_key("detectors", id_, "detected")),
        peak_(component_key("detectors", id_, "peak_z_score_amplitude")),
        sinusoidness_(component_key("detectors", id_, "sinusoidness")) {}
  std::string_view id() const override { return id_; }
  std::string filter_id() const override { return filter_id_; }
  void process(SampleResults& results, std::uint64_t) override {
    const double value = results.get(input_).value_or(0.0);
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    ++count_;
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (value - mean_);
    const double deviation = std::sqrt(m2_ / static_cast<double>(count_));
    const double z = deviation > 0.0 ? (value - mean_) / deviation : 0.0;
    results.set(z_score_, z);
    results.set(detected_, 0.0);
    results.set(peak_, std::fabs(z));
    results.set(sinusoidness_, raw * 0.0);
  }

 private:
  std::string id_;
  std::string filter_id_;
  ResultKey input_, z_score_, detected_, peak_, sinusoidness_;
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

// Reads both detectors' flags; writes "triggered" and one more key; never fires, so the
// figures measure the loop rather than the wall clock.
class QuietTrigger : public Trigger {
 public:
  QuietTrigger()
      : activation_(component_key("detectors", "d1", "detected")),
        inhibition_(component_key("detectors", "d2", "detected")),
        triggered_(component_key("triggers", "t1", "triggered")),
        active_(component_key("triggers", "t1", "activation_active")) {}
  std::string_view id() const override { return "t1"; }
  std::string activation_detector_id() const override { return "d1"; }
  std::string inhibition_detector_id() const override { return "d2"; }
  void evaluate(SampleResults& results) override {
    const bool inhibited = results.get(inhibition_).value_or(0.0) > 0.0;
    const bool active = results.get(activation_).value_or(0.0) > 0.0;
    results.set(triggered_, active && !inhibited ? 1.0 : 0.0);
    results.set(active_, active ? 1.0 : 0.0);
  }

 private:
  ResultKey activation_, inhibition_, triggered_, active_;
};

// A processor with one filter "f1", one detector "d1" writing `detector_values` and one
// trigger named `trigger_id`; nothing when construction fails.
inline Result<SignalProcessor> make_stub_processor(
    bool enable_debug_logging, std::string trigger_id = "t1",
    const std::vector<std::pair<std::string, double>>& detector_values = {}) {
  SignalProcessorConfig config;
  config.fs = 1000.0;
  config.channel = 3;
  config.enable_debug_logging = enable_debug_logging;
  Result<SignalProcessor> created = SignalProcessor::create(config);
  if (!created) return created;
  SignalProcessor& processor = created.value();
  processor.add_filter(std::make_unique<StubFilter>("f1"));
  auto detector = std::make_unique<StubDetector>("d1", "f1", detector_values);
  if (Result<void> added = processor.add_detector(std::move(detector)); !added) return Failure{added.error()};
  if (Result<void> added = processor.add_trigger(std::make_unique<StubTrigger>(std::move(trigger_id), "d1")); !added) {
    return Failure{added.error()};
  }
  return created;
}

// The values of columns of a fixed capacity, kept until the storage goes.
class VectorColumnStorage final : public ColumnStorage {
 public:
  explicit VectorColumnStorage(std::size_t capacity) : capacity_(capacity) {}
  double* values() override { return arrays_.emplace_back(capacity_).data(); }
  bool finish(const ChunkColumns&, std::optional<double>) override { return true; }

 private:
  std::size_t capacity_;
  std::deque<std::vector<double>> arrays_;
};

}  // namespace tidewell::testing_support
