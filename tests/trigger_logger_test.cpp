// The trigger event log through real files: every test runs in its own temporary working
// directory, since the log's location is relative to the current directory.
#include "logging/trigger_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_components.h"
#include "logging_test_support.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

using testing_support::make_stub_processor;
using testing_support::wait_for_loggers_to_end;
using testing_support::wait_until;

// The logger puts the logs directory in front by itself: append_log_entry is given just
// trigger_debug.log, and the tests read the entry back from this path.
constexpr char kLogPath[] = "logs/trigger_debug.log";
constexpr char kStarted[] = "Signal processor trigger logging started";
constexpr char kShutDown[] = "Signal processor trigger logging shut down.";

// Red marks errors and yellow warnings. The newline follows the colour reset, and tests compare
// the whole of standard error with these strings, so one extra or missing line fails them.
std::string red(const std::string& line) { return "\x1b[31m" + line + "\x1b[0m\n"; }
std::string yellow(const std::string& line) { return "\x1b[33m" + line + "\x1b[0m\n"; }

// A file that does not exist reads as empty text, so a poll that starts before the logger has
// created the log sees no entries instead of failing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The parent directory has to exist already, because the stream's
// state is not checked and a failed open would leave nothing written.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Splits at newlines and also keeps what follows the last one, so "a\nb\n" gives "a", "b" and an
// empty string. Line counts in the tests have to include that final empty piece.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Whole seconds, rounded down, to match the number in an entry's header. A reading before and one
// after an action therefore bracket the header inclusively.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One parsed entry: the number from its header, and the text between the header line and the
// newline that begins the closing frame.
struct Entry {
  std::uint64_t seconds;
  std::string message;
};

// The framed entries of a log text, from its start; stops at the first piece that is not a
// complete entry (an entry still being written).
std::vector<Entry> entries_of(const std::string& text) {
  // Both frames begin with a newline that belongs to the frame, not to the message. A message that
  // itself ends in a newline keeps it when parsed.
  static const std::string head = "\n--- Log entry at ";
  static const std::string tail = "\n--- End of entry ---\n\n";
  std::vector<Entry> entries;
  std::size_t at = 0;
  // After a last complete entry the position equals the text's size, which compare accepts and
  // reports as a mismatch, so the loop ends without an exception. Text that does not begin with a
  // header yields no entries at all.
  while (text.compare(at, head.size(), head) == 0) {
    const std::size_t digits = at + head.size();
    const std::size_t close = text.find(" ---\n", digits);
    if (close == std::string::npos) break;
    // The 5 is the length of " ---\n", the end of the header. The search starts right behind it,
    // so for an empty message the closing frame is found at once and the message length, end -
    // close - 5, is 0.
    const std::size_t end = text.find(tail, close + 5);
    if (end == std::string::npos) break;
    entries.push_back({std::stoull(text.substr(digits, close - digits)), text.substr(close + 5, end - close - 5)});
    at = end + tail.size();
  }
  return entries;
}

std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> messages;
  for (const Entry& entry : entries_of(text)) messages.push_back(entry.message);
  return messages;
}

// Reads and parses the log anew at each poll. A half-written entry is dropped by entries_of and
// just means another round, but the match is exact, so an unexpected additional entry keeps the
// result false.
bool wait_for_messages(const std::vector<std::string>& expected) {
  return wait_until([&] { return messages_of(read_file(kLogPath)) == expected; });
}

// Samples that make the stub trigger fire once per positive value.
std::vector<double> firing_samples(std::size_t count) { return std::vector<double>(count, 1.0); }

// Shared base of the log tests. Besides the scratch directory it undoes what a test may leave
// behind: the setting that makes the logger count as ended, and the file and directory
// protections.
class TriggerLogTest : public testing_support::ScratchDirectoryTest {
 protected:
  TriggerLogTest() : ScratchDirectoryTest("tidewell-log") {}

  void TearDown() override {
    // Cleared here and not in the test that sets it, so a failed assertion that leaves the test
    // early cannot carry the setting into later tests of the same process.
    set_trigger_logger_ended_for_testing(false);
    // The protections would make removing the work directory fail.
    for (const std::string& path : append_only_) set_append_only(path, false);
    ::chmod((work_directory() / "logs").c_str(), 0755);
    // Has to come last, once the append-only flag is cleared and the directory is writable again.
    ScratchDirectoryTest::TearDown();
  }

