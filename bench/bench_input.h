// What the benchmarks share: deterministic noise for their synthetic recordings, chunks cut
// from a recording in turn, and the ns-per-sample counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tidewell::bench {

// Uniform noise in [-0.5, 0.5) from a xorshift generator with a fixed seed, so that every run
// sees the same recording.
class Noise {
 public:
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0 - 0.5;
  }

 private:
  std::uint64_t state_ = 88172645463325252ULL;
};

// Chunks of `size` samples of a recording, cycled. The chunk is a fresh copy each time, as
// the bindings hand run_chunk a copy of the host's samples.
class Chunker {
 public:
  Chunker(const std::vector<double>& input, std::size_t size) : input_(input), chunk_(size) {}
  const std::vector<double>& next() {
    for (double& sample : chunk_) {
      sample = input_[position_];
      position_ = position_ + 1 == input_.size() ? 0 : position_ + 1;
    }
    return chunk_;
  }

 private:
  const std::vector<double>& input_;
  std::vector<double> chunk_;
  std::size_t position_ = 0;
};

// Reports "ns_per_sample" for a benchmark whose iterations each process `samples` samples.
inline void count_ns_per_sample(benchmark::State& state, std::size_t samples) {
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(samples),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace tidewell::bench
