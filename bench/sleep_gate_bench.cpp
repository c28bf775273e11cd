// Per-sample cost of the sleep gate next to the two other detector kinds, each alone on
// results that hold only its input, at 100, 250 and 1000 Hz; and the phase pipeline with and
// without the gate in front of its trigger, in 20-ms chunks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "bench_input.h"
#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/sleep_gate/sleep_gate.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

enum Kind : std::int64_t { wave_peak, phase, sleep_gate };

// A minute of a wandering slow oscillation with spindle-band activity and deterministic noise.
std::vector<double> signal(double fs) {
  std::vector<double> values;
  bench::Noise noise;
  for (int k = 0; k < static_cast<int>(60.0 * fs); ++k) {
    const double t = k / fs;
    values.push_back(60.0 * std::cos(2.0 * std::numbers::pi * (0.8 * t + 0.1 * std::sin(0.4 * t))) +
                     8.0 * std::sin(2.0 * std::numbers::pi * 12.0 * t) + 20.0 * noise.next());
  }
  return values;
}

std::unique_ptr<Detector> detector(std::int64_t kind, const char* id, const SignalProcessorConfig& settings) {
  if (kind == phase) {
    PhaseDetectorConfig config;
    config.id = id;
    config.filter_id = "f";
    config.min_frequency_hz = 0.5;
    config.max_frequency_hz = 2.0;
    return std::move(PhaseDetector::create(config, settings)).value();
  }
  if (kind == sleep_gate) {
    SleepGateConfig config;
    config.id = id;
    config.min_slow_wave_ratio = 0.2;
    return std::move(SleepGate::create(config, settings)).value();
  }
  const WavePeakDetectorConfig config{id, "f", 1.5, 0.6, true, "downwave", 250.0, 1000.0};
  return std::move(WavePeakDetector::create(config, settings)).value();
}

const char* label(std::int64_t kind) {
  return kind == phase ? "phase" : kind == sleep_gate ? "sleep_gate" : "wave_peak";
}

void BM_DetectorKindAlone(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(1)), 0, false};
  const std::vector<double> input = signal(settings.fs);
  std::unique_ptr<Detector> d = detector(kind, "d", settings);
  const ResultKey raw = global_keys().raw_sample;
  const ResultKey filtered = filtered_sample_key("f");
  SampleResults results;
  std::uint64_t index = 0;
  for (auto _ : state) {
    const double x = input[index % input.size()];
    results.clear();
    results.set(raw, x);
    results.set(filtered, x);
    d->process(results, index++);
    benchmark::DoNotOptimize(results);
  }
  state.SetLabel(label(kind));
  bench::count_ns_per_sample(state, 1);
}

// run_chunk of a 0.05-30 Hz filter, the phase detector and a pulse trigger, with (1) or
// without (0) the gate as the trigger's inhibition detector.
void BM_PhasePipelineGated(benchmark::State& state) {
  const bool gated = state.range(0) != 0;
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(1)), 0, false};
  const std::vector<double> input = signal(settings.fs);
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"f", 0.05, 30.0}, settings.fs));
  (void)processor.add_detector(detector(phase, "d", settings));
  if (gated) (void)processor.add_detector(detector(sleep_gate, "g", settings));
  (void)processor.add_trigger(
      std::make_unique<PulseTrigger>(PulseTriggerConfig{"t", "d", gated ? "g" : "", 0.0, 0.0}, settings));
  const auto chunk = static_cast<std::size_t>(settings.fs / 50.0);
  bench::Chunker chunker(input, chunk);
  for (auto _ : state) {
    ChunkOutput output = processor.run_chunk(chunker.next());
    benchmark::DoNotOptimize(output);
  }
  state.SetLabel(gated ? "gated" : "ungated");
  bench::count_ns_per_sample(state, chunk);
}

BENCHMARK(BM_DetectorKindAlone)->ArgsProduct({{wave_peak, phase, sleep_gate}, {100, 250, 1000}});
BENCHMARK(BM_PhasePipelineGated)->ArgsProduct({{0, 1}, {250, 1000}});

}  // namespace
}  // namespace tidewell
