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

// One registered component as hosts see it.
struct ComponentInfo {
  std::string_view category;        // "filters", "detectors" or "triggers"
  std::string_view kind;            // the configuration's list of its kind; empty if registered without one
  std::string_view id;              // as registered
  std::span<const ResultKey> keys;  // every key it may write, in the order it writes them
};

// The components of one kind in registration order, found by id. Registering under an id
// already present puts the new component in the old one's place (destroying the old one at
// once) and keeps the stored id.
template <typename Interface>
class Registry {
 public:
  struct Entry {
    std::string id;
    std::string_view kind;
    std::unique_ptr<Interface> component;
  };

  bool contains(const std::string& id) const { return positions_.contains(id); }
  // The entry's position. Throws std::bad_alloc with the registry unchanged.
  std::size_t put(std::string id, std::string_view kind, std::unique_ptr<Interface> component) {
    if (const auto found = positions_.find(id); found != positions_.end()) {
      Entry& entry = entries_[found->second];
      entry.kind = kind;
      entry.component = std::move(component);
      return found->second;
    }
    entries_.reserve(entries_.size() + 1);
    const std::size_t position = entries_.size();
    positions_.emplace(id, position);
    entries_.push_back(Entry{std::move(id), kind, std::move(component)});
    return position;
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const Entry& operator[](std::size_t position) const { return entries_[position]; }
  void clear() {
    entries_.clear();
    positions_.clear();
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

class SignalProcessor {
 public:
  // With enable_debug_logging this starts the trigger logger thread first; that is the
  // only way construction can fail.
  static Result<SignalProcessor> create(const SignalProcessorConfig& config);

  SignalProcessor(SignalProcessor&&) noexcept = default;
  SignalProcessor& operator=(SignalProcessor&&) noexcept;
  ~SignalProcessor();

  // Registers under the component's id, after the components registered before it or in the
  // place of one already stored under that id (which is destroyed). `kind` names the
  // configuration's list of the component's kind, for hosts; it must live as long as the
  // processor.
  void add_filter(std::unique_ptr<Filter> filter, std::string_view kind = {});
  // Fail, leaving the processor unchanged, when a referenced component is not registered.
  Result<void> add_detector(std::unique_ptr<Detector> detector, std::string_view kind = {});
  Result<void> add_trigger(std::unique_ptr<Trigger> trigger, std::string_view kind = {});

  void reset_index() { index_ = 0; }

  // Runs every sample through all filters, then all detectors, then all triggers, each kind in
  // registration order, handing each sample's results to `collector` (if any), and returns the
  // chunk's pulse time: that of the last firing, the trigger registered last winning among
  // those firing on the same sample.
  //
  // A chunk is all or nothing: if memory runs out on the way, or the collector fails, the
  // components, the index and the pending log events are put back as they were before the
  // call, nothing is sent to the log and no summary is written. What it takes: every
  // component checkpoints its state before the first sample, which costs a copy of that
  // state per chunk and nothing per sample.
  ChunkRun run_chunk(std::span<const double> samples, ChunkCollector* collector);
  // The same, with the results as columns. When every component offers the column path and
  // the components keep its rule (see Component), the chunk runs component by component;
  // otherwise sample by sample.
  ChunkRun run_chunk(std::span<const double> samples, ChunkColumns& columns);
  // Collects every sample's results. For C++ callers that want them all (tests, tools);
  // throws std::bad_alloc, with the processor unchanged, when memory runs out.
  ChunkOutput run_chunk(const std::vector<double>& samples);

  const SignalProcessorConfig& config() const { return config_; }
  std::uint64_t index() const { return index_; }
  std::size_t filter_count() const { return filters_.size(); }
  std::size_t detector_count() const { return detectors_.size(); }
  std::size_t trigger_count() const { return triggers_.size(); }
  // The registered ids of each kind, sorted (the pipeline order is components()).
  std::vector<std::string_view> filter_ids() const { return sorted_ids(filters_); }
  std::vector<std::string_view> detector_ids() const { return sorted_ids(detectors_); }
  std::vector<std::string_view> trigger_ids() const { return sorted_ids(triggers_); }
  // Every component in the order they run: filters, detectors, triggers, each kind in
  // registration order.
  std::vector<ComponentInfo> components() const;
  // Whether chunks taken as columns run component by component.
  bool runs_on_columns() const { return column_path_; }
  // How many entries the last sample on the per-sample path held: a guess at the size of the
  // next ones there (the column path has no entries to count).
  std::size_t entries_per_sample() const { return entries_per_sample_; }

 private:
  // The two keys the engine reads after evaluating a trigger, interned once at registration
  // so that handling a firing needs no text work; by the trigger's position in its registry.
  struct FiringKeys {
    ResultKey triggered;
    ResultKey trigger_index;
  };

  SignalProcessor(const SignalProcessorConfig& config, std::optional<LogSender> log_sender);
  template <typename Registry>
  static std::vector<std::string_view> sorted_ids(const Registry& registry) {
    std::vector<std::string_view> ids;
    ids.reserve(registry.size());
    for (const auto& entry : registry) ids.emplace_back(entry.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void destroy_components();
  // The kinds of component in the order they run.
  enum Category : int { filters, detectors, triggers };
  // Calls `visit(component, category)` with every component, in pipeline order.
  template <typename Visit>
  void for_each_component(Visit visit) const {
    for (const auto& entry : filters_) visit(static_cast<Component&>(*entry.component), filters);
    for (const auto& entry : detectors_) visit(static_cast<Component&>(*entry.component), detectors);
    for (const auto& entry : triggers_) visit(static_cast<Component&>(*entry.component), triggers);
  }
  // Decides, after every registration, whether the column path may be taken.
  void review_column_path();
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
  // How many columns, in order of creation, hold the keys written up to `trigger` within a
  // sample.
  static std::size_t columns_through(const ChunkColumns& columns, const Trigger& trigger);
  // A firing of trigger `id` on the current sample; `sample` gives that sample's results
  // for the trigger log, asked only when there is a log.
  template <typename SampleOf>
  void handle_firing(const std::string& id, double trigger_index_value, SampleOf sample,
                     std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events);
  void send_events(std::vector<LogEvent>& events) noexcept;
  void write_summary(std::chrono::steady_clock::duration elapsed, std::optional<double> pulse_time,
                     std::size_t length) noexcept;

  SignalProcessorConfig config_;
  Registry<Filter> filters_;
  Registry<Detector> detectors_;
  Registry<Trigger> triggers_;
  std::vector<FiringKeys> firing_keys_;  // one per trigger, in registry order
  bool column_path_ = false;
  // On the column path, the key of every column a chunk has, in the order a sample writes them:
  // the four global keys, then each component's in pipeline order.
  std::vector<ResultKey> column_keys_;
  bool components_read_place_ = false;  // whether a component reads the index, channel or timestamp
  SampleResults results_;
  std::uint64_t index_ = 0;
  std::size_t entries_per_sample_ = 4;  // see entries_per_sample()
  std::optional<LogSender> log_sender_;
};

}  // namespace tidewell
