// The trigger event log: a detached background thread that appends every trigger firing,
// with the complete results of its sample, to "logs/trigger_debug.log".
//
// The logger thread may outlive everything around it, including main() and the static
// destructors that run at exit: it touches only its channel (shared with the sender on the
// heap), interned key texts (never released), constant texts and the standard error stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "results/sample_results.h"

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
  LogSender(LogSender&& other) noexcept;
  // Closes the channel this sender held before taking over the other one.
  LogSender& operator=(LogSender&& other) noexcept;
  ~LogSender();

  // Fails with "sending on a closed channel" once the logger thread has ended (and on a
  // moved-from sender); the event is then dropped.
  Result<void> send(LogEvent event);

 private:
  void close();

  std::shared_ptr<LogChannel> channel_;
};

// Creates a channel and starts a detached logger thread that owns its receiving end.
// Fails with "Failed to start trigger logger thread: {error}" when the system refuses.
Result<LogSender> start_trigger_logger();

// Appends one framed entry holding `message` to "logs/{file_name}", creating the directory
// and the file when missing. The file is opened and closed for every entry. Fails with the
// system's description of the first file-system error; what was written before it stays.
Result<void> append_log_entry(std::string_view file_name, std::string_view message);

// The number of logger threads that have been started and have not yet finished their last
// file access. For tests and diagnostics: a thread counts from start_trigger_logger() on.
std::size_t running_trigger_logger_count();

// Test seam: while on, start_trigger_logger() starts no thread and closes the receiving end
// at once, as if the logger had already ended, so that every send fails.
void set_trigger_logger_ended_for_testing(bool ended);

}  // namespace tidewell
