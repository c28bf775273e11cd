#include "from_config/component_kinds.h"

namespace tidewell {

// One factory per kind. Only the filter's design depends on the settings (its rate).

Result<std::unique_ptr<BandPassFilter>> BandPassFilterKind::create(const Record& record,
                                                                   const SignalProcessorConfig& settings) {
  return std::make_unique<BandPassFilter>(record, settings.fs);
}

Result<std::unique_ptr<WavePeakDetector>> WavePeakDetectorKind::create(const Record& record,
                                                                       const SignalProcessorConfig& /*settings*/) {
  return WavePeakDetector::create(record);
}

Result<std::unique_ptr<PulseTrigger>> PulseTriggerKind::create(const Record& record,
                                                               const SignalProcessorConfig& /*settings*/) {
  return std::make_unique<PulseTrigger>(record);
}

}  // namespace tidewell
