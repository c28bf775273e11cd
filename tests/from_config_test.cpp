// Building a processor from a configuration file: files written into a per-test temporary
// working directory (a logging processor writes "logs" relative to it).
#include "from_config/from_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics_capture.h"
#include "logging/trigger_logger.h"
#include "logging_test_support.h"

namespace tidewell {
namespace {

using testing_support::wait_until;

// The flow-text constants refer to each other by id: d1 reads filter f1 and t1 is activated by d1.
// Renaming an id in one of them breaks the rows that combine them, because the build stops at a
// reference it cannot resolve.
constexpr char kFilters[] = "[{id: f1, f_low: 0.5, f_high: 4.0}]";
constexpr char kDetectors[] =
    "[{id: d1, filter_id: f1, z_score_threshold: 1.5, sinusoidness_threshold: 0.0, check_sinusoidness: false, "
    "wave_polarity: upwave}]";
// The inhibition id is a quoted empty string, so the field is present with empty text. That is the
// form for a trigger that has an activation detector alone.
constexpr char kTriggers[] =
    "[{id: t1, activation_detector_id: d1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0, "
    "pulse_cooldown_ms: 0.0}]";

// The default member initializers let a caller name just the switch it needs, as in {.verbose =
// true}, and leave the other off.
struct Flags {
  bool verbose = false;
  bool logging = false;
};

// A whole document in flow style, the lists given as their flow text.
std::string document(const std::string& filters, const std::string& detectors, const std::string& triggers,
                     Flags flags = {}) {
  return std::string("processor: {verbose: ") + (flags.verbose ? "true" : "false") +
         ", fs: 1000.0, channel: 3, enable_debug_logging: " + (flags.logging ? "true" : "false") +
         "}\nfilters: {bandpass_filters: " + filters + "}\ndetectors: {wave_peak_detectors: " + detectors +
         "}\ntriggers: {pulse_triggers: " + triggers + "}\n";
}

// The arguments are pasted in unchecked, so a test can ask for an unknown filter or a polarity
// such as "sideways". With "d1" and "f1" the result is the same entry that kDetectors holds.
std::string detector(const std::string& id, const std::string& filter_id, const std::string& polarity = "upwave") {
  return "{id: " + id + ", filter_id: " + filter_id +
         ", z_score_threshold: 1.5, sinusoidness_threshold: 0.0, check_sinusoidness: false, wave_polarity: " +
         polarity + "}";
}

// The inhibition id goes between single quotes, so passing "" yields '' rather than a missing
// value. The trigger's own id is fixed as t1, which the expected warnings and result keys rely on.
std::string trigger(const std::string& activation, const std::string& inhibition) {
  return "{id: t1, activation_detector_id: " + activation + ", inhibition_detector_id: '" + inhibition +
         "', inhibition_cooldown_ms: 0.0, pulse_cooldown_ms: 0.0}";
}

// A flow sequence of the given items.
std::string list(std::initializer_list<std::string> items) {
  std::string text = "[";
  for (const std::string& item : items) {
    // The opening bracket alone has size 1, so a larger size means an item came before and a
    // separator is due. No items at all give "[]".
    if (text.size() > 1) text += ", ";
    text += item;
  }
  return text + "]";
}

// Binary mode keeps bytes such as 0xff exactly as given. An existing file is truncated, and the
// stream closes on return, so the text is flushed before a caller loads the file.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a search in the result then finds
// nothing and the caller's expectation fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ANSI colour codes: 33 is yellow, for warnings, and 34 in the next helper is blue, for notes. The
// newline comes after the reset code, and the tests compare the whole string, so that order
// matters.
std::string yellow(const std::string& line) { return "\x1b[33m" + line + "\x1b[0m\n"; }
std::string blue(const std::string& line) { return "\x1b[34m" + line + "\x1b[0m\n"; }

// Tests here use relative names such as "config.yaml" and "logs", which stay apart from other
// tests because each runs in its own working directory.
class FromConfigTest : public testing_support::ScratchDirectoryTest {
 protected:
  FromConfigTest() : ScratchDirectoryTest("tidewell-config") {}
};

// One row of the failure table: what is on disk, and the exact error and console text that loading
// it must give.
struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and made of
  // letters, digits and underscores.
  const char* name;
  // An empty string differs from no value: it creates a file of zero bytes, which fails in parsing
  // and not in reading.
  std::optional<std::string> content;  // nothing: the file does not exist
  std::string message;
  std::string console;  // standard error while loading
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// The parameter interface is added beside the fixture, so the rows keep the scratch directory and
// can be instantiated by several tables.
class FromConfigFailureTest : public FromConfigTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FromConfigFailureTest, FailsWithTheFirstFailureAndLeavesNothingRunning) {
  const FailureCase& row = GetParam();
  if (row.content) write_file("config.yaml", *row.content);
  // Capturing starts before the load because the warnings are written while the processor is being
  // built.
  capture_diagnostics();
  Result<SignalProcessor> processor = from_config("config.yaml");
  // Compared ahead of the ASSERT, which leaves the test when it fails, so wrong console text is
  // reported even if the load unexpectedly succeeds.
  EXPECT_EQ(captured_diagnostics(), row.console);
  ASSERT_FALSE(processor);
  EXPECT_EQ(processor.error(), row.message);
  // No row turns debug logging on, so neither a logger nor its directory may appear, however far
  // the build got.
  EXPECT_EQ(running_trigger_logger_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists("logs"));
}

// Only f1 is defined, so "nope" stays unresolved. The same document without verbose is a row of
// its own: the error is equal and only the console warning differs.
const std::string kMissingFilterFile = document(kFilters, list({detector("d1", "nope")}), "[]", {.verbose = true});

// The rows go from reading through parsing to values and references. In truncated_utf8 the stray
// 0xc3 opens a two-byte sequence that never ends; it stands in a YAML comment, so the encoding
// check must cover the whole file and not just the parsed values. In both_missing_names_activation
// both ids are unknown, which pins that activation is looked up before inhibition.
INSTANTIATE_TEST_SUITE_P(
    Rows, FromConfigFailureTest,
    ::testing::Values(
        FailureCase{"missing_file", std::nullopt, "Failed to read config file: No such file or directory", ""},
        FailureCase{"not_utf8", "processor: {verbose: \xff}\n",
                    "Failed to read config file: stream did not contain valid UTF-8", ""},
        FailureCase{"truncated_utf8", document("[]", "[]", "[]") + "# \xc3",
                    "Failed to read config file: stream did not contain valid UTF-8", ""},
        FailureCase{"empty_file", "", "Failed to parse config file: EOF while parsing a value", ""},
        FailureCase{"missing_section",
                    "processor: {verbose: false, fs: 1000.0, channel: 3, enable_debug_logging: false}\n"
                    "filters: {bandpass_filters: []}\ndetectors: {wave_peak_detectors: []}\n",
                    "Failed to parse config file: missing field `triggers`", ""},
        FailureCase{"missing_processor_field",
                    "processor:\n  verbose: true\n  fs: 1000.0\n  channel: 3\nfilters:\n  bandpass_filters: []\n"
                    "detectors:\n  wave_peak_detectors: []\ntriggers:\n  pulse_triggers: []\n",
                    "Failed to parse config file: processor: missing field `enable_debug_logging` at line 2 column 3",
                    ""},
        FailureCase{"bad_polarity", document(kFilters, list({detector("d1", "f1", "sideways")}), "[]"),
                    "Invalid wave_polarity value: 'sideways'. Expected 'upwave' or 'downwave'.", ""},
        FailureCase{"bad_filter_start", document("[{id: f1, f_low: 0.5, f_high: 4.0, start: steadily}]", "[]", "[]"),
                    "Invalid start value: 'steadily'. Expected 'rest' or 'steady'.", ""},
        FailureCase{"missing_filter", document(kFilters, list({detector("d1", "nope")}), "[]"),
                    "Detector references non-existent filter ID: nope", ""},
        FailureCase{"missing_filter_verbose", kMissingFilterFile, "Detector references non-existent filter ID: nope",
                    yellow("Warning: Detector 'd1' references non-existent filter ID: nope")},
        FailureCase{"missing_activation", document(kFilters, kDetectors, list({trigger("nope", "")})),
                    "Trigger references non-existent activation detector ID: nope", ""},
        FailureCase{"missing_inhibition", document(kFilters, kDetectors, list({trigger("d1", "gone")})),
                    "Trigger references non-existent inhibition detector ID: gone", ""},
        FailureCase{"both_missing_names_activation",
                    document(kFilters, kDetectors, list({trigger("nope", "gone")}), {.verbose = true}),
                    "Trigger references non-existent activation detector ID: nope",
                    yellow("Warning: Trigger 't1' references non-existent activation detector ID: nope")},
        // The first failing entry ends the build: the later bad detector is never built.
        FailureCase{"first_failure_wins",
                    document(kFilters, list({detector("d1", "nope"), detector("d2", "f1", "sideways")}), "[]"),
                    "Detector references non-existent filter ID: nope", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FromConfigTest, ReadFailuresCarryTheSystemsDescription) {
  std::filesystem::create_directory("a_directory");
  Result<SignalProcessor> directory = from_config("a_directory");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Failed to read config file: Is a directory");

  // Only "config.yaml" exists; a path with a NUL must not be read as that prefix.
  write_file("config.yaml", document("[]", "[]", "[]"));
  // The length is 11 for "config.yaml", 1 for the NUL and 4 for ".bak". Without it the string
  // constructor would stop at the NUL and name the valid file, and the load would succeed.
  Result<SignalProcessor> with_nul = from_config(std::string("config.yaml\0.bak", 16));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), "Failed to read config file: file name contained an unexpected NUL byte");
}

// Files are refused above 64 MiB before they are read whole: a sparse file by its size, a
// device that never ends while it is read. At the limit itself the file is read and parsed.
TEST_F(FromConfigTest, OversizedFilesFailAtOnce) {
  constexpr std::uintmax_t kLimit = std::uintmax_t{64} << 20;
  const std::string too_large = "Failed to read config file: File too large";
  // One byte over the limit checks the boundary, and 5 GiB checks a size beyond 32 bits. The left
  // operand is std::uintmax_t because 5 << 30 does not fit an int.
  for (const std::uintmax_t size : {kLimit + 1, std::uintmax_t{5} << 30}) {
    // Emptying the file first means that resizing only extends it with zeros, with no data
    // written.
    write_file("sparse.yaml", "");
    std::filesystem::resize_file("sparse.yaml", size);
    Result<SignalProcessor> sparse = from_config("sparse.yaml");
    ASSERT_FALSE(sparse);
    EXPECT_EQ(sparse.error(), too_large) << size;
  }
  Result<SignalProcessor> device = from_config("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), too_large);

  // Shrinks the file from 5 GiB to exactly 64 MiB of NUL bytes. These are valid UTF-8 but no
  // configuration, so an error from the parser proves that the size and encoding checks let them
  // through. Only the prefix is compared, since the rest is the parser's wording.
  std::filesystem::resize_file("sparse.yaml", kLimit);
  Result<SignalProcessor> at_limit = from_config("sparse.yaml");
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().starts_with("Failed to parse config file: ")) << at_limit.error();
}

TEST_F(FromConfigTest, FailureAfterTheLoggerStartedEndsItsThread) {
  write_file("config.yaml", document(kFilters, list({detector("d1", "nope")}), "[]", {.logging = true}));
  Result<SignalProcessor> processor = from_config("config.yaml");
  ASSERT_FALSE(processor);
  EXPECT_EQ(processor.error(), "Detector references non-existent filter ID: nope");
  // The logger's thread may finish slightly after the load returns, so the count is polled. The
  // log is read only then, since an earlier read could miss the shutdown line.
  ASSERT_TRUE(wait_until([] { return running_trigger_logger_count() == 0; }));
  const std::string log = read_file("logs/trigger_debug.log");
  EXPECT_NE(log.find("Signal processor trigger logging started"), std::string::npos);
  EXPECT_NE(log.find("Signal processor trigger logging shut down."), std::string::npos);
}

// The complete example document, with its sections in reverse order: every kind is built
// after the kinds it refers to, whatever the order of the text.
constexpr char kReversedDocument[] = R"(triggers:
  pulse_triggers:
    - id: pulse_a
      activation_detector_id: waves_a
      inhibition_detector_id: waves_b
      inhibition_cooldown_ms: 500.0
      pulse_cooldown_ms: 800.0
detectors:
  wave_peak_detectors:
    - id: waves_a
      filter_id: band_a
      z_score_threshold: 1.5
      sinusoidness_threshold: 0.7
      check_sinusoidness: true
      wave_polarity: downwave
      min_wave_length_ms: 250.0
      max_wave_length_ms: 1000.0
    - id: waves_b
      filter_id: band_b
      z_score_threshold: 3.0
      sinusoidness_threshold: 0.0
      check_sinusoidness: false
      wave_polarity: upwave
filters:
  bandpass_filters:
    - id: band_a
      f_low: 0.5
      f_high: 4.0
    - id: band_b
      f_low: 12.0
      f_high: 16.0
processor:
  verbose: false
  fs: 1000.0
  channel: 3
  enable_debug_logging: false
)";

