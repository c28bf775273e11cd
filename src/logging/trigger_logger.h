// The trigger event log: a detached background thread that appends every trigger firing,
// with the complete results of its sample, to "logs/trigger_debug.log".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "processing/signal_processor/sample_results.h"

namespace tidewell {

// One accepted firing: the id of the trigger and its sample's results as they stood right
// after that trigger was evaluated. Moved from the engine through the channel to the logger.
struct LogEvent {
  std::string trigger_id;
  SampleResults results;
};

struct LogChannel;

// The sending end of a logger's channel. Sending never blocks. Destroying the sender closes
// the channel; the logger thread still writes every event queued before that, then ends.
class LogSender {
 public:
  explicit LogSender(std::shared_ptr<LogChannel> channel);
  LogSender(LogSender&&) noexcept = default;
  LogSender& operator=(LogSender&&) noexcept = default;
  ~LogSender();

  // Fails with "sending on a closed channel" once the logger thread has ended.
  Result<void> send(LogEvent event);

 private:
  std::shared_ptr<LogChannel> channel_;
};

// Creates a channel and starts a detached logger thread that owns its receiving end.
// Fails with a message when the thread cannot be started.
Result<LogSender> start_trigger_logger();

// Appends one framed entry holding `message` to "logs/{file_name}", creating the directory
// and the file when missing. The file is opened and closed for every entry.
Result<void> append_log_entry(std::string_view file_name, std::string_view message);

}  // namespace tidewell
