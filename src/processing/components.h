// The three kinds of pipeline component. The engine knows components only through these
// interfaces; components talk to each other only through the per-sample results, by key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "processing/signal_processor/sample_results.h"
#include "config/signal_processor_config.h"

namespace tidewell {

// Turns "global:raw_sample" into "filters:{id}:filtered_sample".
class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view id() const = 0;
  virtual void process(const SignalProcessorConfig& settings, SampleResults& results) = 0;
};

// Watches one filter's output and reports waves under "detectors:{id}:...".
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::string_view id() const = 0;
  virtual std::string filter_id() const = 0;
  virtual void process(const SignalProcessorConfig& settings, SampleResults& results, std::uint64_t index) = 0;
};

// Decides from detector reports whether to fire, writing "triggers:{id}:...".
class Trigger {
 public:
  virtual ~Trigger() = default;
  virtual std::string_view id() const = 0;
  virtual std::string activation_detector_id() const = 0;
  virtual std::string inhibition_detector_id() const = 0;
  virtual void evaluate(const SignalProcessorConfig& settings, SampleResults& results) = 0;
};

}  // namespace tidewell
