// The configuration records: plain values read from the configuration file and copied by
// the component constructors, and one description per record that everything spelling a
// record's field names (the file reader, the Python add_* methods, their text signatures
// and stub) is derived from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/signal_processor_config.h"

namespace tidewell {

struct BandPassFilterConfig {
  std::string id;
  double f_low = 0.0;
  double f_high = 0.0;
  // How the filter meets its first sample: "rest" (absent or null) from zero state, as if the
  // signal had been 0 before; "steady" in the steady state for its first finite sample, as if
  // the signal had sat at that value all along, so that a DC-coupled amplifier's offset does
  // not enter as a step.
  std::optional<std::string> start{};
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
  std::string filter_id;                        // the filter whose output is tracked
  double f_low = 0.45;                          // Hz, lower corner of the band the phase is taken in
  double f_high = 1.75;                         // Hz, upper corner
  double window_ms = 2000.0;                    // length of the analysed window
  double target_phase_deg = 0.0;                // 0 is the positive peak, +-180 the trough
  double lead_ms = 0.0;                         // pulses are scheduled this much earlier, for the host's latency
  double horizon_ms = 100.0;                    // the pulse is decided this long before it is due
  double amplitude_z_threshold = 0.5;           // smallest envelope z-score at which a pulse fires
  double amplitude_time_constant_ms = 60000.0;  // memory of the envelope's running statistics
  std::optional<double> min_frequency_hz;       // no pulse below this instantaneous frequency
  std::optional<double> max_frequency_hz;       // no pulse above it
  // Whether the window's least-squares line is taken out before its phase (absent or null: no).
  // A drift or the tail of a movement artefact through a high-pass filter is nearly a straight
  // line over a window of a slow wave's length, and leaks into the lowest bins.
  std::optional<bool> detrend;
};

// Settings of a sleep-state gate, the detector that says when not to stimulate. Every
// limit is relative to the recording: ratios of band powers, and multiples of the signal's
// own running statistics. The defaults are the recommended ones for scalp sleep EEG at
// 100 Hz or more; the built-in configurations justify them.
struct SleepGateConfig {
  std::string id;
  double power_time_constant_ms = 2000.0;  // smoothing of the band powers
  // Wake and arousal: (8-30 Hz power) / (0.5-4 Hz power), and where the rate allows
  // (30-45 Hz) / (0.5-4 Hz) for muscle, above either its fixed limit or ratio_rise_limit
  // times the lowest level the recording has held it at.
  double wake_ratio_limit = 0.25;
  double muscle_ratio_limit = 0.1;
  double ratio_rise_limit = 10.0;
  double arousal_hold_ms = 10000.0;
  // Movement and bad signal: a sample this many times the running mean absolute value, a
  // flat line this long, or a non-finite sample.
  double amplitude_limit = 8.0;
  double flat_ms = 100.0;
  double artefact_hold_ms = 3000.0;
  double depth_hold_ms = 5000.0;
  double statistics_time_constant_ms = 60000.0;  // memory of the amplitude statistics
  double baseline_memory_ms = 3600000.0;         // how long the floors and the deep-sleep level last
  // Sleep not deep enough, when set: 0.5-4 Hz power below this share of the recording's
  // deep-sleep level (its highest 30-s average, slowly forgotten).
  std::optional<double> min_slow_wave_ratio;
};

struct DetectorsConfig {
  std::vector<WavePeakDetectorConfig> wave_peak_detectors;
  std::vector<PhaseDetectorConfig> phase_detectors;
  std::vector<SleepGateConfig> sleep_gates;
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

// One field of a record: its key in the configuration file, which is also its parameter
// name in Python, and the member that holds it. The member's type gives the field's type;
// a std::optional member is the one kind of field that may be left out.
template <typename Record, typename Type>
struct FieldDescription {
  using RecordType = Record;
  using FieldType = Type;
  const char* name;  // a string literal, so that it also serves where C text is wanted
  Type Record::*member;
  // A list that files written before it existed leave out: absent reads as empty.
  bool may_be_absent = false;
};

template <typename Record, typename Type>
constexpr FieldDescription<Record, Type> field(const char* name, Type Record::*member) {
  return {name, member};
}

template <typename Record, typename Item>
constexpr FieldDescription<Record, std::vector<Item>> optional_list(const char* name,
                                                                    std::vector<Item> Record::*member) {
  return {name, member, true};
}

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Each record's name in messages, and its fields in declared order: the order in which the
// reader tests for missing keys and in which the Python methods take their parameters.
template <typename Record>
struct RecordDescription;

template <>
struct RecordDescription<Config> {
  static constexpr std::string_view name = "struct Config";
  static constexpr std::tuple fields{field("processor", &Config::processor), field("filters", &Config::filters),
                                     field("detectors", &Config::detectors), field("triggers", &Config::triggers)};
};

template <>
struct RecordDescription<SignalProcessorConfig> {
  static constexpr std::string_view name = "struct SignalProcessorConfig";
  static constexpr std::tuple fields{field("verbose", &SignalProcessorConfig::verbose),
                                     field("fs", &SignalProcessorConfig::fs),
                                     field("channel", &SignalProcessorConfig::channel),
                                     field("enable_debug_logging", &SignalProcessorConfig::enable_debug_logging)};
};

template <>
struct RecordDescription<FiltersConfig> {
  static constexpr std::string_view name = "struct FiltersConfig";
  static constexpr std::tuple fields{field("bandpass_filters", &FiltersConfig::bandpass_filters)};
};

template <>
struct RecordDescription<BandPassFilterConfig> {
  static constexpr std::string_view name = "struct BandPassFilterConfig";
  static constexpr std::tuple fields{
      field("id", &BandPassFilterConfig::id), field("f_low", &BandPassFilterConfig::f_low),
      field("f_high", &BandPassFilterConfig::f_high), field("start", &BandPassFilterConfig::start)};
};

template <>
struct RecordDescription<DetectorsConfig> {
  static constexpr std::string_view name = "struct DetectorsConfig";
  static constexpr std::tuple fields{field("wave_peak_detectors", &DetectorsConfig::wave_peak_detectors),
                                     optional_list("phase_detectors", &DetectorsConfig::phase_detectors),
                                     optional_list("sleep_gates", &DetectorsConfig::sleep_gates)};
};

template <>
struct RecordDescription<WavePeakDetectorConfig> {
  static constexpr std::string_view name = "struct WavePeakDetectorConfig";
  static constexpr std::tuple fields{field("id", &WavePeakDetectorConfig::id),
                                     field("filter_id", &WavePeakDetectorConfig::filter_id),
                                     field("z_score_threshold", &WavePeakDetectorConfig::z_score_threshold),
                                     field("sinusoidness_threshold", &WavePeakDetectorConfig::sinusoidness_threshold),
                                     field("check_sinusoidness", &WavePeakDetectorConfig::check_sinusoidness),
                                     field("wave_polarity", &WavePeakDetectorConfig::wave_polarity),
                                     field("min_wave_length_ms", &WavePeakDetectorConfig::min_wave_length_ms),
                                     field("max_wave_length_ms", &WavePeakDetectorConfig::max_wave_length_ms)};
};

template <>
struct RecordDescription<PhaseDetectorConfig> {
  static constexpr std::string_view name = "struct PhaseDetectorConfig";
  static constexpr std::tuple fields{
      field("id", &PhaseDetectorConfig::id),
      field("filter_id", &PhaseDetectorConfig::filter_id),
      field("f_low", &PhaseDetectorConfig::f_low),
      field("f_high", &PhaseDetectorConfig::f_high),
      field("window_ms", &PhaseDetectorConfig::window_ms),
      field("target_phase_deg", &PhaseDetectorConfig::target_phase_deg),
      field("lead_ms", &PhaseDetectorConfig::lead_ms),
      field("horizon_ms", &PhaseDetectorConfig::horizon_ms),
      field("amplitude_z_threshold", &PhaseDetectorConfig::amplitude_z_threshold),
      field("amplitude_time_constant_ms", &PhaseDetectorConfig::amplitude_time_constant_ms),
      field("min_frequency_hz", &PhaseDetectorConfig::min_frequency_hz),
      field("max_frequency_hz", &PhaseDetectorConfig::max_frequency_hz),
      field("detrend", &PhaseDetectorConfig::detrend)};
};

template <>
struct RecordDescription<SleepGateConfig> {
  static constexpr std::string_view name = "struct SleepGateConfig";
  static constexpr std::tuple fields{
      field("id", &SleepGateConfig::id),
      field("power_time_constant_ms", &SleepGateConfig::power_time_constant_ms),
      field("wake_ratio_limit", &SleepGateConfig::wake_ratio_limit),
      field("muscle_ratio_limit", &SleepGateConfig::muscle_ratio_limit),
      field("ratio_rise_limit", &SleepGateConfig::ratio_rise_limit),
      field("arousal_hold_ms", &SleepGateConfig::arousal_hold_ms),
      field("amplitude_limit", &SleepGateConfig::amplitude_limit),
      field("flat_ms", &SleepGateConfig::flat_ms),
      field("artefact_hold_ms", &SleepGateConfig::artefact_hold_ms),
      field("depth_hold_ms", &SleepGateConfig::depth_hold_ms),
      field("statistics_time_constant_ms", &SleepGateConfig::statistics_time_constant_ms),
      field("baseline_memory_ms", &SleepGateConfig::baseline_memory_ms),
      field("min_slow_wave_ratio", &SleepGateConfig::min_slow_wave_ratio)};
};

template <>
struct RecordDescription<TriggersConfig> {
  static constexpr std::string_view name = "struct TriggersConfig";
  static constexpr std::tuple fields{field("pulse_triggers", &TriggersConfig::pulse_triggers)};
};

template <>
struct RecordDescription<PulseTriggerConfig> {
  static constexpr std::string_view name = "struct PulseTriggerConfig";
  static constexpr std::tuple fields{field("id", &PulseTriggerConfig::id),
                                     field("activation_detector_id", &PulseTriggerConfig::activation_detector_id),
                                     field("inhibition_detector_id", &PulseTriggerConfig::inhibition_detector_id),
                                     field("inhibition_cooldown_ms", &PulseTriggerConfig::inhibition_cooldown_ms),
                                     field("pulse_cooldown_ms", &PulseTriggerConfig::pulse_cooldown_ms)};
};

}  // namespace tidewell
