#include "processing/signal_processor/from_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/utf8.h"
#include "config/parse_config.h"
#include "processing/detectors/wave_peak/wave_peak_detector.h"
#include "processing/filters/bandpass/bandpass_filter.h"
#include "processing/triggers/pulse_trigger.h"

namespace tidewell {
namespace {

// strerror() may share one buffer between threads; the GNU strerror_r returns a pointer to
// either a constant text or `buffer`.
std::string os_error_text(int error) {
  char buffer[128];
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

Result<std::string> read_text_file(const std::string& path) {
  // The system would read the path only up to the NUL, which names another file.
  if (path.find('\0') != std::string::npos) return Failure{"file name contained an unexpected NUL byte"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{os_error_text(errno)};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return Failure{os_error_text(error)};
    }
  }
  ::close(fd);
  if (utf8_error(text)) return Failure{"stream did not contain valid UTF-8"};
  return text;
}

}  // namespace

Result<SignalProcessor> from_config(const std::string& config_path) {
  Result<std::string> text = read_text_file(config_path);
  if (!text) return Failure{"Failed to read config file: " + text.error()};
  Result<Config> parsed = parse_config(text.value());
  if (!parsed) return Failure{"Failed to parse config file: " + parsed.error()};
  const Config& config = parsed.value();

  // From here on a failure return destroys the processor built so far, which closes the
  // log channel so that a logger thread started with it ends by itself.
  Result<SignalProcessor> created = SignalProcessor::create(config.processor);
  if (!created) return created;
  SignalProcessor& processor = created.value();

  for (const BandPassFilterConfig& filter_config : config.filters.bandpass_filters) {
    Result<std::unique_ptr<BandPassFilter>> filter = BandPassFilter::create(filter_config, config.processor);
    if (!filter) return Failure{filter.error()};
    processor.add_filter(std::move(filter).value());
  }
  for (const WavePeakDetectorConfig& detector_config : config.detectors.wave_peak_detectors) {
    Result<std::unique_ptr<WavePeakDetector>> detector = WavePeakDetector::create(detector_config, config.processor);
    if (!detector) return Failure{detector.error()};
    if (Result<void> added = processor.add_detector(std::move(detector).value()); !added) return Failure{added.error()};
  }
  for (const PulseTriggerConfig& trigger_config : config.triggers.pulse_triggers) {
    Result<std::unique_ptr<PulseTrigger>> trigger = PulseTrigger::create(trigger_config, config.processor);
    if (!trigger) return Failure{trigger.error()};
    if (Result<void> added = processor.add_trigger(std::move(trigger).value()); !added) return Failure{added.error()};
  }
  return created;
}

}  // namespace tidewell
