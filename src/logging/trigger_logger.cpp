// Placeholder until the logger lands: logging cannot be started yet.
#include "logging/trigger_logger.h"

namespace tidewell {

struct LogChannel {};

LogSender::LogSender(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {}
LogSender::~LogSender() = default;
Result<void> LogSender::send(LogEvent) { return Failure{"sending on a closed channel"}; }
Result<LogSender> start_trigger_logger() { return Failure{"trigger logging is not available yet"}; }
Result<void> append_log_entry(std::string_view, std::string_view) { return Failure{"not available yet"}; }

}  // namespace tidewell
