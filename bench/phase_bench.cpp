// Per-sample cost of the phase-tracking detector next to the wave-peak detector, alone and
// in a complete filter-detector-trigger pipeline, at 250 Hz and 1 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "bench_input.h"
#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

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

std::unique_ptr<Detector> detector(bool phase, const SignalProcessorConfig& settings) {
  if (phase) {
    PhaseDetectorConfig config;
    config.id = "d";
    config.filter_id = "f";
    config.min_frequency_hz = 0.5;
    config.max_frequency_hz = 2.0;
    return std::move(PhaseDetector::create(config, settings)).value();
  }
  const WavePeakDetectorConfig config{"d", "f", 1.5, 0.6, true, "downwave", 250.0, 1000.0};
  return std::move(WavePeakDetector::create(config, settings)).value();
}

// The detector's process() alone, on results that hold only its input.
void BM_DetectorAlone(benchmark::State& state) {
  const bool phase = state.range(0) != 0;
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(1)), 0, false};
  const std::vector<double> input = signal(settings.fs);
  std::unique_ptr<Detector> d = detector(phase, settings);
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
  state.SetLabel(phase ? "phase" : "wave_peak");
  bench::count_ns_per_sample(state, 1);
}

// run_chunk of a band-pass filter, the detector and a pulse trigger, in 20-ms chunks.
void BM_Pipeline(benchmark::State& state) {
  const bool phase = state.range(0) != 0;
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(1)), 0, false};
  const std::vector<double> input = signal(settings.fs);
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<BandPassFilter>(
      phase ? BandPassFilterConfig{"f", 0.05, 30.0} : BandPassFilterConfig{"f", 0.25, 3.0}, settings.fs));
  (void)processor.add_detector(detector(phase, settings));
  (void)processor.add_trigger(std::make_unique<PulseTrigger>(PulseTriggerConfig{"t", "d", "", 0.0, 1000.0}, settings));
  const auto chunk = static_cast<std::size_t>(settings.fs / 50.0);
  bench::Chunker chunker(input, chunk);
  for (auto _ : state) {
    ChunkOutput output = processor.run_chunk(chunker.next());
    benchmark::DoNotOptimize(output);
  }
  state.SetLabel(phase ? "phase" : "wave_peak");
  bench::count_ns_per_sample(state, chunk);
}

// Arguments: phase detector (1) or wave-peak detector (0), sampling rate in Hz.
BENCHMARK(BM_DetectorAlone)->ArgsProduct({{0, 1}, {250, 1000}});
BENCHMARK(BM_Pipeline)->ArgsProduct({{0, 1}, {250, 1000}});

}  // namespace
}  // namespace tidewell
