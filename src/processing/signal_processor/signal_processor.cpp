#include "processing/signal_processor/signal_processor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/number_format.h"
#include "processing/sample_count.h"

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

void SignalProcessor::add_filter(std::unique_ptr<Filter> filter) {
  std::string id(filter->id());
  filters_.insert_or_assign(std::move(id), std::move(filter));
}

Result<void> SignalProcessor::add_detector(std::unique_ptr<Detector> detector) {
  const std::string filter_id = detector->filter_id();
  if (!filters_.contains(filter_id)) {
    if (config_.verbose) {
      console::write_line(Colour::yellow, "Warning: Detector '" + std::string(detector->id()) +
                                              "' references non-existent filter ID: " + filter_id);
    }
    return Failure{"Detector references non-existent filter ID: " + filter_id};
  }
  std::string id(detector->id());
  detectors_.insert_or_assign(std::move(id), std::move(detector));
  return {};
}

Result<void> SignalProcessor::add_trigger(std::unique_ptr<Trigger> trigger) {
  const std::string id(trigger->id());
  const std::string activation_id = trigger->activation_detector_id();
  const std::string inhibition_id = trigger->inhibition_detector_id();
  if (!detectors_.contains(activation_id)) {
    if (config_.verbose) {
      console::write_line(Colour::yellow,
                          "Warning: Trigger '" + id + "' references non-existent activation detector ID: " + activation_id);
    }
    return Failure{"Trigger references non-existent activation detector ID: " + activation_id};
  }
  if (!inhibition_id.empty() && !detectors_.contains(inhibition_id)) {
    if (config_.verbose) {
      console::write_line(Colour::yellow,
                          "Warning: Trigger '" + id + "' references non-existent inhibition detector ID: " + inhibition_id);
    }
    return Failure{"Trigger references non-existent inhibition detector ID: " + inhibition_id};
  }
  if (inhibition_id.empty() && config_.verbose) {
    console::write_line(Colour::blue, "Trigger '" + id + "' has no inhibition detector.");
  }
  RegisteredTrigger entry{std::move(trigger), component_key("triggers", id, "triggered"),
                          component_key("triggers", id, "trigger_index")};
  if (auto found = triggers_.find(id); found != triggers_.end()) {
    // The stored registry key stays; only the component is replaced.
    found->second = std::move(entry);
  } else {
    triggers_.emplace(id, std::move(entry));
  }
  return {};
}

ChunkOutput SignalProcessor::run_chunk(std::vector<double> samples) {
  const GlobalKeys& keys = global_keys();
  ChunkOutput output;
  output.results.reserve(samples.size(), entries_per_sample_);
  const auto start = std::chrono::steady_clock::now();
  std::vector<LogEvent> pending_events;

  for (const double sample : samples) {
    results_.clear();
    results_.set(keys.index, static_cast<double>(index_));
    results_.set(keys.raw_sample, sample);
    results_.set(keys.channel, static_cast<double>(config_.channel));
    results_.set(keys.timestamp_ms, static_cast<double>(index_) / config_.fs * 1000.0);
    for (auto& [id, filter] : filters_) filter->process(config_, results_);
    for (auto& [id, detector] : detectors_) detector->process(config_, results_, index_);
    for (auto& [id, entry] : triggers_) {
      entry.trigger->evaluate(config_, results_);
      handle_firing(id, entry, output.pulse_time, pending_events);
    }
    output.results.append(results_);
    ++index_;
  }
  if (!samples.empty()) entries_per_sample_ = results_.size();
  const std::size_t length = samples.size();
  std::vector<double>().swap(samples);

  send_events(pending_events);

  if (config_.verbose) {
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - start);
    console::write_line(Colour::blue,
                        "Processed chunk in " + format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    const std::string option = output.pulse_time ? console::paint(Colour::green, "Some(" + format_debug(*output.pulse_time) + ")")
                                                 : console::paint(Colour::red, "None");
    console::write_line("Trigger timestamp option: " + option);
    console::write_line(Colour::yellow, "Output length: " + std::to_string(length));
  }
  return output;
}

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Pulse times are computed for trigger indices fewer than this many samples ahead; a firing
// farther ahead is refused like one behind the index.
constexpr std::uint64_t kMaxSamplesAhead = std::uint64_t{1} << 63;