  // Switches the inode's append-only flag and returns false if the file cannot be opened or the
  // system refuses either request, as a file system without such flags does.
  static bool set_append_only(const std::string& path, bool on) {
    // Read access is enough for the flag requests, and it also works for clearing: the kernel
    // refuses to open an append-only file for writing without O_APPEND.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes one bit of the flags just read, so the file's other attributes survive.
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    // The short circuit matters: if reading the flags failed, flags does not hold the file's real
    // attributes, and writing it back would wipe them.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  // Makes the existing old log file undeletable while leaving it open for appending, and
  // returns the system's description of the failure to delete it, or nothing when this
  // system allows neither way. Root ignores permission bits, so for root the file is made
  // append-only, which the kernel refuses to unlink even for root.
  std::optional<std::string> make_old_log_undeletable() {
    // Deleting a file needs write permission on its directory, not on the file. Mode 0555 takes
    // that away but keeps the search permission, so the log inside can still be opened and
    // appended to.
    if (::geteuid() != 0) {
      if (::chmod("logs", 0555) != 0) return std::nullopt;
      return "Permission denied";
    }
    if (!set_append_only(kLogPath, true)) return std::nullopt;
    // Remembered with the work directory in front, so TearDown can find the file without relying
    // on the current directory. Nothing is recorded when setting the flag failed.
    append_only_.push_back((work_directory() / kLogPath).string());
    return "Operation not permitted";
  }

  std::vector<std::string> append_only_;
};

TEST_F(TriggerLogTest, StartCreatesDirectoryAndWritesStartEntryWithoutWarning) {
  ::testing::internal::CaptureStderr();
  const std::uint64_t before = now_seconds();
  {
    Result<SignalProcessor> processor = make_stub_processor(true);
    ASSERT_TRUE(processor) << processor.error();
    // Waiting while the processor is still alive shows that the start entry comes from starting
    // the logger and not from closing it.
    ASSERT_TRUE(wait_for_messages({kStarted}));
  }
  // Leaving the block destroys the processor, which closes the channel. The logger writes its last
  // entry on its own thread, so the test has to poll for it.
  ASSERT_TRUE(wait_for_messages({kStarted, kShutDown}));
  const std::uint64_t after = now_seconds();
  // There was no old log to delete here, and that case must not produce the deletion warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string text = read_file(kLogPath);
  const std::vector<Entry> entries = entries_of(text);
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& entry : entries) {
    EXPECT_GE(entry.seconds, before);
    EXPECT_LE(entry.seconds, after);
  }
  // Compares the complete text, because entries_of would ignore stray bytes after the last entry.
  // The times are taken from the parsed entries, as the two may fall into different seconds.
  EXPECT_EQ(text, "\n--- Log entry at " + std::to_string(entries[0].seconds) + " ---\n" + kStarted +
                      "\n--- End of entry ---\n\n" + "\n--- Log entry at " + std::to_string(entries[1].seconds) +
                      " ---\n" + kShutDown + "\n--- End of entry ---\n\n");
}