TEST_F(FromConfigTest, DetectorsAndTriggersListedBeforeTheirReferencesLoad) {
  write_file("config.yaml", kReversedDocument);
  Result<SignalProcessor> processor = from_config("config.yaml");
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor.value().filter_count(), 2u);
  EXPECT_EQ(processor.value().detector_count(), 2u);
  EXPECT_EQ(processor.value().trigger_count(), 1u);
  EXPECT_EQ(processor.value().config().fs, 1000.0);
  EXPECT_EQ(processor.value().config().channel, 3u);
  const ChunkOutput output = processor.value().run_chunk({1.0, 2.0});
  ASSERT_EQ(output.results.size(), 2u);
  // Looks at the second sample for a key of the last filter and one of the trigger, which shows
  // that the parts were connected and not merely counted.
  EXPECT_TRUE(output.results[1].get("filters:band_b:filtered_sample").has_value());
  EXPECT_TRUE(output.results[1].get("triggers:pulse_a:triggered").has_value());
}

TEST_F(FromConfigTest, EmptyListsGiveOnlyTheGlobalKeys) {
  // The detectors' list text is empty, so the document reads "wave_peak_detectors: }", a YAML
  // null. It has to load just like the "[]" of the other two lists.
  write_file("config.yaml", document("[]", "", "[]"));
  Result<SignalProcessor> processor = from_config("config.yaml");
  ASSERT_TRUE(processor) << processor.error();
  const ChunkOutput output = processor.value().run_chunk({0.25, -4.0});
  ASSERT_EQ(output.results.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    std::vector<std::string> keys;
    for (const ResultEntry& entry : output.results[k]) keys.emplace_back(entry.key.text());
    // Sorting makes the comparison independent of the order in which the entries are stored; the
    // expected keys are in alphabetical order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"global:channel", "global:index", "global:raw_sample", "global:timestamp_ms"}));
  }
  EXPECT_EQ(output.results[1].get("global:raw_sample"), -4.0);
  EXPECT_FALSE(output.pulse_time.has_value());
}

