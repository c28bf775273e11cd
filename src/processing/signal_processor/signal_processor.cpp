#include "processing/signal_processor/signal_processor.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/diagnostics.h"
#include "common/number_format.h"
#include "processing/sample_count.h"
#include "processing/signal_processor/pulse_time.h"

namespace tidewell {

using console::Colour;

Result<SignalProcessor> SignalProcessor::create(const SignalProcessorConfig& config) {
  std::optional<LogSender> log_sender;
  if (config.enable_debug_logging) {
    Result<LogSender> started = start_trigger_logger();
    if (!started) return Failure{started.error()};
    log_sender.emplace(std::move(started).value());
  }
  return SignalProcessor(config, std::move(log_sender));
}

SignalProcessor::SignalProcessor(const SignalProcessorConfig& config, std::optional<LogSender> log_sender)
    : config_(config), results_(32), log_sender_(std::move(log_sender)) {}

SignalProcessor& SignalProcessor::operator=(SignalProcessor&& other) noexcept {
  if (this != &other) {
    destroy_components();
    config_ = other.config_;
    filters_ = std::move(other.filters_);
    detectors_ = std::move(other.detectors_);
    triggers_ = std::move(other.triggers_);
    firing_keys_ = std::move(other.firing_keys_);
    column_path_ = other.column_path_;
    column_keys_ = std::move(other.column_keys_);
    components_read_place_ = other.components_read_place_;
    results_ = std::move(other.results_);
    index_ = other.index_;
    entries_per_sample_ = other.entries_per_sample_;
    log_sender_ = std::move(other.log_sender_);
  }
  return *this;
}

SignalProcessor::~SignalProcessor() { destroy_components(); }

// Filters, detectors, triggers, the scratch results and, last, the log sender: closing the
// channel only after everything else is gone lets the logger thread end by itself.
void SignalProcessor::destroy_components() {
  filters_.clear();
  detectors_.clear();
  triggers_.clear();
  results_ = SampleResults();
  log_sender_.reset();
}

void SignalProcessor::add_filter(std::unique_ptr<Filter> filter, std::string_view kind) {
  std::string id(filter->id());
  filters_.put(std::move(id), kind, std::move(filter));
  review_column_path();
}

Result<void> SignalProcessor::add_detector(std::unique_ptr<Detector> detector, std::string_view kind) {
  const std::string filter_id = detector->filter_id();
  if (detector->watches_filter() && !filters_.contains(filter_id)) {
    if (config_.verbose) {
      diagnostics::write_line(Colour::yellow, "Warning: Detector '" + std::string(detector->id()) +
                                                  "' references non-existent filter ID: " + filter_id);
    }
    return Failure{"Detector references non-existent filter ID: " + filter_id};
  }
  std::string id(detector->id());
  detectors_.put(std::move(id), kind, std::move(detector));
  review_column_path();
  return {};
}

Result<void> SignalProcessor::add_trigger(std::unique_ptr<Trigger> trigger, std::string_view kind) {
  const std::string id(trigger->id());
  const std::string activation_id = trigger->activation_detector_id();
  const std::string inhibition_id = trigger->inhibition_detector_id();
  if (!detectors_.contains(activation_id)) {
    if (config_.verbose) {
      diagnostics::write_line(Colour::yellow, "Warning: Trigger '" + id +
                                                  "' references non-existent activation detector ID: " + activation_id);
    }
    return Failure{"Trigger references non-existent activation detector ID: " + activation_id};
  }
  if (!inhibition_id.empty() && !detectors_.contains(inhibition_id)) {
    if (config_.verbose) {
      diagnostics::write_line(Colour::yellow, "Warning: Trigger '" + id +
                                                  "' references non-existent inhibition detector ID: " + inhibition_id);
    }
    return Failure{"Trigger references non-existent inhibition detector ID: " + inhibition_id};
  }
  if (inhibition_id.empty() && config_.verbose) {
    diagnostics::write_line(Colour::blue, "Trigger '" + id + "' has no inhibition detector.");
  }
  const FiringKeys keys{component_key("triggers", id, "triggered"), component_key("triggers", id, "trigger_index")};
  firing_keys_.reserve(triggers_.size() + 1);  // so that nothing fails once the trigger is stored
  if (triggers_.put(id, kind, std::move(trigger)) == firing_keys_.size()) firing_keys_.push_back(keys);
  review_column_path();
  return {};
}

// A component without the column path, a key with two writers, or a key read by a component
// that runs before its writer or together with it, in the same kind, keeps the processor on the
// per-sample path. Components built from the configuration's kinds never do: each writes keys
// under its own id, and reads only those of earlier kinds.
void SignalProcessor::review_column_path() {
  column_path_ = false;  // until proven, also when memory runs out on the way
  column_keys_.clear();
  constexpr int kNoWriter = -1;
  const GlobalKeys& globals = global_keys();               // interned before the table is sized
  std::vector<int> writer(ResultKey::count(), kNoWriter);  // the category writing each key
  std::vector<ResultKey> keys = {globals.index, globals.raw_sample, globals.channel, globals.timestamp_ms};
  for (const ResultKey key : keys) writer[key.id()] = -2;  // the engine, before every component
  bool keeps_rule = true;
  for_each_component([&](const Component& component, Category category) {
    if (component.written_keys().empty()) keeps_rule = false;
    for (const ResultKey key : component.written_keys()) {
      if (writer[key.id()] != kNoWriter) keeps_rule = false;
      writer[key.id()] = category;
      keys.push_back(key);
    }
  });
  bool reads_place = false;
  for_each_component([&](const Component& component, Category category) {
    for (const ResultKey key : component.read_keys()) {
      if (writer[key.id()] >= category) keeps_rule = false;
      reads_place = reads_place || key == globals.index || key == globals.channel || key == globals.timestamp_ms;
    }
  });
  components_read_place_ = reads_place;
  if (keeps_rule) column_keys_ = std::move(keys);
  column_path_ = keeps_rule;
}

std::vector<ComponentInfo> SignalProcessor::components() const {
  std::vector<ComponentInfo> found;
  found.reserve(filters_.size() + detectors_.size() + triggers_.size());
  const auto add = [&](std::string_view category, const auto& registry) {
    for (const auto& entry : registry) {
      found.push_back({category, entry.kind, entry.id, entry.component->written_keys()});
    }
  };
  add("filters", filters_);
  add("detectors", detectors_);
  add("triggers", triggers_);
  return found;
}

ChunkRun SignalProcessor::run_chunk(std::span<const double> samples, ChunkCollector* collector) {
  return run_guarded(samples.size(), collector, [&](std::optional<double>& pulse_time, std::vector<LogEvent>& events) {
    return run_samples(samples, collector, pulse_time, events);
  });
}

ChunkRun SignalProcessor::run_chunk(std::span<const double> samples, ChunkColumns& columns) {
  const bool by_columns = column_path_;
  return run_guarded(samples.size(), &columns, [&](std::optional<double>& pulse_time, std::vector<LogEvent>& events) {
    return by_columns ? run_columns(samples, columns, pulse_time, events)
                      : run_samples(samples, &columns, pulse_time, events);
  });
}

template <typename Body>
ChunkRun SignalProcessor::run_guarded(std::size_t length, ChunkCollector* finisher, Body body) {
  // The monotonic clock never reads earlier than it did, so the elapsed time is never negative.
  // The clock is read only for the summary: on a chunk of a few samples reading it would cost
  // as much as a sample.
  static_assert(std::chrono::steady_clock::is_steady);
  const auto start = config_.verbose ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const std::uint64_t index_before = index_;
  const std::size_t entries_before = entries_per_sample_;
  std::optional<double> pulse_time;
  std::vector<LogEvent> pending_events;
  std::optional<ChunkFailure> failure;
  std::chrono::steady_clock::duration finishing{};

  try {
    checkpoint_components();
  } catch (const std::bad_alloc&) {
    return {std::nullopt, ChunkFailure::out_of_memory};
  }
  try {
    if (!body(pulse_time, pending_events)) {
      failure = ChunkFailure::not_collected;
    } else if (finisher != nullptr) {
      // The host's own conversion of the results is not the engine's time; the clock is read
      // around it only when the summary shows that time.
      const auto before = config_.verbose ? std::chrono::steady_clock::now() : start;
      if (!finisher->finish(pulse_time)) failure = ChunkFailure::not_collected;
      if (config_.verbose) finishing = std::chrono::steady_clock::now() - before;
    }
  } catch (const std::bad_alloc&) {
    failure = ChunkFailure::out_of_memory;
  }
  if (failure) {
    roll_back_components();
    index_ = index_before;
    entries_per_sample_ = entries_before;
    return {std::nullopt, failure};
  }

  send_events(pending_events);

  if (config_.verbose) write_summary(std::chrono::steady_clock::now() - start - finishing, pulse_time, length);
  return {pulse_time, std::nullopt};
}

// As for the log events: the chunk has taken effect, and a summary that cannot be formatted
// for lack of memory is left out rather than the chunk's pulse time lost.
void SignalProcessor::write_summary(std::chrono::steady_clock::duration elapsed, std::optional<double> pulse_time,
                                    std::size_t length) noexcept {
  try {
    diagnostics::write_line(
        Colour::blue,
        "Processed chunk in " + format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    const std::string option = pulse_time ? console::paint(Colour::green, "Some(" + format_debug(*pulse_time) + ")")
                                          : console::paint(Colour::red, "None");
    diagnostics::write_line("Trigger timestamp option: " + option);
    diagnostics::write_line(Colour::yellow, "Output length: " + std::to_string(length));
  } catch (const std::bad_alloc&) {
  }
}

ChunkOutput SignalProcessor::run_chunk(const std::vector<double>& samples) {
  ChunkOutput output;
  output.results.reserve(samples.size(), entries_per_sample_);
  const ChunkRun run = run_chunk(samples, &output.results);
  if (run.failure) throw std::bad_alloc();
  output.pulse_time = run.pulse_time;
  return output;
}

void SignalProcessor::checkpoint_components() {
  for_each_component([](Component& component, Category) { component.checkpoint(); });
}

void SignalProcessor::roll_back_components() noexcept {
  for_each_component([](Component& component, Category) noexcept { component.rollback(); });
}

bool SignalProcessor::run_samples(std::span<const double> samples, ChunkCollector* collector,
                                  std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events) {
  // Only this path uses the scratch map. Room for every key is made before the first sample,
  // while running out of memory still leaves nothing to roll back but the checkpoint.
  results_.reserve_slots(ResultKey::count());
  const GlobalKeys& keys = global_keys();
  const double channel = static_cast<double>(config_.channel);
  std::size_t position = 0;
  for (const double sample : samples) {
    results_.clear();
    results_.set(keys.index, static_cast<double>(index_));
    results_.set(keys.raw_sample, sample);
    results_.set(keys.channel, channel);
    results_.set(keys.timestamp_ms, static_cast<double>(index_) / config_.fs * 1000.0);
    for (auto& entry : filters_) entry.component->process(results_);
    for (auto& entry : detectors_) entry.component->process(results_, index_);
    for (std::size_t t = 0; t < triggers_.size(); ++t) {
      triggers_[t].component->evaluate(results_);
      // Most samples fire nothing: only a firing goes on to the wall clock and the checks.
      if (results_.get_or(firing_keys_[t].triggered, 0.0) > 0.0) {
        handle_firing(
            triggers_[t].id, results_.get_or(firing_keys_[t].trigger_index, 0.0), [&] { return results_; }, pulse_time,
            pending_events);
      }
    }
    if (collector != nullptr && !collector->collect(position, results_)) return false;
    ++position;
    ++index_;
  }
  if (!samples.empty()) entries_per_sample_ = results_.size();
  return true;
}

// Every component over the whole chunk in pipeline order, then the triggers' firings sample by
// sample and trigger by trigger, as the per-sample path meets them. A firing's results for the
// trigger log are those its sample held when the trigger had been evaluated: the columns
// declared up to that trigger's.
bool SignalProcessor::run_columns(std::span<const double> samples, ChunkColumns& columns,
                                  std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events) {
  const GlobalKeys& keys = global_keys();
  const std::size_t length = samples.size();
  const std::uint64_t first_index = index_;

  // Every column the chunk can have, created in the order in which the per-sample path writes
  // the keys within a sample (columns kept from an earlier chunk are found in that order).
  for (const ResultKey key : column_keys_) {
    if (columns.column(key) == nullptr) return false;
  }
  Column* const index_column = columns.find(keys.index);
  Column* const raw_column = columns.find(keys.raw_sample);
  Column* const channel_column = columns.find(keys.channel);
  Column* const timestamp_column = columns.find(keys.timestamp_ms);

  raw_column->write(0, samples.data(), length);
  // The index, channel and timestamp only for those who read them: a component, the trigger log
  // or the host (the C face reads none of them).
  if (components_read_place_ || log_sender_ || columns.host_reads()) {
    const double channel = static_cast<double>(config_.channel);
    for (std::size_t position = 0; position < length; ++position) {
      const std::uint64_t index = first_index + position;
      index_column->values[position] = static_cast<double>(index);
      channel_column->values[position] = channel;
      timestamp_column->values[position] = static_cast<double>(index) / config_.fs * 1000.0;
    }
    for (Column* column : {index_column, channel_column, timestamp_column}) column->mark_written(length);
  }
  for_each_component([&](Component& component, Category) { component.process_columns(columns, first_index); });

  // A trigger that does not list the two keys among those it writes cannot fire here.
  const auto fires = [&](std::size_t t, std::size_t position) {
    const Column* triggered = columns.find(firing_keys_[t].triggered);
    return triggered != nullptr && triggered->get_or(position, 0.0) > 0.0;
  };
  // Most chunks fire nothing, which one pass over each trigger's column tells.
  bool any_firing = false;
  for (std::size_t t = 0; t < triggers_.size() && !any_firing; ++t) {
    for (std::size_t position = 0; position < length && !any_firing; ++position) any_firing = fires(t, position);
  }
  if (!any_firing) {
    index_ += length;
    return true;
  }
  for (std::size_t position = 0; position < length; ++position) {
    for (std::size_t t = 0; t < triggers_.size(); ++t) {
      if (fires(t, position)) {
        const Column* index_of_pulse = columns.find(firing_keys_[t].trigger_index);
        const double trigger_index = index_of_pulse != nullptr ? index_of_pulse->get_or(position, 0.0) : 0.0;
        handle_firing(
            triggers_[t].id, trigger_index,
            [&] { return columns.sample(position, columns_through(columns, *triggers_[t].component)); }, pulse_time,
            pending_events);
      }
    }
    ++index_;
  }
  return true;
}

// The columns are created in pipeline order, so those up to a trigger's are those numbered up
// to the last of its own (it writes at least one on the column path).
std::size_t SignalProcessor::columns_through(const ChunkColumns& columns, const Trigger& trigger) {
  std::size_t through = 0;
  for (const ResultKey key : trigger.written_keys()) {
    if (const Column* column = columns.find(key)) through = std::max(through, column->number + 1);
  }
  return through;
}

template <typename SampleOf>
void SignalProcessor::handle_firing(const std::string& id, double trigger_index_value, SampleOf sample,
                                    std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events) {
  const auto wall_clock = std::chrono::system_clock::now();
  const std::uint64_t trigger_index = saturating_to_u64(trigger_index_value);
  if (trigger_index < index_) {
    diagnostics::write_line(Colour::red, "Error: Trigger index (" + std::to_string(trigger_index) + ") for trigger '" +
                                             id + "' is behind the current index (" + std::to_string(index_) + ")!");
    return;
  }

  // Outside these limits there is no meaningful pulse time: answer like a firing behind
  // the index, with an error line and no pulse time, and go on.
  const PulseTime due = tidewell::pulse_time(wall_clock, trigger_index - index_, config_.fs);
  switch (due.status) {
    case PulseTime::Status::ok:
      break;
    case PulseTime::Status::bad_rate:
      diagnostics::write_line(Colour::red, "Error: Cannot schedule the pulse of trigger '" + id +
                                               "': the sampling rate (" + format_plain(config_.fs) +
                                               " Hz) is not a positive finite number!");
      return;
    case PulseTime::Status::clock_before_epoch:
      diagnostics::write_line(
          Colour::red, "Error: Cannot schedule the pulse of trigger '" + id + "': the wall clock reads before 1970!");
      return;
    case PulseTime::Status::too_far_ahead:
      diagnostics::write_line(Colour::red, "Error: Trigger index (" + std::to_string(trigger_index) +
                                               ") for trigger '" + id + "' is too far ahead of the current index (" +
                                               std::to_string(index_) + ") to schedule a pulse!");
      return;
  }

  if (log_sender_) pending_events.push_back(LogEvent{id, sample()});
  pulse_time = due.seconds;
}

// The chunk has taken effect by now, so running out of memory here must not reach the caller
// (it would lose the chunk's pulse time): like every log failure it costs the event and a
// red line, if even that line can be written.
void SignalProcessor::send_events(std::vector<LogEvent>& events) noexcept {
  for (LogEvent& event : events) {
    if (!log_sender_) continue;
    try {
      Result<void> sent = log_sender_->send(std::move(event));
      if (!sent) diagnostics::write_line(Colour::red, "Failed to send log event: " + sent.error());
    } catch (const std::bad_alloc&) {
      try {
        diagnostics::write_line(Colour::red, "Failed to send log event: out of memory");
      } catch (const std::bad_alloc&) {
      }
    }
  }
  events.clear();
}

}  // namespace tidewell
