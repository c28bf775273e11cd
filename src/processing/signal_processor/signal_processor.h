// The engine object: settings, component registries, the scratch results and the running
// sample index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "logging/trigger_logger.h"
#include "processing/components.h"
#include "processing/signal_processor/result_key.h"
#include "processing/signal_processor/sample_results.h"
#include "config/signal_processor_config.h"

namespace tidewell {

struct ChunkOutput {
  ChunkResults results;             // one entry per sample, in sample order
  std::optional<double> pulse_time;  // seconds since the Unix epoch of the last accepted firing
};

class SignalProcessor {
 public:
  // With enable_debug_logging this starts the trigger logger thread first; that is the
  // only way construction can fail.
  static Result<SignalProcessor> create(const SignalProcessorConfig& config);

  SignalProcessor(SignalProcessor&&) noexcept = default;
  SignalProcessor& operator=(SignalProcessor&&) noexcept;
  ~SignalProcessor();

  // Registers under the component's id, replacing (and destroying) one already stored there.
  void add_filter(std::unique_ptr<Filter> filter);
  // Fail, leaving the processor unchanged, when a referenced component is not registered.
  Result<void> add_detector(std::unique_ptr<Detector> detector);
  Result<void> add_trigger(std::unique_ptr<Trigger> trigger);

  void reset_index() { index_ = 0; }

  // Runs every sample through all filters, then all detectors, then all triggers.
  ChunkOutput run_chunk(std::vector<double> samples);

  const SignalProcessorConfig& config() const { return config_; }
  std::uint64_t index() const { return index_; }
  std::size_t filter_count() const { return filters_.size(); }
  std::size_t detector_count() const { return detectors_.size(); }
  std::size_t trigger_count() const { return triggers_.size(); }
  // The registered ids of each kind, sorted: the registries' own order is unspecified.
  std::vector<std::string_view> filter_ids() const { return sorted_ids(filters_); }
  std::vector<std::string_view> detector_ids() const { return sorted_ids(detectors_); }
  std::vector<std::string_view> trigger_ids() const { return sorted_ids(triggers_); }

 private:
  // A trigger with the two keys the engine reads after evaluating it, interned once at
  // registration so that handling a firing needs no text work.
  struct RegisteredTrigger {
    std::unique_ptr<Trigger> trigger;
    ResultKey triggered_key;
    ResultKey trigger_index_key;
  };

  SignalProcessor(const SignalProcessorConfig& config, std::optional<LogSender> log_sender);
  template <typename Registry>
  static std::vector<std::string_view> sorted_ids(const Registry& registry) {
    std::vector<std::string_view> ids;
    ids.reserve(registry.size());
    for (const auto& entry : registry) ids.emplace_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void destroy_components();
  void handle_firing(const std::string& id, const RegisteredTrigger& entry, std::optional<double>& pulse_time,
                     std::vector<LogEvent>& pending_events);
  void send_events(std::vector<LogEvent>& events);

  SignalProcessorConfig config_;
  std::unordered_map<std::string, std::unique_ptr<Filter>> filters_;
  std::unordered_map<std::string, std::unique_ptr<Detector>> detectors_;
  std::unordered_map<std::string, RegisteredTrigger> triggers_;
  SampleResults results_;
  std::uint64_t index_ = 0;
  std::size_t entries_per_sample_ = 4;  // size of the last sample, to pre-size chunk output
  std::optional<LogSender> log_sender_;
};

}  // namespace tidewell
