// The component kinds: for each, the record that describes one component, where the
// configuration file lists such records, the Python method that adds one, and the factory
// that builds the component from its record, for from_config and Python alike. Everything
// that handles "every kind" (from_config, the Python add_* methods and their text
// signatures, the stub check) walks ComponentKinds, so a new kind is one entry here. Each
// component builds itself with `Component::create(record, settings)`.
#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {

struct BandPassFilterKind {
  using Record = BandPassFilterConfig;
  using Component = BandPassFilter;
  static const std::vector<Record>& records(const Config& config) { return config.filters.bandpass_filters; }
  static constexpr const char* python_method = "add_filter";
  // Settings the Python method takes after the record's fields, in place of the
  // processor's own: a filter added from Python is designed for the rate it is given.
  static constexpr std::tuple python_settings{field("fs", &SignalProcessorConfig::fs)};
};

struct WavePeakDetectorKind {
  using Record = WavePeakDetectorConfig;
  using Component = WavePeakDetector;
  static const std::vector<Record>& records(const Config& config) { return config.detectors.wave_peak_detectors; }
  static constexpr const char* python_method = "add_wave_peak_detector";
  static constexpr std::tuple<> python_settings{};
};

struct PhaseDetectorKind {
  using Record = PhaseDetectorConfig;
  using Component = PhaseDetector;
  static const std::vector<Record>& records(const Config& config) { return config.detectors.phase_detectors; }
  static constexpr const char* python_method = "add_phase_detector";
  static constexpr std::tuple<> python_settings{};
};

struct PulseTriggerKind {
  using Record = PulseTriggerConfig;
  using Component = PulseTrigger;
  static const std::vector<Record>& records(const Config& config) { return config.triggers.pulse_triggers; }
  static constexpr const char* python_method = "add_pulse_trigger";
  static constexpr std::tuple<> python_settings{};
};

// In the order in which from_config builds them: every filter before the detectors that
// name it, every detector before the triggers that name it.
using ComponentKinds = std::tuple<BandPassFilterKind, WavePeakDetectorKind, PhaseDetectorKind, PulseTriggerKind>;

// Calls `visit.template operator()<Kind>()` for every kind in order, while it returns true.
template <typename Visit>
bool for_each_kind(Visit&& visit) {
  return [&]<typename... Kinds>(std::tuple<Kinds...>*) {
    return (visit.template operator()<Kinds>() && ...);
  }(static_cast<ComponentKinds*>(nullptr));
}

// Registration of each interface, with the reference checks of its registry.
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Filter> filter) {
  processor.add_filter(std::move(filter));
  return {};
}
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Detector> detector) {
  return processor.add_detector(std::move(detector));
}
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Trigger> trigger) {
  return processor.add_trigger(std::move(trigger));
}

// Builds one component of `Kind` from its record and registers it with `processor`, with the
// reference checks of the registry; fails with the factory's or the registration's message.
template <typename Kind>
Result<void> add_component(SignalProcessor& processor, const typename Kind::Record& record,
                           const SignalProcessorConfig& settings) {
  Result<std::unique_ptr<typename Kind::Component>> component = Kind::Component::create(record, settings);
  if (!component) return Failure{component.error()};
  return register_component(processor, std::move(component).value());
}

}  // namespace tidewell