// An empty inhibition id is allowed, unlike an unknown one: the trigger is still added, and
// verbose mode prints a blue note instead of a yellow warning.
TEST_F(FromConfigTest, EmptyInhibitionIdLoadsWithTheNoteWhenVerbose) {
  write_file("config.yaml", document(kFilters, kDetectors, kTriggers, {.verbose = true}));
  capture_diagnostics();
  Result<SignalProcessor> processor = from_config("config.yaml");
  EXPECT_EQ(captured_diagnostics(), blue("Trigger 't1' has no inhibition detector."));
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor.value().trigger_count(), 1u);
}

// The filtered output of `file` for a fixed input.
std::vector<double> filtered_output(const std::string& file) {
  write_file("config.yaml", file);
  Result<SignalProcessor> processor = from_config("config.yaml");
  EXPECT_TRUE(processor) << processor.error();
  // ASSERT macros need a function returning void, so this helper records the failure with EXPECT
  // and returns early itself, before the missing value is touched.
  if (!processor) return {};
  // Holds for the document with two entries too: a repeated id must leave one filter, not two.
  EXPECT_EQ(processor.value().filter_count(), 1u);
  std::vector<double> samples;
  for (int k = 0; k < 200; ++k) samples.push_back(std::sin(k * 0.05) + 0.3 * std::sin(k * 0.9));
  const ChunkOutput output = processor.value().run_chunk(samples);
  std::vector<double> filtered;
  for (std::size_t k = 0; k < output.results.size(); ++k) {
    // A missing key becomes NaN, which is unequal even to itself, so an absent output can never
    // pass the equality check of the caller.
    filtered.push_back(output.results[k].get("filters:f1:filtered_sample").value_or(NAN));
  }
  return filtered;
}