TEST_F(TriggerLogTest, EventEntryHoldsTheSampleResultsSortedByKeyBytes) {
  // Chosen to exercise the byte order (upper case first, a key before its extension, a
  // non-ASCII key last) and the number forms.
  const std::vector<std::pair<std::string, double>> detector_values = {
      {"é", 250.0},
      {"up", std::numeric_limits<double>::infinity()},
      {"tiny", 2.5e-7},
      {"peak_z", -1.0},
      {"peak", 0.1},
      {"nan_value", std::numeric_limits<double>::quiet_NaN()},
      {"down", -std::numeric_limits<double>::infinity()},
      {"detected", 1.0},
      {"big", 1e21},
      {"Z", 7.0},
  };
  // The processor stays alive to the end of the test, so no shut-down entry joins the two entries
  // examined below.
  Result<SignalProcessor> processor = make_stub_processor(true, "t1", detector_values);
  ASSERT_TRUE(processor) << processor.error();
  ASSERT_TRUE(wait_for_messages({kStarted}));

  // Index 41 fires behind the current index (rejected, not logged); index 42 is accepted.
  std::vector<double> samples(41, 0.0);
  samples.push_back(-1.0);
  samples.push_back(2.5);
  ::testing::internal::CaptureStderr();
  const double before = static_cast<double>(now_seconds());
  const ChunkOutput output = processor.value().run_chunk(samples);
  ASSERT_TRUE(output.pulse_time.has_value());
  // The 41 zeros and the two samples after them each give a result, including the sample whose
  // trigger was rejected.
  ASSERT_EQ(output.results.size(), 43u);

  std::string text;
  // The text of the successful poll is kept and used for all later checks, so they look at one
  // consistent state of the file.
  ASSERT_TRUE(wait_until([&] {
    text = read_file(kLogPath);
    return entries_of(text).size() == 2;
  }));
  // now_seconds rounds down while the event's time may have a fraction. An event at 100.7 read
  // back within the same second would exceed 100, so one second is added to the upper bound.
  const double after = static_cast<double>(now_seconds()) + 1.0;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            red("Error: Trigger index (0) for trigger 't1' is behind the current index (41)!"));

  const std::vector<std::string> lines = lines_of(text);
  const std::vector<Entry> entries = entries_of(text);
  // The start entry takes the first five lines; the event entry follows.
  ASSERT_EQ(lines.size(), 5u + 27u + 1u);
  const std::vector<std::string> event(lines.begin() + 5, lines.end() - 1);
  const std::string time_line = event[2];
  ASSERT_TRUE(time_line.starts_with("TRIGGER EVENT [") && time_line.ends_with("]")) << time_line;
  // "TRIGGER EVENT [" is 15 characters long, and the closing bracket makes 16 to take off the
  // length.
  const std::string time = time_line.substr(15, time_line.size() - 16);
  EXPECT_EQ(time.find_first_not_of("0123456789."), std::string::npos) << time;
  EXPECT_GE(std::stod(time), before);
  EXPECT_LE(std::stod(time), after);
  // The event carries the time of its firing, while the header is stamped when the logger writes
  // it. The header may therefore be later, but not earlier.
  EXPECT_LE(std::floor(std::stod(time)), static_cast<double>(entries[1].seconds));

  // Values are expected without exponents: 1e21 in full digits and 2.5e-7 as 0.00000025. Whole
  // numbers have no decimal point, and NaN and the infinities have spellings of their own.
  const std::vector<std::string> expected = {
      "",
      "--- Log entry at " + std::to_string(entries[1].seconds) + " ---",
      time_line,
      "Trigger ID: t1",
      "",
      "RESULTS CONTEXT:",
      "----------------",
      "detectors:d1:Z = 7",
      "detectors:d1:big = 1000000000000000000000",
      "detectors:d1:detected = 1",
      "detectors:d1:down = -inf",
      "detectors:d1:nan_value = NaN",
      "detectors:d1:peak = 0.1",
      "detectors:d1:peak_z = -1",
      "detectors:d1:tiny = 0.00000025",
      "detectors:d1:up = inf",
      "detectors:d1:é = 250",
      "filters:f1:filtered_sample = 5",
      "global:channel = 3",
      "global:index = 42",
      "global:raw_sample = 2.5",
      "global:timestamp_ms = 42",
      "triggers:t1:trigger_index = 52",
      "triggers:t1:triggered = 1",
      "",
      "--- End of entry ---",
      "",
  };
  EXPECT_EQ(event, expected);
}

TEST_F(TriggerLogTest, EveryQueuedEventIsWrittenInFiringOrderBeforeTheShutDownEntry) {
  // Must be even: each chunk takes half by integer division, so an odd number would lose one event
  // and break the count below.
  constexpr std::size_t kEvents = 50;
  {
    Result<SignalProcessor> processor = make_stub_processor(true);
    ASSERT_TRUE(processor) << processor.error();
    // Two chunks, and the processor destroyed at once: the queue still holds events when
    // the channel closes.
    (void)processor.value().run_chunk(firing_samples(kEvents / 2));
    (void)processor.value().run_chunk(firing_samples(kEvents / 2));
  }
  // Destroying the processor does not wait for the log to be finished, so reading the file before
  // the logger has ended could miss entries.
  ASSERT_TRUE(wait_for_loggers_to_end());
  const std::vector<std::string> messages = messages_of(read_file(kLogPath));
  ASSERT_EQ(messages.size(), kEvents + 2);
  EXPECT_EQ(messages.front(), kStarted);
  EXPECT_EQ(messages.back(), kShutDown);
  for (std::size_t k = 0; k < kEvents; ++k) {
    // Message 0 is the start entry, so event k is message k + 1. The index runs on from the first
    // chunk to the second, 0 to 49. The newline after the number keeps index 4 from matching 41.
    EXPECT_NE(messages[k + 1].find("\nglobal:index = " + std::to_string(k) + "\n"), std::string::npos) << k;
  }
}

