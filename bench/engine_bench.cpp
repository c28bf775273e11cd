// run_chunk throughput: the engine alone, and with a pipeline that writes about as many keys
// per sample as a real one (4 global + 2 filters + 2 detectors x 4 + 1 trigger x 2 = 16).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_components.h"
#include "processing/components.h"
#include "processing/signal_processor/signal_processor.h"
#include "results/result_key.h"

namespace tidewell {
namespace {

using namespace testing_support;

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
  state.counters["samples_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(chunk_size), benchmark::Counter::kIsRate);
}

void BM_RunChunkNoComponents(benchmark::State& state) { run_chunks(state, false); }
void BM_RunChunkSixteenKeys(benchmark::State& state) { run_chunks(state, true); }

BENCHMARK(BM_RunChunkNoComponents)->Arg(1)->Arg(32)->Arg(4096);
BENCHMARK(BM_RunChunkSixteenKeys)->Arg(1)->Arg(32)->Arg(4096);

}  // namespace
}  // namespace tidewell
