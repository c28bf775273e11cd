#include "processing/triggers/pulse_trigger.h"

#include <optional>

#include "processing/sample_count.h"

namespace tidewell {

namespace {

bool flag_set(const std::optional<double>& value) { return value && *value > 0.0; }

}  // namespace

PulseTrigger::PulseTrigger(const PulseTriggerConfig& config)
    : config_(config),
      keys_{component_key("triggers", config.id, "triggered"),
            component_key("triggers", config.id, "trigger_index"),
            component_key("triggers", config.id, "activation_active"),
            component_key("triggers", config.id, "inhibition_active"),
            component_key("triggers", config.id, "activation_cooldown_samples_remaining"),
            component_key("triggers", config.id, "inhibition_cooldown_samples_remaining"),
            component_key("detectors", config.activation_detector_id, "detected"),
            component_key("detectors", config.inhibition_detector_id, "detected"),
            component_key("detectors", config.activation_detector_id, "predicted_next_maxima_index")} {}

// The inhibition cooldown is counted and reported only: what blocks a firing is an
// inhibition detection on this very sample, or the pulse cooldown.
void PulseTrigger::evaluate(const SignalProcessorConfig& settings, SampleResults& results) {
  if (inhibition_cooldown_remaining_ > 0) --inhibition_cooldown_remaining_;
  const std::uint64_t inhibition_remaining = inhibition_cooldown_remaining_;
  if (activation_cooldown_remaining_ > 0) --activation_cooldown_remaining_;

  if (flag_set(results.get(keys_.inhibition_detected))) {
    inhibition_cooldown_remaining_ = ms_to_samples(config_.inhibition_cooldown_ms, settings.fs);
    results.set(keys_.triggered, 0.0);
    return;
  }

  const bool active = flag_set(results.get(keys_.activation_detected));
  if (active && activation_cooldown_remaining_ == 0) {
    activation_cooldown_remaining_ = ms_to_samples(config_.pulse_cooldown_ms, settings.fs);
    results.set(keys_.triggered, 1.0);
    results.set(keys_.trigger_index, results.get(keys_.predicted_next_maxima_index).value_or(0.0));
  } else {
    results.set(keys_.triggered, 0.0);
  }

  if (settings.verbose) {
    results.set(keys_.activation_active, active ? 1.0 : 0.0);
    results.set(keys_.inhibition_active, 0.0);
    results.set(keys_.activation_cooldown_samples_remaining, static_cast<double>(activation_cooldown_remaining_));
    results.set(keys_.inhibition_cooldown_samples_remaining, static_cast<double>(inhibition_remaining));
  }
}

}  // namespace tidewell