TEST_F(TriggerLogTest, LogsBeingAPlainFileGivesOneRedLinePerEventAndProcessingGoesOn) {
  // With a plain file in the directory's place, neither the directory nor the log inside it can be
  // created.
  write_file("logs", "not a directory");
  ::testing::internal::CaptureStderr();
  {
    Result<SignalProcessor> processor = make_stub_processor(true);
    ASSERT_TRUE(processor) << processor.error();
    // Positive samples fire, so this chunk gives two events and the next one gives one.
    const ChunkOutput first = processor.value().run_chunk({1.0, 0.0, 1.0});
    const ChunkOutput second = processor.value().run_chunk({0.0, 1.0});
    EXPECT_TRUE(first.pulse_time.has_value());
    EXPECT_TRUE(second.pulse_time.has_value());
    EXPECT_EQ(second.results.size(), 2u);
  }
  ASSERT_TRUE(wait_for_loggers_to_end());
  const std::string failed = red("Failed to log trigger event: Not a directory");
  // Three events, three lines. The start and shut-down entries fail for the same reason but are
  // not reported, and neither is the attempt to delete an old log.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failed + failed + failed);
  EXPECT_EQ(read_file("logs"), "not a directory");
}

TEST_F(TriggerLogTest, OldLogThatIsADirectoryIsReportedAndLeftAlone) {
  // Creates a directory under the log file's own name. The file put inside it shows afterwards
  // whether anything was removed.
  std::filesystem::create_directories(kLogPath);
  write_file(std::string(kLogPath) + "/keep", "kept");
  ::testing::internal::CaptureStderr();
  {
    Result<SignalProcessor> processor = make_stub_processor(true);
    ASSERT_TRUE(processor) << processor.error();
    (void)processor.value().run_chunk({1.0});
  }
  ASSERT_TRUE(wait_for_loggers_to_end());
  // The warning comes from the deletion at start and the red line from the single event. The
  // failed start and shut-down entries add nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            yellow("Warning: Failed to delete old log file 'trigger_debug.log': Is a directory") +
                red("Failed to log trigger event: Is a directory"));
  EXPECT_EQ(read_file(std::string(kLogPath) + "/keep"), "kept");
}

TEST_F(TriggerLogTest, OldLogThatCannotBeDeletedIsAppendedTo) {
  std::filesystem::create_directory("logs");
  const std::string old_content = "old content of an earlier run\n";
  write_file(kLogPath, old_content);
  // Has to follow write_file: a directory without write permission would refuse the new file, and
  // an append-only file cannot be overwritten.
  const std::optional<std::string> reason = make_old_log_undeletable();
  if (!reason) GTEST_SKIP() << "this system lets the test neither protect the directory nor the file";

  ::testing::internal::CaptureStderr();
  {
    Result<SignalProcessor> processor = make_stub_processor(true);
    ASSERT_TRUE(processor) << processor.error();
    (void)processor.value().run_chunk({1.0});
  }
  ASSERT_TRUE(wait_for_loggers_to_end());
  // The warning is the whole output, so the entries that followed were appended without an error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            yellow("Warning: Failed to delete old log file 'trigger_debug.log': " + *reason));
  const std::string text = read_file(kLogPath);
  ASSERT_TRUE(text.starts_with(old_content));
  // The old text is cut off first, because entries_of starts at the beginning and would stop at
  // once at text that is not a header.
  const std::vector<std::string> messages = messages_of(text.substr(old_content.size()));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], kStarted);
  EXPECT_TRUE(messages[1].starts_with("TRIGGER EVENT ["));
  EXPECT_EQ(messages[2], kShutDown);
}

