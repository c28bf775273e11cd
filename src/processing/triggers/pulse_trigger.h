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
  std::span<const ResultKey> column_keys() const override {
    return std::span<const ResultKey>(output_keys_).first(verbose_ ? kOutputs : kPlainOutputs);
  }
  void bind_columns(ChunkColumns& columns) override;
  void evaluate_at(std::size_t position) override;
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
  static constexpr std::size_t kInputs = static_cast<std::size_t>(Input::count);
  static constexpr std::size_t kOutputs = static_cast<std::size_t>(Output::count);
  static constexpr std::size_t kPlainOutputs = 2;

  // What the per-sample logic reads and writes: the sample's map, or the chunk's columns.
  struct MapAccess {
    SampleResults& results;
    const PulseTrigger& trigger;
    double get_or(Input input, double fallback) const {
      return results.get_or(trigger.input_keys_[static_cast<std::size_t>(input)], fallback);
    }
    void set(Output output, double value) {
      results.set(trigger.output_keys_[static_cast<std::size_t>(output)], value);
    }
  };
  struct ColumnAccess {
    const PulseTrigger& trigger;
    std::size_t position;
    double get_or(Input input, double fallback) const {
      const Column* column = trigger.input_columns_[static_cast<std::size_t>(input)];
      return column != nullptr ? column->get_or(position, fallback) : fallback;
    }
    void set(Output output, double value) {
      trigger.output_columns_[static_cast<std::size_t>(output)]->write(position, value);
    }
  };

  template <typename Access>
  void evaluate_with(Access access);

  struct Cooldowns {
    std::uint64_t activation = 0;  // samples before the trigger may fire again
    std::uint64_t inhibition = 0;  // samples left in the inhibition cooldown (reported only)
  };

  PulseTriggerConfig config_;
  bool verbose_;
  std::uint64_t inhibition_cooldown_samples_;
  std::uint64_t pulse_cooldown_samples_;
  std::array<ResultKey, kInputs> input_keys_;
  std::array<ResultKey, kOutputs> output_keys_;
  // The columns of the chunk on the column path, between bind_columns() and its end.
  std::array<const Column*, kInputs> input_columns_{};
  std::array<Column*, kOutputs> output_columns_{};
  Cooldowns remaining_, saved_;
};

}  // namespace tidewell
