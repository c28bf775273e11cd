// The configuration records: plain values read from the configuration file and copied by
// the component constructors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "processing/signal_processor/signal_processor_config.h"

namespace tidewell {

struct BandPassFilterConfig {
  std::string id;
  double f_low = 0.0;
  double f_high = 0.0;
};

struct FiltersConfig {
  std::vector<BandPassFilterConfig> bandpass_filters;
};

struct WavePeakDetectorConfig {
  std::string id;
  std::string filter_id;
  double z_score_threshold = 0.0;
  double sinusoidness_threshold = 0.0;
  bool check_sinusoidness = false;
  std::string wave_polarity;
  std::optional<double> min_wave_length_ms;
  std::optional<double> max_wave_length_ms;
};

// Settings of a phase-tracking detector; the defaults are the recommended ones for slow
// oscillations in N3 sleep EEG.
struct PhaseDetectorConfig {
  std::string id;
  std::string filter_id;  // the filter whose output is tracked
  double f_low = 0.45;  // Hz, lower corner of the band the phase is taken in
  double f_high = 1.75;  // Hz, upper corner
  double window_ms = 2000.0;  // length of the analysed window
  double target_phase_deg = 0.0;  // 0 is the positive peak, +-180 the trough
  double lead_ms = 0.0;  // pulses are scheduled this much earlier, for the host's latency
  double amplitude_z_threshold = 0.5;  // smallest envelope z-score at which a pulse fires
  double amplitude_time_constant_ms = 60000.0;  // memory of the envelope's running statistics
  std::optional<double> min_frequency_hz;  // no pulse below this instantaneous frequency
  std::optional<double> max_frequency_hz;  // no pulse above it
};

struct DetectorsConfig {
  std::vector<WavePeakDetectorConfig> wave_peak_detectors;
};

struct PulseTriggerConfig {
  std::string id;
  std::string activation_detector_id;
  std::string inhibition_detector_id;
  double inhibition_cooldown_ms = 0.0;
  double pulse_cooldown_ms = 0.0;
};

struct TriggersConfig {
  std::vector<PulseTriggerConfig> pulse_triggers;
};

struct Config {
  SignalProcessorConfig processor;
  FiltersConfig filters;
  DetectorsConfig detectors;
  TriggersConfig triggers;
};

}  // namespace tidewell