// The two loggers write from separate threads with no order between them, so the test waits for
// each entry before it causes the next one. Without these waits the order checked at the end would
// depend on scheduling.
TEST_F(TriggerLogTest, LaterProcessorDeletesEarlierEntriesThenBothAppend) {
  Result<SignalProcessor> first = make_stub_processor(true, "first");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(wait_for_messages({kStarted}));
  (void)first.value().run_chunk({1.0});
  // Waits for a count instead of exact messages, since an event's message contains a time the test
  // does not know.
  ASSERT_TRUE(wait_until([] { return messages_of(read_file(kLogPath)).size() == 2; }));

  Result<SignalProcessor> second = make_stub_processor(true, "second");
  ASSERT_TRUE(second) << second.error();
  // The log again holds a single start entry: the first processor's start entry and event went
  // with the old file.
  ASSERT_TRUE(wait_for_messages({kStarted}));

  (void)first.value().run_chunk({1.0});
  // The first logger's entry shows up in the new file, so that logger must reach the file by its
  // path. A handle kept from before the deletion would write to the removed file.
  ASSERT_TRUE(wait_until([] { return messages_of(read_file(kLogPath)).size() == 2; }));
  (void)second.value().run_chunk({1.0});
  ASSERT_TRUE(wait_until([] { return messages_of(read_file(kLogPath)).size() == 3; }));
  // Replacing the held processor with a failure destroys it and so closes its channel, which makes
  // its logger write the shut-down entry.
  first = Failure{"destroyed"};
  ASSERT_TRUE(wait_until([] { return messages_of(read_file(kLogPath)).size() == 4; }));
  second = Failure{"destroyed"};
  ASSERT_TRUE(wait_for_loggers_to_end());

  const std::vector<std::string> messages = messages_of(read_file(kLogPath));
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], kStarted);
  EXPECT_NE(messages[1].find("\nTrigger ID: first\n"), std::string::npos);
  EXPECT_NE(messages[2].find("\nTrigger ID: second\n"), std::string::npos);
  // Both closing messages are identical, so their order is ensured by the waits above and cannot
  // be read from the text.
  EXPECT_EQ(messages[3], kShutDown);
  EXPECT_EQ(messages[4], kShutDown);
}

TEST_F(TriggerLogTest, WithoutDebugLoggingNothingOfTheLogExists) {
  std::filesystem::create_directory("logs");
  // An old log is planted to show that, with logging off, it is neither deleted nor extended.
  write_file(kLogPath, "old");
  ::testing::internal::CaptureStderr();
  {
    Result<SignalProcessor> processor = make_stub_processor(false);
    ASSERT_TRUE(processor) << processor.error();
    EXPECT_EQ(running_trigger_logger_count(), 0u);
    const ChunkOutput output = processor.value().run_chunk({1.0, 1.0});
    EXPECT_TRUE(output.pulse_time.has_value());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(kLogPath), "old");
  // With the directory gone, a second processor shows that construction alone does not create it.
  std::filesystem::remove_all("logs");

  { Result<SignalProcessor> processor = make_stub_processor(false); }
  EXPECT_FALSE(std::filesystem::exists("logs"));
}

TEST_F(TriggerLogTest, SendingAfterTheLoggerEndedGivesOneRedLinePerFiring) {
  // Set before the processor is built, and construction still has to succeed: the closed channel
  // shows up only when an event is sent.
  set_trigger_logger_ended_for_testing(true);
  Result<SignalProcessor> processor = make_stub_processor(true);
  ASSERT_TRUE(processor) << processor.error();
  ::testing::internal::CaptureStderr();
  const ChunkOutput output = processor.value().run_chunk({1.0, 0.0, 1.0});
  // Two of the three samples are positive, so two sends fail. The firing itself still counts, as
  // the pulse time and the result of the third sample show.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), red("Failed to send log event: sending on a closed channel") +
                                                          red("Failed to send log event: sending on a closed channel"));
  EXPECT_TRUE(output.pulse_time.has_value());
  EXPECT_EQ(output.results.size(), 3u);
  EXPECT_EQ(output.results[2].get("triggers:t1:triggered"), 1.0);
  EXPECT_FALSE(std::filesystem::exists("logs"));
}

