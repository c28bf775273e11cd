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
