/*
 * Decides sample by sample whether a pulse fires, using two countdowns in `remaining_` that carry
 * over from one sample to the next and across chunks. The map path and the column path both end in
 * evaluate_with, so a single body holds the firing rule for both. Because of the countdowns,
 * samples must come in order and once each. checkpoint and rollback copy both countdowns out and
 * back, which undoes the effect of the samples between them.
 */
#include "processing/triggers/pulse_trigger.h"

#include "processing/sample_count.h"

namespace tidewell {

Result<std::unique_ptr<PulseTrigger>> PulseTrigger::create(const PulseTriggerConfig& config,
                                                           const SignalProcessorConfig& settings) {
  return std::make_unique<PulseTrigger>(config, settings);
}

// The key lists are positional: they follow the order of the Input and Output enums.
// written_keys() hands out just the first two output keys when not verbose, so the plain outputs
// must stay in front.
PulseTrigger::PulseTrigger(const PulseTriggerConfig& config, const SignalProcessorConfig& settings)
    : config_(config),
      verbose_(settings.verbose),
      inhibition_cooldown_samples_(ms_to_samples(config.inhibition_cooldown_ms, settings.fs)),
      pulse_cooldown_samples_(ms_to_samples(config.pulse_cooldown_ms, settings.fs)),
      input_keys_{detected_key(config.inhibition_detector_id), detected_key(config.activation_detector_id),
                  predicted_next_maxima_index_key(config.activation_detector_id)},
      output_keys_{component_key("triggers", config.id, "triggered"),
                   component_key("triggers", config.id, "trigger_index"),
                   component_key("triggers", config.id, "activation_active"),
                   component_key("triggers", config.id, "inhibition_active"),
                   component_key("triggers", config.id, "activation_cooldown_samples_remaining"),
                   component_key("triggers", config.id, "inhibition_cooldown_samples_remaining")} {}

void PulseTrigger::evaluate(SampleResults& results) {
  evaluate_with(MapReader<Input>{results, input_keys_}, MapWriter<Output>{results, output_keys_});
}

void PulseTrigger::process_columns(ChunkColumns& columns, std::uint64_t /*first_index*/) {
  for_each_sample<Input, Output>(columns, input_keys_, output_keys_,
                                 [&](const auto& in, auto out, std::size_t) { evaluate_with(in, out); });
}

// The inhibition cooldown is counted and reported only: what blocks a firing is an
// inhibition detection on this very sample, or the pulse cooldown. A flag counts as set when
// present and greater than 0; an absent one reads as 0.
template <typename Reader, typename Writer>
void PulseTrigger::evaluate_with(const Reader& in, Writer out) {
  if (remaining_.inhibition > 0) --remaining_.inhibition;
  const std::uint64_t inhibition_remaining = remaining_.inhibition;
  // Counting down before the test below lets a cooldown of N samples end exactly N samples after
  // the firing: with 3, a firing at sample 10 leaves 2 and 1 at samples 11 and 12, and 0 at 13,
  // which may fire. Inhibited samples count too, since this comes before their return.
  if (remaining_.activation > 0) --remaining_.activation;
  if (in.get_or(Input::inhibition_detected, 0.0) > 0.0) {
    remaining_.inhibition = inhibition_cooldown_samples_;
    out.set(Output::triggered, 0.0);
    return;
  }
  const bool active = in.get_or(Input::activation_detected, 0.0) > 0.0;
  if (active && remaining_.activation == 0) {
    remaining_.activation = pulse_cooldown_samples_;
    out.set(Output::triggered, 1.0);
    // Written on firing samples only. A detection that falls within the cooldown is dropped, not
    // held back until it ends.
    out.set(Output::trigger_index, in.get_or(Input::predicted_next_maxima_index, 0.0));
  } else {
    out.set(Output::triggered, 0.0);
  }
  if (verbose_) {
    out.set(Output::activation_active, active ? 1.0 : 0.0);
    out.set(Output::inhibition_active, 0.0);
    out.set(Output::activation_cooldown_samples_remaining, static_cast<double>(remaining_.activation));
    out.set(Output::inhibition_cooldown_samples_remaining, static_cast<double>(inhibition_remaining));
  }
}

void PulseTrigger::checkpoint() { saved_ = remaining_; }

void PulseTrigger::rollback() noexcept { remaining_ = saved_; }

}  // namespace tidewell
