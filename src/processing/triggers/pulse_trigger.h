// Pulse trigger: fires when its activation detector accepts a wave, unless its inhibition
// detector does so on the same sample or its pulse cooldown is still running.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/sample_access.h"

namespace tidewell {

class PulseTrigger final : public Trigger {
 public:
  // Never fails.
  static Result<std::unique_ptr<PulseTrigger>> create(const PulseTriggerConfig& config,
                                                      const SignalProcessorConfig& settings);
  // The cooldowns are turned into samples at the processor's fs here, once, and `verbose`
  // is kept: the settings never change on a live processor.
  PulseTrigger(const PulseTriggerConfig& config, const SignalProcessorConfig& settings);

  std::string_view id() const override { return config_.id; }
  std::string activation_detector_id() const override { return config_.activation_detector_id; }
  std::string inhibition_detector_id() const override { return config_.inhibition_detector_id; }
  void evaluate(SampleResults& results) override;
  std::span<const ResultKey> read_keys() const override { return input_keys_; }
  std::span<const ResultKey> written_keys() const override {
    return std::span<const ResultKey>(output_keys_).first(verbose_ ? output_keys_.size() : kPlainOutputs);
  }
  void process_columns(ChunkColumns& columns, std::uint64_t first_index) override;
  void checkpoint() override;
  void rollback() noexcept override;

 private:
  enum class Input : std::size_t { inhibition_detected, activation_detected, predicted_next_maxima_index, count };
  // What it writes, in the order it writes it within a sample; the last four only when verbose.
  enum class Output : std::size_t {
    triggered,
    trigger_index,
    activation_active,
    inhibition_active,
    activation_cooldown_samples_remaining,
    inhibition_cooldown_samples_remaining,
    count
  };
  static constexpr std::size_t kPlainOutputs = 2;

  template <typename Reader, typename Writer>
  void evaluate_with(const Reader& in, Writer out);

  struct Cooldowns {
    std::uint64_t activation = 0;  // samples before the trigger may fire again
    std::uint64_t inhibition = 0;  // samples left in the inhibition cooldown (reported only)
  };

  PulseTriggerConfig config_;
  bool verbose_;
  std::uint64_t inhibition_cooldown_samples_;
  std::uint64_t pulse_cooldown_samples_;
  SlotKeys<Input> input_keys_;
  SlotKeys<Output> output_keys_;
  Cooldowns remaining_, saved_;
};

}  // namespace tidewell
