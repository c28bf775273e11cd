// What the benchmarks share: deterministic noise for their synthetic recordings, the real EEG,
// chunks cut from a recording in turn, and the ns-per-sample counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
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
  // Standard normal noise by the Box-Muller transform of two uniform draws (the first
  // turned into (0, 1], away from the logarithm's pole).
  double gaussian() {
    const double u = 0.5 - next();
    const double v = next() + 0.5;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  std::uint64_t state_ = 88172645463325252ULL;
};

inline constexpr double kRealEegFs = 100.0;

// The 30 s of real N3 EEG at kRealEegFs in microvolts, or nothing when it is not there.
inline std::vector<double> real_eeg() {
  std::vector<double> values;
  std::ifstream file(std::filesystem::path(TIDEWELL_SHARED_DATA_DIR) / "yasa_N3_30s_100Hz_frontal.csv");
  std::string line;
  if (file && std::getline(file, line)) {
    while (std::getline(file, line)) {
      if (!line.empty()) values.push_back(std::stod(line));
    }
  }
  return values;
}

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
