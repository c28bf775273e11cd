// run_chunk throughput of complete pipelines built from the three signal components.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "bench_input.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

constexpr double kFs = 100.0;

// The sleep recording when it is there, else a synthetic slow wave with faster activity
// and deterministic noise at the same rate and scale.
const std::vector<double>& recording() {
  static const std::vector<double> samples = [] {
    std::vector<double> values = bench::real_eeg();
    if (values.empty()) {
      bench::Noise noise;
      for (int k = 0; k < 3000; ++k) {
        const double t = k / kFs;
        values.push_back(40.0 * std::sin(2.0 * std::numbers::pi * 0.8 * t) +
                         8.0 * std::sin(2.0 * std::numbers::pi * 11.0 * t) + 10.0 * noise.next());
      }
    }
    return values;
  }();
  return samples;
}

// "f0", "d1", ... (appended rather than concatenated: g++ 12 warns falsely on "x" + string at -O3).
std::string component_id(char kind, int number) {
  std::string id(1, kind);
  id += std::to_string(number);
  return id;
}

void add_chain(SignalProcessor& processor, int number, double f_low, double f_high, const char* polarity) {
  processor.add_filter(
      std::make_unique<BandPassFilter>(BandPassFilterConfig{component_id('f', number), f_low, f_high}, kFs));
  const WavePeakDetectorConfig detector{
      component_id('d', number), component_id('f', number), 1.0, 0.5, true, polarity, 250.0, 1000.0};
  (void)processor.add_detector(std::move(WavePeakDetector::create(detector, processor.config())).value());
}

SignalProcessor pipeline(int chains, int triggers) {
  SignalProcessor processor = std::move(SignalProcessor::create(SignalProcessorConfig{false, kFs, 0, false})).value();
  const double bands[][2] = {{0.5, 4.0}, {0.3, 2.0}, {1.0, 8.0}, {0.5, 1.5}};
  for (int c = 0; c < chains; ++c) {
    add_chain(processor, c, bands[c][0], bands[c][1], c % 2 == 0 ? "downwave" : "upwave");
  }
  for (int t = 0; t < triggers; ++t) {
    const std::string inhibition = chains > 1 ? component_id('d', t + 1) : std::string();
    (void)processor.add_trigger(std::make_unique<PulseTrigger>(
        PulseTriggerConfig{component_id('t', t), component_id('d', t), inhibition, 500.0, 1000.0}, processor.config()));
  }
  return processor;
}

void run_pipeline(benchmark::State& state, int chains, int triggers) {
  const std::vector<double>& input = recording();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  SignalProcessor processor = pipeline(chains, triggers);
  bench::Chunker chunker(input, chunk);
  for (auto _ : state) {
    ChunkOutput output = processor.run_chunk(chunker.next());
    benchmark::DoNotOptimize(output);
  }
  const double samples_processed = static_cast<double>(state.iterations()) * static_cast<double>(chunk);
  state.counters["samples_per_second"] = benchmark::Counter(samples_processed, benchmark::Counter::kIsRate);
}

// One filter, one detector with sinusoidness, one trigger.
void BM_RealisticPipeline(benchmark::State& state) { run_pipeline(state, 1, 1); }
// Four filters, four detectors, two triggers.
void BM_LargePipeline(benchmark::State& state) { run_pipeline(state, 4, 2); }

BENCHMARK(BM_RealisticPipeline)->Arg(1)->Arg(32)->Arg(4096);
BENCHMARK(BM_LargePipeline)->Arg(1)->Arg(32)->Arg(4096);

}  // namespace
}  // namespace tidewell