TEST_F(TriggerLogTest, MovedFromSenderIsClosedAndAssigningOverASenderClosesItsChannel) {
  Result<LogSender> first = start_trigger_logger();
  Result<LogSender> second = start_trigger_logger();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(running_trigger_logger_count(), 2u);

  // Two things happen at once: the sender previously held by first is replaced, which closes its
  // channel, and second is left without one.
  first.value() = std::move(second.value());
  // The logger of the replaced sender sees its channel closed and ends.
  EXPECT_TRUE(wait_until([] { return running_trigger_logger_count() == 1; }));
  // Sending through the emptied sender has to give an ordinary error result, the same one as for a
  // closed channel.
  Result<void> sent = second.value().send(LogEvent{"t1", SampleResults()});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "sending on a closed channel");
  // The moved sender still reaches the logger that second had started.
  EXPECT_TRUE(first.value().send(LogEvent{"t1", SampleResults()}));
}

struct AppendCase {
  const char* name;
  const char* message;
};

// Combines the scratch directory and its clean-up with the message parameter, so each case starts
// without a logs directory.
class AppendLogEntryTest : public TriggerLogTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendLogEntryTest, FramesTheMessageAndAppends) {
  const std::string message = GetParam().message;
  const std::uint64_t before = now_seconds();
  // No step here creates the logs directory, so the first call has to do it. The second call shows
  // that existing content is kept.
  ASSERT_TRUE(append_log_entry("trigger_debug.log", message));
  ASSERT_TRUE(append_log_entry("trigger_debug.log", message));
  const std::uint64_t after = now_seconds();
  const std::string text = read_file(kLogPath);
  const std::vector<Entry> entries = entries_of(text);
  ASSERT_EQ(entries.size(), 2u) << text;
  std::string expected;
  for (const Entry& entry : entries) {
    EXPECT_GE(entry.seconds, before);
    EXPECT_LE(entry.seconds, after);
    expected += "\n--- Log entry at " + std::to_string(entry.seconds) + " ---\n" + message;
    expected += "\n--- End of entry ---\n\n";
  }
  EXPECT_EQ(text, expected);
}

// The empty message puts the closing frame directly behind the header, and "a\nb\n" leaves a blank
// line before it. Both show that the message is written unchanged.
INSTANTIATE_TEST_SUITE_P(Messages, AppendLogEntryTest,
                         ::testing::Values(AppendCase{"one_line", "Signal processor trigger logging started"},
                                           AppendCase{"empty", ""}, AppendCase{"ends_with_newline", "a\nb\n"},
                                           AppendCase{"utf8", "Trigger ID: é"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TriggerLogTest, AppendLogEntryReportsTheFileSystemError) {
  write_file("logs", "");
  Result<void> appended = append_log_entry("trigger_debug.log", "x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Not a directory");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves too little address space for a thread's stack, but enough for small allocations,
// then builds a logging processor and reports the outcome on standard error.
[[noreturn]] void create_processor_without_room_for_a_thread() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // The first number in statm is the process's present size in pages. With 5000 pages of 4096
  // bytes the limit is 20,480,000 plus 1,048,576, which leaves 1 MiB for everything allocated from
  // here on.
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  const rlimit address_space{limit, limit};
  ::setrlimit(RLIMIT_AS, &address_space);
  SignalProcessorConfig config;
  config.fs = 1000.0;
  config.enable_debug_logging = true;
  Result<SignalProcessor> processor = SignalProcessor::create(config);
  const std::string outcome = processor ? "started\n" : processor.error() + "\n";
  std::fputs(outcome.c_str(), stderr);
  // Exit code 0 stands for the expected refusal and 1 for a logger that started after all. _Exit
  // skips destructors and exit handlers, which could need memory the limit no longer allows.
  std::_Exit(processor ? 1 : 0);
}

// Sanitizers reserve far more address space than such a limit leaves.
TEST(TriggerLoggerStartDeathTest, RefusedThreadFailsConstructionWithAMessage) {
  // This style runs the test program anew for the child instead of continuing from a fork, so
  // threads left from other tests play no part.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address space limit applies to the child process alone. The anchors in the pattern require
  // this message to be the complete standard error output.
  EXPECT_EXIT(create_processor_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
              "^Failed to start trigger logger thread: Resource temporarily unavailable\n$");
}
#endif

}  // namespace
}  // namespace tidewell