TEST_F(FromConfigTest, LaterEntryWithTheSameIdReplacesTheEarlierOne) {
  const std::string earlier = "{id: f1, f_low: 0.5, f_high: 4.0}";
  const std::string later = "{id: f1, f_low: 12.0, f_high: 16.0}";
  const std::vector<double> both = filtered_output(document(list({earlier, later}), "[]", "[]"));
  const std::vector<double> only_later = filtered_output(document(list({later}), "[]", "[]"));
  const std::vector<double> only_earlier = filtered_output(document(list({earlier}), "[]", "[]"));
  // Exact equality is right here: the same filter settings on the same samples repeat the same
  // arithmetic.
  EXPECT_EQ(both, only_later);
  // Guards the check above. If the two bands gave the same output, or every load had failed and
  // returned an empty vector, equality alone would prove nothing.
  EXPECT_NE(both, only_earlier);
}

// ---- Phase detectors, listed next to the wave-peak detectors ----

// A document whose detectors are the wave-peak detector d1 on f1 and the given phase list.
std::string phase_document(const std::string& phase_detectors, const std::string& triggers) {
  std::string text = document(kFilters, kDetectors, triggers);
  const std::string list = "wave_peak_detectors: " + std::string(kDetectors);
  text.replace(text.find(list), list.size(), list + ", phase_detectors: " + phase_detectors);
  return text;
}

