// run_chunk throughput: the engine alone, and with a pipeline that writes about as many keys
// per sample as a real one (4 global + 2 filters + 2 detectors x 4 + 1 trigger x 2 = 16).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processing/components.h"
#include "results/result_key.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

// A one-pole low-pass: reads the raw sample, writes one key.
class SmoothingFilter : public Filter {
 public:
  explicit SmoothingFilter(std::string id) : id_(std::move(id)), key_(component_key("filters", id_, "filtered_sample")) {}
  std::string_view id() const override { return id_; }
  void process(SampleResults& results) override {
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    state_ = 0.9 * state_ + 0.1 * raw;
    results.set(key_, state_);
  }

 private:
  std::string id_;
  ResultKey key_;
  double state_ = 0.0;
};

// Reads its filter and the raw sample; writes a z-score every sample and three wave keys.
class StatsDetector : public Detector {
 public:
  StatsDetector(std::string id, std::string filter_id)
      : id_(std::move(id)),
        filter_id_(std::move(filter_id)),
        input_(component_key("filters", filter_id_, "filtered_sample")),
        z_score_(component_key("detectors", id_, "statistics:z_score")),
        detected_(component_key("detectors", id_, "detected")),
        peak_(component_key("detectors", id_, "peak_z_score_amplitude")),
        sinusoidness_(component_key("detectors", id_, "sinusoidness")) {}
  std::string_view id() const override { return id_; }
  std::string filter_id() const override { return filter_id_; }
  void process(SampleResults& results, std::uint64_t) override {
    const double value = results.get(input_).value_or(0.0);
    const double raw = results.get(global_keys().raw_sample).value_or(0.0);
    ++count_;
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (value - mean_);
    const double deviation = std::sqrt(m2_ / static_cast<double>(count_));
    const double z = deviation > 0.0 ? (value - mean_) / deviation : 0.0;
    results.set(z_score_, z);
    results.set(detected_, 0.0);
    results.set(peak_, std::fabs(z));
    results.set(sinusoidness_, raw * 0.0);
  }

 private:
  std::string id_;
  std::string filter_id_;
  ResultKey input_, z_score_, detected_, peak_, sinusoidness_;
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

// Reads both detectors' flags; writes "triggered" and one more key; never fires, so the
// figures measure the loop rather than the wall clock.
class QuietTrigger : public Trigger {
 public:
  QuietTrigger()
      : activation_(component_key("detectors", "d1", "detected")),
        inhibition_(component_key("detectors", "d2", "detected")),
        triggered_(component_key("triggers", "t1", "triggered")),
        active_(component_key("triggers", "t1", "activation_active")) {}
  std::string_view id() const override { return "t1"; }
  std::string activation_detector_id() const override { return "d1"; }
  std::string inhibition_detector_id() const override { return "d2"; }
  void evaluate(SampleResults& results) override {
    const bool inhibited = results.get(inhibition_).value_or(0.0) > 0.0;
    const bool active = results.get(activation_).value_or(0.0) > 0.0;
    results.set(triggered_, active && !inhibited ? 1.0 : 0.0);
    results.set(active_, active ? 1.0 : 0.0);
  }

 private:
  ResultKey activation_, inhibition_, triggered_, active_;
};

SignalProcessor make_processor(bool with_components) {
  SignalProcessorConfig config;
  config.fs = 30000.0;
  config.channel = 1;
  Result<SignalProcessor> created = SignalProcessor::create(config);
  SignalProcessor processor = std::move(created).value();
  if (with_components) {
    processor.add_filter(std::make_unique<SmoothingFilter>("f1"));
    processor.add_filter(std::make_unique<SmoothingFilter>("f2"));
    (void)processor.add_detector(std::make_unique<StatsDetector>("d1", "f1"));
    (void)processor.add_detector(std::make_unique<StatsDetector>("d2", "f2"));
    (void)processor.add_trigger(std::make_unique<QuietTrigger>());
  }
  return processor;
}

void run_chunks(benchmark::State& state, bool with_components) {
  SignalProcessor processor = make_processor(with_components);
  const auto chunk_size = static_cast<std::size_t>(state.range(0));
  std::vector<double> chunk(chunk_size);
  for (std::size_t i = 0; i < chunk_size; ++i) chunk[i] = std::sin(0.01 * static_cast<double>(i));
  for (auto _ : state) {
    // The bindings hand over a fresh copy of the host's samples: part of the cost.
    ChunkOutput output = processor.run_chunk(std::vector<double>(chunk));
    benchmark::DoNotOptimize(output);
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(chunk_size),
                         benchmark::Counter::kIsRate);
}

void BM_RunChunkNoComponents(benchmark::State& state) { run_chunks(state, false); }
void BM_RunChunkSixteenKeys(benchmark::State& state) { run_chunks(state, true); }

BENCHMARK(BM_RunChunkNoComponents)->Arg(1)->Arg(32)->Arg(4096);
BENCHMARK(BM_RunChunkSixteenKeys)->Arg(1)->Arg(32)->Arg(4096);

}  // namespace
}  // namespace tidewell
