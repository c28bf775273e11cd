#include "logging/trigger_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/number_format.h"
#include "common/os_error.h"

namespace tidewell {

using console::Colour;

// One sender, one receiver. The queue is unbounded so that the processing thread never
// waits for the file; the lock is only ever held for a queue operation, never across I/O.
struct LogChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LogEvent> queue;
  bool sender_open = true;
  bool receiver_open = true;
};

namespace {

// Everything here is trivially destructible or a constant text: a logger thread may still
// be running while the process exits and static destructors run.
constexpr std::string_view kFileName = "trigger_debug.log";
constexpr char kLogDirectory[] = "logs";
constexpr char kLogPath[] = "logs/trigger_debug.log";
constexpr std::string_view kClosedChannel = "sending on a closed channel";

std::atomic<std::size_t> running_loggers{0};
std::atomic<bool> loggers_end_at_start{false};

// The wall clock since the epoch, or zero before it.
std::chrono::nanoseconds since_epoch() {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max(now, std::chrono::nanoseconds::zero());
}

std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 20 digits always fit
  return std::string(buffer, end);
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Failure{os_error_text(errno)};
    }
    if (written == 0) return Failure{"failed to write whole buffer"};
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

class LogReceiver {
 public:
  explicit LogReceiver(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {}
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;
  ~LogReceiver() {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_open = false;
  }

  // Blocks until an event arrives; nothing once the sender is gone and the queue is drained.
  std::optional<LogEvent> receive() {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [this] { return !channel_->queue.empty() || !channel_->sender_open; });
    if (channel_->queue.empty()) return std::nullopt;
    LogEvent event = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return event;
  }

 private:
  std::shared_ptr<LogChannel> channel_;
};

// An earlier run's file goes away; one that is already absent (or whose directory is) is
// what a first run finds, so that is not worth a warning. A plain file named "logs" means
// that no "logs" directory exists either: the entries that follow report that case.
void delete_old_log() {
  if (::unlink(kLogPath) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  const int error = errno;
  console::write_line(Colour::yellow, "Warning: Failed to delete old log file '" + std::string(kFileName) +
                                          "': " + os_error_text(error));
}

std::string event_message(const LogEvent& event) {
  const std::chrono::nanoseconds now = since_epoch();
  // Whole seconds plus the nanoseconds as a fraction, each converted on its own.
  const double time = static_cast<double>(now.count() / 1'000'000'000) +  // NOLINT(bugprone-integer-division)
                      static_cast<double>(now.count() % 1'000'000'000) / 1e9;

  std::vector<const ResultEntry*> entries;
  entries.reserve(event.results.size());
  for (const ResultEntry& entry : event.results) entries.push_back(&entry);
  // string_view compares as unsigned bytes, and a prefix sorts before its extensions.
  std::sort(entries.begin(), entries.end(),
            [](const ResultEntry* a, const ResultEntry* b) { return a->key.text() < b->key.text(); });

  std::string text = "TRIGGER EVENT [" + format_plain(time) + "]\n";
  text += "Trigger ID: ";
  text += event.trigger_id;
  text += "\n\nRESULTS CONTEXT:\n----------------\n";
  for (const ResultEntry* entry : entries) {
    text += entry->key.text();
    text += " = ";
    text += format_plain(entry->value);
    text += '\n';
  }
  return text;
}

void run_logger_body(LogReceiver& receiver) {
  delete_old_log();
  (void)append_log_entry(kFileName, "Signal processor trigger logging started");
  while (std::optional<LogEvent> event = receiver.receive()) {
    const std::string message = event_message(*event);
    event.reset();
    if (Result<void> appended = append_log_entry(kFileName, message); !appended) {
      console::write_line(Colour::red, "Failed to log trigger event: " + appended.error());
    }
  }
  (void)append_log_entry(kFileName, "Signal processor trigger logging shut down.");
}

void run_logger(std::shared_ptr<LogChannel> channel) noexcept {
  try {
    LogReceiver receiver(std::move(channel));
    run_logger_body(receiver);
  } catch (const std::exception&) {
    // Only an exhausted heap gets here. The receiver is gone by now, so the engine's next
    // send reports the closed channel instead of the process being terminated.
  }
  running_loggers.fetch_sub(1);
}

}  // namespace

LogSender::LogSender(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {}

LogSender::LogSender(LogSender&& other) noexcept : channel_(std::move(other.channel_)) {}

LogSender& LogSender::operator=(LogSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

LogSender::~LogSender() { close(); }

void LogSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_open = false;
  }
  channel_->ready.notify_one();
  channel_.reset();
}

Result<void> LogSender::send(LogEvent event) {
  if (!channel_) return Failure{std::string(kClosedChannel)};
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_open) return Failure{std::string(kClosedChannel)};
    channel_->queue.push_back(std::move(event));
  }
  channel_->ready.notify_one();
  return {};
}

Result<LogSender> start_trigger_logger() {
  auto channel = std::make_shared<LogChannel>();
  if (loggers_end_at_start.load()) {
    channel->receiver_open = false;
    return LogSender(std::move(channel));
  }
  running_loggers.fetch_add(1);
  try {
    std::thread(run_logger, channel).detach();
  } catch (const std::system_error& error) {
    running_loggers.fetch_sub(1);
    return Failure{"Failed to start trigger logger thread: " + error.code().message()};
  }
  return LogSender(std::move(channel));
}

Result<void> append_log_entry(std::string_view file_name, std::string_view message) {
  // The directory is looked up anew for every entry: the host may change its working
  // directory, or remove "logs", while a processor is running.
  struct stat properties;
  if (::stat(kLogDirectory, &properties) != 0) {
    // Another logger may create it between the two calls.
    if (::mkdir(kLogDirectory, 0777) != 0 && errno != EEXIST) return Failure{os_error_text(errno)};
  }
  std::string path = kLogDirectory;
  path += '/';
  path += file_name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Failure{os_error_text(errno)};

  const std::uint64_t seconds = static_cast<std::uint64_t>(since_epoch().count() / 1'000'000'000);
  Result<void> written = write_all(fd, "\n--- Log entry at " + decimal(seconds) + " ---\n");
  if (written) {
    std::string body(message);
    body += '\n';
    written = write_all(fd, body);
  }
  if (written) written = write_all(fd, "--- End of entry ---\n\n");
  ::close(fd);
  return written;
}

std::size_t running_trigger_logger_count() { return running_loggers.load(); }

void set_trigger_logger_ended_for_testing(bool ended) { loggers_end_at_start.store(ended); }

}  // namespace tidewell