// The lower band edge is passed as text, so a row can give a negative number or a word. The
// amplitude threshold of -100 lies far below ordinary z-scores, so amplitude should not hold back
// pulses in these tests.
std::string phase_detector(const std::string& id, const std::string& filter_id, const std::string& f_low = "0.5") {
  return "{id: " + id + ", filter_id: " + filter_id + ", f_low: " + f_low +
         ", f_high: 2.0, window_ms: 2000.0, target_phase_deg: 0.0, lead_ms: 0.0, horizon_ms: 0.0, "
         "amplitude_z_threshold: -100.0, amplitude_time_constant_ms: 60000.0, min_frequency_hz: 0.5, "
         "max_frequency_hz: 2.0}";
}

// A second table for the same test body; its prefix must differ from "Rows". Column 213 in
// phase_field_type follows from the text before the bad value: 33 characters up to the wave-peak
// list, 128 for kDetectors, 19 for the phase key, and 32 for the entry up to "low", 212 in all.
// Any edit to those strings shifts it.
INSTANTIATE_TEST_SUITE_P(
    PhaseRows, FromConfigFailureTest,
    ::testing::Values(
        FailureCase{"phase_missing_filter", phase_document(list({phase_detector("p1", "nope")}), "[]"),
                    "Detector references non-existent filter ID: nope", ""},
        FailureCase{"phase_bad_band", phase_document(list({phase_detector("p1", "f1", "-1")}), "[]"),
                    "Invalid f_low value: -1. Expected a positive number of Hz.", ""},
        FailureCase{"phase_field_type", phase_document(list({phase_detector("p1", "f1", "low")}), "[]"),
                    "Failed to parse config file: detectors.phase_detectors[0].f_low: invalid type: string \"low\", "
                    "expected f64 at line 3 column 213",
                    ""},
        FailureCase{"trigger_on_a_missing_phase_detector",
                    phase_document(list({phase_detector("p1", "f1")}), list({trigger("p2", "")})),
                    "Trigger references non-existent activation detector ID: p2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A trigger fires on a phase detector's pulses as on a wave-peak detector's, and the phase
// detector writes its own keys on every sample.
TEST_F(FromConfigTest, PhaseDetectorDrivesATrigger) {
  // The phase detector p1 activates the trigger and d1 inhibits it, with an inhibition cooldown of
  // zero, so one trigger refers to both kinds of detector.
  write_file("config.yaml", phase_document(list({phase_detector("p1", "f1")}), list({trigger("p1", "d1")})));
  Result<SignalProcessor> processor = from_config("config.yaml");
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor.value().detector_count(), 2u);
  std::vector<double> samples(10000);
  // 10000 samples at 1000 Hz are 10 s. A wave of 0.8 Hz has a period of 1250 samples, so the run
  // holds 8 cycles, and its frequency lies inside the band of f1 and that of p1.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 50.0 * std::cos(2.0 * M_PI * 0.8 * k / 1000.0);
  const ChunkOutput output = processor.value().run_chunk(samples);
  std::size_t fired = 0;
  for (std::size_t k = 0; k < output.results.size(); ++k) {
    // The keys must be present from sample 0, while the window is still filling, so only their
    // presence is checked and not their values.
    for (const char* name : {"phase_deg", "envelope", "frequency_hz", "envelope_z_score"}) {
      ASSERT_TRUE(output.results[k].get(std::string("detectors:p1:") + name).has_value()) << name << " at " << k;
    }
    if (output.results[k].get("triggers:t1:triggered") == 1.0) {
      ++fired;
      // A trigger may fire only on a sample where its activation detector reports a detection.
      EXPECT_EQ(output.results[k].get("detectors:p1:detected"), 1.0);
    }
  }
  // One pulse a cycle once the 2-s window is full: about 0.8 * 8 s.
  EXPECT_GE(fired, 5u);
  // The estimate is 6.4 pulses, so 5 to 7 leaves room for where the window fills within a cycle,
  // yet fails if the trigger fires twice a cycle.
  EXPECT_LE(fired, 7u);
  EXPECT_TRUE(output.pulse_time.has_value());
}

}  // namespace
}  // namespace tidewell
