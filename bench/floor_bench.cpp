// The C face beside the arithmetic floor, on the realistic pipeline (one band-pass filter, one
// wave-peak detector that checks sinusoidness, one pulse trigger), on each of three signals:
//
//   clean  a 40 uV 0.8 Hz wave with 8 uV at 11 Hz and little noise, at 250 Hz;
//   noisy  a 120 uV 0.9 Hz wave with white noise of 20 uV SD, at 250 Hz: the band-pass passes
//          many small half-waves, as it does on real EEG;
//   eeg    the 30 s of real N3 EEG in ../shared/data, at 100 Hz (left out when absent).
//
//   BM_CFace/<signal>            run_chunk of the C interface, exactly as a C host calls it;
//   BM_ArithmeticFloor/<signal>  the same filter, detector and trigger arithmetic written as
//                                plain loops over the chunk: no result map, no registries, no
//                                copies.
//
// Each runs in chunks of 4096, 100, 20, 5 (a live host's 20-ms chunk at 250 Hz) and 1 sample:
// the C face runs chunks of 4 samples and more on the column path, shorter ones sample by
// sample.
//
// bench/python_bench.py runs BM_ArithmeticFloor/<signal>/4096 to put the floor in its table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bench_input.h"
#include "tidewell/tidewell.h"

namespace {

struct Signal {
  std::string name;
  double fs;
  std::vector<double> samples;
};

// One minute of each synthetic signal, and the real EEG when it is there.
std::vector<Signal> signals() {
  std::vector<Signal> all;
  Signal clean{"clean", 250.0, {}};
  Signal noisy{"noisy", 250.0, {}};
  tidewell::bench::Noise uniform;
  tidewell::bench::Noise gaussian;
  for (int k = 0; k < 15000; ++k) {
    const double t = k / 250.0;
    clean.samples.push_back(40.0 * std::sin(2.0 * M_PI * 0.8 * t) + 8.0 * std::sin(2.0 * M_PI * 11.0 * t) +
                            10.0 * uniform.next());
    noisy.samples.push_back(120.0 * std::sin(2.0 * M_PI * 0.9 * t) + 20.0 * gaussian.gaussian());
  }
  all.push_back(std::move(clean));
  all.push_back(std::move(noisy));
  std::vector<double> eeg = tidewell::bench::real_eeg();
  if (eeg.empty()) {
    std::fprintf(stderr, "floor_bench: the real EEG is not in %s; its benchmarks are left out\n",
                 TIDEWELL_SHARED_DATA_DIR);
  } else {
    all.push_back(Signal{"eeg", tidewell::bench::kRealEegFs, std::move(eeg)});
  }
  return all;
}

std::string config_text(double fs) {
  return "processor:\n  verbose: false\n  fs: " + std::to_string(fs) + R"(
  channel: 0
  enable_debug_logging: false
filters:
  bandpass_filters:
    - {id: f1, f_low: 0.5, f_high: 4.0}
detectors:
  wave_peak_detectors:
    - {id: d1, filter_id: f1, z_score_threshold: 1.0, sinusoidness_threshold: 0.5, check_sinusoidness: true,
       wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 2000.0}
triggers:
  pulse_triggers:
    - {id: t1, activation_detector_id: d1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 500.0}
)";
}

void BM_CFace(benchmark::State& state, const Signal* signal) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "tidewell_floor_bench.yaml";
  std::ofstream(path) << config_text(signal->fs);
  TidewellProcessor* processor = create_signal_processor_from_config(path.c_str());
  std::filesystem::remove(path);
  if (processor == nullptr) {
    state.SkipWithError("cannot create the processor");
    return;
  }
  tidewell::bench::Chunker chunker(signal->samples, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::vector<double>& chunk = chunker.next();
    double* pulse_time = run_chunk(processor, chunk.data(), chunk.size());
    benchmark::DoNotOptimize(pulse_time);
    std::free(pulse_time);
  }
  delete_signal_processor(processor);
  tidewell::bench::count_ns_per_sample(state, static_cast<std::size_t>(state.range(0)));
}

// One biquad section, direct form I, coefficients divided by a0.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  Biquad(bool high_pass, double corner, double fs) {
    const double w0 = (corner * 6.283185307179586) / fs;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / 1.4142135623730951;
    const double a0 = alpha + 1.0;
    const double b = high_pass ? (1.0 + c) * 0.5 : (1.0 - c) * 0.5;
    b0 = b / a0;
    b1 = (high_pass ? -(1.0 + c) : 1.0 - c) / a0;
    b2 = b / a0;
    a1 = c * -2.0 / a0;
    a2 = (1.0 - alpha) / a0;
  }
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

std::uint64_t ms_to_samples(double ms, double fs) {
  const double samples = (ms / 1000.0) * fs;
  return samples > 0.0 ? static_cast<std::uint64_t>(samples) : 0;
}

