// The component kinds: for each, the record that describes one component, where the
// configuration file lists such records, the Python method that adds one, and the factory
// that builds the component from its record, for from_config and Python alike. Everything
// that handles "every kind" (from_config, the Python add_* methods and their text
// signatures, the stub check, the kind names hosts see) walks ComponentKinds, so a new kind
// is one entry here. Each component builds itself with `Component::create(record, settings)`.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "processing/components.h"
#include "processing/detectors/phase/phase_detector.h"
#include "processing/detectors/sleep_gate/sleep_gate.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/signal_processor/signal_processor.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {

// Where the configuration lists the records of a kind: one list field of one of its sections.
template <typename Section, typename Record>
struct RecordList {
  Section Config::*section;
  std::vector<Record> Section::*list;
  const std::vector<Record>& of(const Config& config) const { return (config.*section).*list; }
};
// Spelled out for compilers without deduction for aggregates.
template <typename Section, typename Record>
RecordList(Section Config::*, std::vector<Record> Section::*) -> RecordList<Section, Record>;

struct BandPassFilterKind {
  using Record = BandPassFilterConfig;
  using Component = BandPassFilter;
  static constexpr RecordList records{&Config::filters, &FiltersConfig::bandpass_filters};
  static constexpr const char* python_method = "add_filter";
  // Settings the Python method takes after the record's fields, in place of the
  // processor's own: a filter added from Python is designed for the rate it is given.
  static constexpr std::tuple python_settings{field("fs", &SignalProcessorConfig::fs)};
};

struct WavePeakDetectorKind {
  using Record = WavePeakDetectorConfig;
  using Component = WavePeakDetector;
  static constexpr RecordList records{&Config::detectors, &DetectorsConfig::wave_peak_detectors};
  static constexpr const char* python_method = "add_wave_peak_detector";
  static constexpr std::tuple<> python_settings{};
};

struct PhaseDetectorKind {
  using Record = PhaseDetectorConfig;
  using Component = PhaseDetector;
  static constexpr RecordList records{&Config::detectors, &DetectorsConfig::phase_detectors};
  static constexpr const char* python_method = "add_phase_detector";
  static constexpr std::tuple<> python_settings{};
};

struct SleepGateKind {
  using Record = SleepGateConfig;
  using Component = SleepGate;
  static constexpr RecordList records{&Config::detectors, &DetectorsConfig::sleep_gates};
  static constexpr const char* python_method = "add_sleep_gate";
  static constexpr std::tuple<> python_settings{};
};

struct PulseTriggerKind {
  using Record = PulseTriggerConfig;
  using Component = PulseTrigger;
  static constexpr RecordList records{&Config::triggers, &TriggersConfig::pulse_triggers};
  static constexpr const char* python_method = "add_pulse_trigger";
  static constexpr std::tuple<> python_settings{};
};

// In the order in which from_config builds them: every filter before the detectors that
// name it, every detector before the triggers that name it.
using ComponentKinds =
    std::tuple<BandPassFilterKind, WavePeakDetectorKind, PhaseDetectorKind, SleepGateKind, PulseTriggerKind>;

// Calls `visit.template operator()<Kind>()` for every kind in order, while it returns true.
template <typename Visit>
bool for_each_kind(Visit&& visit) {
  return [&]<typename... Kinds>(std::tuple<Kinds...>*) {
    return (visit.template operator()<Kinds>() && ...);
  }(static_cast<ComponentKinds*>(nullptr));
}

// The name of the field of `Record` whose member is `member`, as its description gives it.
template <typename Record, typename Member>
constexpr const char* field_name(Member member) {
  const char* name = nullptr;
  std::apply(
      [&](const auto&... described) {
        const auto matches = [&](const auto& field) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>, Member>) {
            return field.member == member;
          } else {
            return false;
          }
        };
        ((name = matches(described) ? described.name : name), ...);
      },
      RecordDescription<Record>::fields);
  return name;
}

template <typename Section, typename Record>
constexpr const char* list_name(RecordList<Section, Record> records) {
  return field_name<Section>(records.list);
}

// A kind's name where hosts see it: the configuration's list of its records, such as
// "bandpass_filters".
template <typename Kind>
inline constexpr std::string_view kKindName = list_name(Kind::records);

// Registration of each interface, with the reference checks of its registry.
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Filter> filter,
                                       std::string_view kind) {
  processor.add_filter(std::move(filter), kind);
  return {};
}
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Detector> detector,
                                       std::string_view kind) {
  return processor.add_detector(std::move(detector), kind);
}
inline Result<void> register_component(SignalProcessor& processor, std::unique_ptr<Trigger> trigger,
                                       std::string_view kind) {
  return processor.add_trigger(std::move(trigger), kind);
}

// Builds one component of `Kind` from its record and registers it with `processor`, with the
// reference checks of the registry; fails with the factory's or the registration's message.
template <typename Kind>
Result<void> add_component(SignalProcessor& processor, const typename Kind::Record& record,
                           const SignalProcessorConfig& settings) {
  Result<std::unique_ptr<typename Kind::Component>> component = Kind::Component::create(record, settings);
  if (!component) return Failure{component.error()};
  return register_component(processor, std::move(component).value(), kKindName<Kind>);
}

}  // namespace tidewell
