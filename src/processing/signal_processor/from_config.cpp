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

Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{std::strerror(errno)};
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
      return Failure{std::strerror(error)};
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

  Result<SignalProcessor> created = SignalProcessor::create(config.processor);
  if (!created) return created;
  SignalProcessor& processor = created.value();

  for (const BandPassFilterConfig& filter : config.filters.bandpass_filters) {
    processor.add_filter(std::make_unique<BandPassFilter>(filter, config.processor.fs));
  }
  for (const WavePeakDetectorConfig& detector_config : config.detectors.wave_peak_detectors) {
    Result<std::unique_ptr<WavePeakDetector>> detector = WavePeakDetector::create(detector_config);
    if (!detector) return Failure{detector.error()};
    if (Result<void> added = processor.add_detector(std::move(detector).value()); !added) return Failure{added.error()};
  }
  for (const PulseTriggerConfig& trigger : config.triggers.pulse_triggers) {
    if (Result<void> added = processor.add_trigger(std::make_unique<PulseTrigger>(trigger)); !added) {
      return Failure{added.error()};
    }
  }
  return created;
}

}  // namespace tidewell