// The pipeline's arithmetic, state kept across chunks like the engine's.
struct Floor {
  explicit Floor(double rate) : fs(rate) {}
  double fs;
  Biquad high{true, 0.5, fs}, low{false, 4.0, fs};
  double sum = 0.0, squares = 0.0, previous = 0.0;
  std::uint64_t count = 0, index = 0, start = 0, cooldown = 0;
  bool in_wave = false;
  std::vector<double> z_list, raw_list, shape;
  const std::uint64_t min_samples = ms_to_samples(250.0, fs), max_samples = ms_to_samples(2000.0, fs);
  const std::uint64_t pulse_cooldown = ms_to_samples(500.0, fs);

  double sinusoidness() {
    const std::size_t n = raw_list.size();
    std::size_t m = 0;
    for (std::size_t i = 1; i < n; ++i) m = raw_list[i] < raw_list[m] ? i : m;
    const double v = -raw_list[m];
    const std::size_t head = m + 1, tail = n - head;
    shape.resize(n);
    for (std::size_t i = 0; i < head; ++i) shape[i] = std::cos((double(i) / double(head)) * M_PI_2 + M_PI_2) * v;
    for (std::size_t j = 0; j < tail; ++j) shape[head + j] = std::cos((double(j) / double(tail)) * M_PI_2 + M_PI) * v;
    double rs = 0.0, ts = 0.0;
    for (std::size_t k = 0; k < n; ++k) rs += raw_list[k], ts += shape[k];
    const double rm = rs / double(n), tm = ts / double(n);
    double cov = 0.0, rq = 0.0, tq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double r = raw_list[k] - rm, t = shape[k] - tm;
      cov += r * t, rq += r * r, tq += t * t;
    }
    const double rd = std::sqrt(rq / double(n)), td = std::sqrt(tq / double(n));
    return rd == 0.0 || td == 0.0 ? 0.0 : (cov / double(n)) / (rd * td);
  }

  // Returns the pulse time of the chunk's last firing, or NaN.
  double run(const std::vector<double>& chunk) {
    double pulse_time = std::numeric_limits<double>::quiet_NaN();
    for (const double raw : chunk) {
      const double filtered = low.run(high.run(raw));
      sum += filtered;
      squares = filtered * filtered + squares;
      ++count;
      const double mean = sum / double(count);
      const double deviation = count > 1 ? std::sqrt(squares / double(count) - mean * mean) : 0.0;
      const double z = deviation == 0.0 ? 0.0 : (filtered - mean) / deviation;
      const bool falling = filtered < 0.0 && previous >= 0.0, rising = filtered > 0.0 && previous <= 0.0;
      bool detected = false;
      std::uint64_t predicted = 0;
      if (!in_wave && falling) {
        in_wave = true;
        start = index;
      } else if (in_wave && rising) {
        in_wave = false;
      }
      if (in_wave) {
        if (z_list.size() <= max_samples) z_list.push_back(z), raw_list.push_back(raw);
      } else if (!z_list.empty()) {
        const std::uint64_t n = z_list.size();
        if (n >= min_samples && n <= max_samples) {
          double smallest = z_list[0];
          for (const double value : z_list) smallest = value < smallest ? value : smallest;
          if (!(1.0 > std::fabs(smallest)) && !(0.5 > sinusoidness())) {
            detected = true;
            predicted = index + n / 2;
          }
        }
        z_list.clear();
        raw_list.clear();
      }
      previous = filtered;
      if (cooldown > 0) --cooldown;
      if (detected && cooldown == 0) {
        cooldown = pulse_cooldown;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        pulse_time = std::chrono::duration<double>(now).count() + double(predicted - index) / fs;
      }
      ++index;
    }
    return pulse_time;
  }
};

void BM_ArithmeticFloor(benchmark::State& state, const Signal* signal) {
  Floor floor(signal->fs);
  tidewell::bench::Chunker chunker(signal->samples, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    double pulse_time = floor.run(chunker.next());
    benchmark::DoNotOptimize(pulse_time);
  }
  tidewell::bench::count_ns_per_sample(state, static_cast<std::size_t>(state.range(0)));
}

// From a single sample through a live host's 20-ms chunk at 250 Hz (5) to long offline chunks.
constexpr int kChunkSizes[] = {4096, 100, 20, 5, 1};

// Each signal's two benchmarks side by side, so that every ratio comes from one run.
const bool registered = [] {
  static const std::vector<Signal> all = signals();
  for (const Signal& signal : all) {
    for (const int size : kChunkSizes) {
      benchmark::RegisterBenchmark(("BM_CFace/" + signal.name).c_str(), BM_CFace, &signal)->Arg(size);
      benchmark::RegisterBenchmark(("BM_ArithmeticFloor/" + signal.name).c_str(), BM_ArithmeticFloor, &signal)
          ->Arg(size);
    }
  }
  return true;
}();

}  // namespace
