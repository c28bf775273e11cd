#include "processing/triggers/pulse_trigger.h"

#include <optional>

#include "processing/sample_count.h"

namespace tidewell {

namespace {

// A flag counts as set when present and greater than 0; an absent one reads as 0.
bool flag_set(const SampleResults& results, ResultKey key) { return results.get_or(key, 0.0) > 0.0; }

}  // namespace

Result<std::unique_ptr<PulseTrigger>> PulseTrigger::create(const PulseTriggerConfig& config,
                                                           const SignalProcessorConfig& settings) {
  return std::make_unique<PulseTrigger>(config, settings);
}

PulseTrigger::PulseTrigger(const PulseTriggerConfig& config, const SignalProcessorConfig& settings)
    : config_(config),
      verbose_(settings.verbose),
      inhibition_cooldown_samples_(ms_to_samples(config.inhibition_cooldown_ms, settings.fs)),
      pulse_cooldown_samples_(ms_to_samples(config.pulse_cooldown_ms, settings.fs)),
      keys_{component_key("triggers", config.id, "triggered"),
            component_key("triggers", config.id, "trigger_index"),
            component_key("triggers", config.id, "activation_active"),
            component_key("triggers", config.id, "inhibition_active"),
            component_key("triggers", config.id, "activation_cooldown_samples_remaining"),
            component_key("triggers", config.id, "inhibition_cooldown_samples_remaining"),
            detected_key(config.activation_detector_id),
            detected_key(config.inhibition_detector_id),
            predicted_next_maxima_index_key(config.activation_detector_id)} {}

// The inhibition cooldown is counted and reported only: what blocks a firing is an
// inhibition detection on this very sample, or the pulse cooldown.
void PulseTrigger::evaluate(SampleResults& results) {
  if (remaining_.inhibition > 0) --remaining_.inhibition;
  const std::uint64_t inhibition_remaining = remaining_.inhibition;
  if (remaining_.activation > 0) --remaining_.activation;

  if (flag_set(results, keys_.inhibition_detected)) {
    remaining_.inhibition = inhibition_cooldown_samples_;
    results.set(keys_.triggered, 0.0);
    return;
  }

  const bool active = flag_set(results, keys_.activation_detected);
  if (active && remaining_.activation == 0) {
    remaining_.activation = pulse_cooldown_samples_;
    results.set(keys_.triggered, 1.0);
    results.set(keys_.trigger_index, results.get_or(keys_.predicted_next_maxima_index, 0.0));
  } else {
    results.set(keys_.triggered, 0.0);
  }

  if (verbose_) {
    results.set(keys_.activation_active, active ? 1.0 : 0.0);
    results.set(keys_.inhibition_active, 0.0);
    results.set(keys_.activation_cooldown_samples_remaining, static_cast<double>(remaining_.activation));
    results.set(keys_.inhibition_cooldown_samples_remaining, static_cast<double>(inhibition_remaining));
  }
}

void PulseTrigger::checkpoint() { saved_ = remaining_; }

void PulseTrigger::rollback() noexcept { remaining_ = saved_; }

}  // namespace tidewell
