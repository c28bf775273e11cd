// Pulse trigger: fires when its activation detector accepts a wave, unless its inhibition
// detector does so on the same sample or its pulse cooldown is still running.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "processing/components.h"

namespace tidewell {

class PulseTrigger final : public Trigger {
 public:
  explicit PulseTrigger(const PulseTriggerConfig& config);

  std::string_view id() const override { return config_.id; }
  std::string activation_detector_id() const override { return config_.activation_detector_id; }
  std::string inhibition_detector_id() const override { return config_.inhibition_detector_id; }
  void evaluate(const SignalProcessorConfig& settings, SampleResults& results) override;

 private:
  struct Keys {
    ResultKey triggered, trigger_index, activation_active, inhibition_active;
    ResultKey activation_cooldown_samples_remaining, inhibition_cooldown_samples_remaining;
    ResultKey activation_detected, inhibition_detected, predicted_next_maxima_index;
  };

  PulseTriggerConfig config_;
  Keys keys_;
  std::uint64_t activation_cooldown_remaining_ = 0;
  std::uint64_t inhibition_cooldown_remaining_ = 0;
};

}  // namespace tidewell
