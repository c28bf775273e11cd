// Band-pass filter: a second-order Butterworth high-pass section at f_low followed by a
// second-order Butterworth low-pass section at f_high, run causally sample by sample.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"

namespace tidewell {

enum class SectionKind { high_pass, low_pass };

// One second-order section in direct form I:
//   y[n] = (b0/a0) x[n] + (b1/a0) x[n-1] + (b2/a0) x[n-2] - (a1/a0) y[n-1] - (a2/a0) y[n-2]
// summed left to right. The coefficients are the cookbook biquads with Q = 1/sqrt(2).
// No check is made on the corner or the rate: whatever the formulas give (NaN for fs = 0)
// is what the section runs with.
class BiquadSection {
 public:
  BiquadSection(SectionKind kind, double corner_hz, double fs);
  double process(double x);

  // The four state values, for checkpoints.
  struct State {
    double x1, x2, y1, y2;
  };
  State state() const { return {x1_, x2_, y1_, y2_}; }
  void set_state(State state) { x1_ = state.x1, x2_ = state.x2, y1_ = state.y1, y2_ = state.y2; }
  void restart() { set_state({0.0, 0.0, 0.0, 0.0}); }
  // Puts the section in the state that a constant input `x` leaves it in after a long time
  // (its steady state: the inputs x, the outputs x times the gain at 0 Hz), so that the next
  // sample passes as if the signal had sat at `x` all along; returns that steady output. A
  // section without a steady state (a pole at 0 Hz, or coefficients that are not numbers)
  // restarts from rest instead and returns 0.
  double settle(double x);

  // The designed coefficients divided by a0, as used per sample.
  double b0() const { return b0_; }
  double b1() const { return b1_; }
  double b2() const { return b2_; }
  double a1() const { return a1_; }
  double a2() const { return a2_; }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

class BandPassFilter final : public Filter {
 public:
  // Designed at the processor's fs. Fails on a `start` other than absent, "rest" or "steady".
  static Result<std::unique_ptr<BandPassFilter>> create(const BandPassFilterConfig& config,
                                                        const SignalProcessorConfig& settings);
  // `fs` is used for the design only and is not kept; it may differ from the processor's.
  // Starts in the steady state when `start` is "steady", from rest otherwise (create()
  // refuses any other text).
  BandPassFilter(const BandPassFilterConfig& config, double fs);

  std::string_view id() const override { return id_; }
  // Leaves the results and the section state untouched when the raw sample is absent.
  void process(SampleResults& results) override;
  std::span<const ResultKey> read_keys() const override { return {&raw_sample_key_, 1}; }
  std::span<const ResultKey> written_keys() const override { return {&output_key_, 1}; }
  void process_columns(ChunkColumns& columns, std::uint64_t first_index) override;
  void checkpoint() override;
  void rollback() noexcept override;

  const BiquadSection& high_pass() const { return high_pass_; }
  const BiquadSection& low_pass() const { return low_pass_; }

 private:
  std::string id_;
  ResultKey raw_sample_key_;
  ResultKey output_key_;
  BiquadSection high_pass_;
  BiquadSection low_pass_;
  BiquadSection::State saved_high_pass_{}, saved_low_pass_{};

  // Set by a glitch until the next usable raw sample, and from the start with `start:
  // steady`: the first usable sample then meets the sections as one after a glitch does.
  bool resuming_, saved_resuming_;

  // An output that is non-finite, or too large to be a signal (see usable_signal_value),
  // means a glitch reached the sections' memory: the output stands for this sample, and both
  // sections restart from rest, so the glitch cannot hold the filter, and every detector
  // behind it, at NaN (or decaying from 1e300 for minutes) for the rest of the recording. A
  // finite output implies finite memory, since every remembered value feeds into it.
  // The first usable sample after the glitch then finds the sections in their steady state
  // for its own value: the electrode's offset (tens of millivolts on a DC-coupled amplifier)
  // was there before the glitch and is still there after it, and resuming from rest would
  // feed it in as a step whose tail through a high-pass at a few hundredths of a hertz lasts
  // a minute and more.
  double filter(double raw) {
    if (resuming_ && usable_signal_value(raw)) {
      low_pass_.settle(high_pass_.settle(raw));
      resuming_ = false;
    }
    const double output = low_pass_.process(high_pass_.process(raw));
    if (!usable_signal_value(output)) {
      high_pass_.restart();
      low_pass_.restart();
      resuming_ = true;
    }
    return output;
  }
};

}  // namespace tidewell
