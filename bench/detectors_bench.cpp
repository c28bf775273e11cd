// Per-sample cost of each detector kind, alone and in a complete filter-detector-trigger
// pipeline; the phase detector's column path alone; the phase pipeline with and without the
// sleep gate in front of its trigger; and how evenly the phase detector's cost spreads over the
// chunks of a long run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_input.h"
#include "fake_components.h"
#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/sleep_gate/sleep_gate.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"
#include "results/chunk_columns.h"

namespace tidewell {
namespace {

enum Kind : std::int64_t { wave_peak, phase, sleep_gate };

const char* label(std::int64_t kind) {
  return kind == phase ? "phase" : kind == sleep_gate ? "sleep_gate" : "wave_peak";
}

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

std::unique_ptr<Detector> detector(std::int64_t kind, const char* id, const SignalProcessorConfig& settings,
                                   double window_ms = 2000.0) {
  if (kind == phase) {
    PhaseDetectorConfig config;
    config.id = id;
    config.filter_id = "f";
    config.window_ms = window_ms;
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

// A band-pass filter, a detector of `kind` (wave-peak or phase) and a pulse trigger, with the
// sleep gate as the trigger's inhibition detector when `gated`.
SignalProcessor pipeline(std::int64_t kind, const SignalProcessorConfig& settings, double window_ms = 2000.0,
                         bool gated = false) {
  SignalProcessor processor = std::move(SignalProcessor::create(settings)).value();
  processor.add_filter(std::make_unique<BandPassFilter>(
      kind == phase ? BandPassFilterConfig{"f", 0.05, 30.0} : BandPassFilterConfig{"f", 0.25, 3.0}, settings.fs));
  (void)processor.add_detector(detector(kind, "d", settings, window_ms));
  if (gated) (void)processor.add_detector(detector(sleep_gate, "g", settings));
  (void)processor.add_trigger(
      std::make_unique<PulseTrigger>(PulseTriggerConfig{"t", "d", gated ? "g" : "", 0.0, 1000.0}, settings));
  return processor;
}

// The detector's process() alone, on results that hold only its input.
void BM_DetectorAlone(benchmark::State& state) {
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

// The phase detector's column path alone, in chunks of the given length, on columns that hold
// only its input: what run_chunk_columns and the C face spend on it.
void BM_PhaseColumns(benchmark::State& state) {
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(0)), 0, false};
  const auto chunk = static_cast<std::size_t>(state.range(1));
  const std::vector<double> input = signal(settings.fs);
  std::unique_ptr<Detector> d = detector(phase, "d", settings);
  testing_support::VectorColumnStorage storage(chunk);
  ChunkColumns columns(storage, chunk);
  Column* filtered = columns.column(filtered_sample_key("f"));
  for (const ResultKey key : d->written_keys()) (void)columns.column(key);
  bench::Chunker chunker(input, chunk);
  std::uint64_t index = 0;
  for (auto _ : state) {
    const std::vector<double>& samples = chunker.next();
    std::copy(samples.begin(), samples.end(), filtered->values);
    filtered->mark_written(chunk);
    d->process_columns(columns, index);
    index += chunk;
    benchmark::DoNotOptimize(columns);
  }
  bench::count_ns_per_sample(state, chunk);
}

// run_chunk of a pipeline(), in 20-ms chunks.
void BM_Pipeline(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  const bool gated = state.range(2) != 0;
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(1)), 0, false};
  const std::vector<double> input = signal(settings.fs);
  SignalProcessor processor = pipeline(kind, settings, 2000.0, gated);
  const auto chunk = static_cast<std::size_t>(settings.fs / 50.0);
  bench::Chunker chunker(input, chunk);
  for (auto _ : state) {
    ChunkOutput output = processor.run_chunk(chunker.next());
    benchmark::DoNotOptimize(output);
  }
  state.SetLabel(std::string(label(kind)) + (gated ? " gated" : ""));
  bench::count_ns_per_sample(state, chunk);
}

// Every 20-ms chunk of a long run of the phase pipeline timed on its own, on the wall clock,
// the slowest against the median. On a shared machine a chunk's wall-clock time also holds
// whatever preempted or interrupted it, which is no work of the code's: the run is repeated from
// a fresh processor, and each chunk's cost is its fastest time over the repeats. Work the code
// does on some chunks only (the ring's wrap, the change-over of the bin sums) shows in every
// repeat; a preemption seldom hits the same chunk twice. The run is 20 minutes, ten windows or
// more: every chunk in which the ring wraps is in it many times. "max_us" is the slowest chunk's
// cost, "raw_max_us" the slowest wall-clock time of any repeat, "bar_us" 3 times the median plus
// 50 us, and "within_bar" 1 when max_us stays within it.
void BM_ChunkSpread(benchmark::State& state) {
  constexpr int kRepeats = 5;
  const SignalProcessorConfig settings{false, static_cast<double>(state.range(0)), 0, false};
  const double window_ms = static_cast<double>(state.range(1));
  const std::vector<double> input = signal(settings.fs);
  const auto chunk = static_cast<std::size_t>(settings.fs / 50.0);
  const auto chunks = static_cast<std::size_t>(std::max(20.0 * 60.0, 10.0 * window_ms / 1000.0) * 50.0);
  std::vector<double> fastest(chunks, std::numeric_limits<double>::infinity());
  double raw_max = 0.0;
  for (auto _ : state) {
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      SignalProcessor processor = pipeline(phase, settings, window_ms);
      bench::Chunker chunker(input, chunk);
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::vector<double>& samples = chunker.next();
        const auto start = std::chrono::steady_clock::now();
        const ChunkRun run = processor.run_chunk(samples, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(run);
        fastest[c] = std::min(fastest[c], seconds);
        raw_max = std::max(raw_max, seconds);
      }
    }
  }
  std::vector<double> sorted = fastest;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double slowest = *std::max_element(fastest.begin(), fastest.end());
  const double bar = 3.0 * median + 50e-6;
  state.counters["median_us"] = median * 1e6;
  state.counters["raw_max_us"] = raw_max * 1e6;
  state.counters["max_us"] = slowest * 1e6;
  state.counters["bar_us"] = bar * 1e6;
  state.counters["within_bar"] = slowest <= bar ? 1.0 : 0.0;
  state.counters["ns_per_sample"] = median / static_cast<double>(chunk) * 1e9;
}

// Arguments: detector kind, sampling rate in Hz (and for the pipeline, with the gate or not).
BENCHMARK(BM_DetectorAlone)->ArgsProduct({{wave_peak, phase, sleep_gate}, {100, 250, 1000}});
// Arguments: sampling rate in Hz, samples per chunk.
BENCHMARK(BM_PhaseColumns)->ArgsProduct({{250, 1000}, {5, 4096}});
BENCHMARK(BM_Pipeline)->ArgsProduct({{wave_peak, phase}, {250, 1000}, {0}});
BENCHMARK(BM_Pipeline)->ArgsProduct({{phase}, {250, 1000}, {1}});
// Arguments: sampling rate in Hz, window in ms.
BENCHMARK(BM_ChunkSpread)
    ->ArgsProduct({{250, 1000, 10000}, {2000, 60000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidewell
