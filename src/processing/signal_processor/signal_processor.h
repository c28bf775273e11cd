// The engine object: settings, component registries, the scratch results and the running
// sample index.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "config/signal_processor_config.h"
#include "logging/trigger_logger.h"
#include "processing/components.h"
#include "results/result_key.h"
#include "results/sample_results.h"

namespace tidewell {

struct ChunkOutput {
  ChunkResults results;              // one entry per sample, in sample order
  std::optional<double> pulse_time;  // seconds since the Unix epoch of the last accepted firing
};

// Why a chunk was not processed. The processor is then exactly as before the call.
enum class ChunkFailure {
  out_of_memory,  // the engine or the collector could not allocate
  not_collected,  // the collector refused the results, keeping its own reason
};

struct ChunkRun {
  std::optional<double> pulse_time;     // as in ChunkOutput
  std::optional<ChunkFailure> failure;  // set when the chunk was not processed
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

  // Runs every sample through all filters, then all detectors, then all triggers, handing
  // each sample's results to `collector` (if any), and returns the chunk's pulse time.
  //
  // A chunk is all or nothing: if memory runs out on the way, or the collector fails, the
  // components, the index and the pending log events are put back as they were before the
  // call, nothing is sent to the log and no summary is written. What it takes: every
  // component checkpoints its state before the first sample, which costs a copy of that
  // state per chunk and nothing per sample.
  ChunkRun run_chunk(std::span<const double> samples, ChunkCollector* collector);
  // The same, with the results as columns. When every component offers the column path (see
  // Component), the chunk runs component by component; otherwise sample by sample.
  ChunkRun run_chunk(std::span<const double> samples, ChunkColumns& columns);
  // Collects every sample's results. For C++ callers that want them all (tests, tools);
  // throws std::bad_alloc, with the processor unchanged, when memory runs out.
  ChunkOutput run_chunk(const std::vector<double>& samples);

  const SignalProcessorConfig& config() const { return config_; }
  std::uint64_t index() const { return index_; }
  std::size_t filter_count() const { return filters_.size(); }
  std::size_t detector_count() const { return detectors_.size(); }
  std::size_t trigger_count() const { return triggers_.size(); }
  // The registered ids of each kind, sorted: the registries' own order is unspecified.
  std::vector<std::string_view> filter_ids() const { return sorted_ids(filters_); }
  std::vector<std::string_view> detector_ids() const { return sorted_ids(detectors_); }
  std::vector<std::string_view> trigger_ids() const { return sorted_ids(triggers_); }
  // How many entries the last sample held: a guess at the size of the next ones.
  std::size_t entries_per_sample() const { return entries_per_sample_; }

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
  // Calls `visit` with every component, in pipeline order: filters, detectors, triggers.
  template <typename Visit>
  void for_each_component(Visit visit) {
    for (auto& [id, filter] : filters_) visit(static_cast<Component&>(*filter));
    for (auto& [id, detector] : detectors_) visit(static_cast<Component&>(*detector));
    for (auto& [id, entry] : triggers_) visit(static_cast<Component&>(*entry.trigger));
  }
  void checkpoint_components();
  void roll_back_components() noexcept;
  // What both paths do around a chunk: the clock, the checkpoint and rollback, the log
  // events and the summary. `body` runs the samples, returning false when the collector
  // refuses them; `finisher` (if any) is then finished with the pulse time.
  template <typename Body>
  ChunkRun run_guarded(std::size_t length, ChunkCollector* finisher, Body body);
  // The per-sample loop; may throw std::bad_alloc from a component or the collector.
  bool run_samples(std::span<const double> samples, ChunkCollector* collector, std::optional<double>& pulse_time,
                   std::vector<LogEvent>& pending_events);
  // The column path; may throw std::bad_alloc from a component or the columns.
  bool run_columns(std::span<const double> samples, ChunkColumns& columns, std::optional<double>& pulse_time,
                   std::vector<LogEvent>& pending_events);
  bool all_run_on_columns();
  // A firing of trigger `id` on the current sample; `sample` gives that sample's results
  // for the trigger log, asked only when there is a log.
  template <typename SampleOf>
  void handle_firing(const std::string& id, double trigger_index_value, SampleOf sample,
                     std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events);
  void send_events(std::vector<LogEvent>& events) noexcept;
  void write_summary(std::chrono::steady_clock::duration elapsed, std::optional<double> pulse_time,
                     std::size_t length) noexcept;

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