// A point in time as whole seconds and nanoseconds (0 to 1e9 - 1) since the Unix epoch.
// Holding the seconds apart keeps delays of any representable length at nanosecond precision.
struct SecondsAndNanos {
  std::int64_t seconds;
  std::int64_t nanos;
};

// The delay as whole seconds plus nanoseconds rounded to nearest, or nothing when its seconds
// do not fit. `delay` must be finite and not negative.
std::optional<SecondsAndNanos> split_delay(double delay) {
  if (!(delay < 9223372036854775808.0)) return std::nullopt;  // 2^63 seconds
  const auto seconds = static_cast<std::int64_t>(delay);
  // Exact: the integral part of a double is representable and so is what remains of it.
  const double fraction = delay - static_cast<double>(seconds);
  SecondsAndNanos split{seconds, std::llround(fraction * 1e9)};
  if (split.nanos == kNanosPerSecond) {
    if (split.seconds == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    split = {split.seconds + 1, 0};
  }
  return split;
}

// `time` + `delay`, or nothing when the seconds overflow.
std::optional<SecondsAndNanos> add(SecondsAndNanos time, SecondsAndNanos delay) {
  std::int64_t nanos = time.nanos + delay.nanos;
  std::int64_t carry = 0;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    carry = 1;
  }
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(time.seconds, delay.seconds, &seconds) ||
      __builtin_add_overflow(seconds, carry, &seconds)) {
    return std::nullopt;
  }
  return SecondsAndNanos{seconds, nanos};
}

}  // namespace

void SignalProcessor::handle_firing(const std::string& id, const RegisteredTrigger& entry,
                                    std::optional<double>& pulse_time, std::vector<LogEvent>& pending_events) {
  const std::optional<double> triggered = results_.get(entry.triggered_key);
  if (!triggered || !(*triggered > 0.0)) return;

  const auto wall_clock = std::chrono::system_clock::now();
  const std::uint64_t trigger_index = saturating_to_u64(results_.get(entry.trigger_index_key).value_or(0.0));
  if (trigger_index < index_) {
    console::write_line(Colour::red, "Error: Trigger index (" + std::to_string(trigger_index) + ") for trigger '" + id +
                                         "' is behind the current index (" + std::to_string(index_) + ")!");
    return;
  }

  // Outside these limits there is no meaningful pulse time: answer like a firing behind
  // the index, with an error line and no pulse time, and go on.
  if (!(config_.fs > 0.0) || !std::isfinite(config_.fs)) {
    console::write_line(Colour::red, "Error: Cannot schedule the pulse of trigger '" + id + "': the sampling rate (" +
                                         format_plain(config_.fs) + " Hz) is not a positive finite number!");
    return;
  }
  const std::uint64_t samples_ahead = trigger_index - index_;
  const double delay = static_cast<double>(samples_ahead) / config_.fs;
  const std::int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock.time_since_epoch()).count();
  if (wall_ns < 0) {
    console::write_line(Colour::red,
                        "Error: Cannot schedule the pulse of trigger '" + id + "': the wall clock reads before 1970!");
    return;
  }
  const SecondsAndNanos now{wall_ns / kNanosPerSecond, wall_ns % kNanosPerSecond};
  std::optional<SecondsAndNanos> due;
  if (samples_ahead < kMaxSamplesAhead && std::isfinite(delay)) {
    if (const std::optional<SecondsAndNanos> split = split_delay(delay)) due = add(now, *split);
  }
  if (!due) {
    console::write_line(Colour::red, "Error: Trigger index (" + std::to_string(trigger_index) + ") for trigger '" + id +
                                         "' is too far ahead of the current index (" + std::to_string(index_) +
                                         ") to schedule a pulse!");
    return;
  }

  if (log_sender_) pending_events.push_back(LogEvent{id, results_});
  pulse_time = static_cast<double>(due->seconds) + static_cast<double>(due->nanos) / 1e9;
}

void SignalProcessor::send_events(std::vector<LogEvent>& events) {
  for (LogEvent& event : events) {
    if (!log_sender_) continue;
    Result<void> sent = log_sender_->send(std::move(event));
    if (!sent) console::write_line(Colour::red, "Failed to send log event: " + sent.error());
  }
  events.clear();
}

}  // namespace tidewell
