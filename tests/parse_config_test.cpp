/*
 * Hands YAML texts to parse_config and checks either the Config it returns or the complete error
 * message. Most texts are kExample with one piece swapped by example_with, so the expected result
 * is example_config with one field changed, or a message whose line and column are counted in the
 * edited text. Successful results are compared by expect_same_config, which walks the record
 * descriptions down to single values. Failures share one test body that is instantiated with
 * several tables, from wrong types to deep nesting. Adding or removing a line in kExample or
 * kPhaseList shifts the positions expected in many messages.
 */
#include "config/parse_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tidewell {
namespace {

// Infinity equals itself, so same() needs no special branch for it as it does for NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The configuration file as users write it; the failure cases below edit single lines of it,
// so their positions can be read off this text (line 1 is "processor:").
const std::string kExample = R"(processor:
  verbose: true
  fs: 1000.0
  channel: 3
  enable_debug_logging: false
filters:
  bandpass_filters:
    - id: band_a
      f_low: 0.5
      f_high: 4.0
    - id: band_b
      f_low: 12.0
      f_high: 16.0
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
triggers:
  pulse_triggers:
    - id: pulse_a
      activation_detector_id: waves_a
      inhibition_detector_id: waves_b
      inhibition_cooldown_ms: 500.0
      pulse_cooldown_ms: 800.0
)";

// The example document with the text `from` (whole lines, found once) replaced by `to`.
std::string example_with(std::string_view from, std::string_view to) {
  // Works on a copy, so kExample stays as it is for the other cases.
  std::string text = kExample;
  const std::size_t at = text.find(from);
  // These are EXPECT and not ASSERT checks because a fatal assertion returns without a value,
  // which does not compile in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would make it unclear which line was edited. If the first search failed, at + 1
  // wraps round to 0 and this search finds nothing either, so a missing text is reported once, by
  // the check above.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  // replace() throws std::out_of_range for npos, so after a failed search the text is returned
  // unedited and the failed check above tells why.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The records kExample must read into, written by hand and not parsed, so that the tests do not
// compare the reader with itself. The initialisers are positional: they follow the order in which
// the fields are declared, and swapping two neighbouring numbers would still compile. Change this
// together with kExample.
Config example_config() {
  Config config;
  // In order: verbose, fs, channel, enable_debug_logging.
  config.processor = SignalProcessorConfig{true, 1000.0, 3, false};
  // The optional start is left out of both filters and so stays empty, as kExample does not write
  // it.
  config.filters.bandpass_filters = {{"band_a", 0.5, 4.0}, {"band_b", 12.0, 16.0}};
  // waves_b has no wave length limits in the text, so both must come back as nullopt and not as
  // 0.0, which would be a limit.
  config.detectors.wave_peak_detectors = {{"waves_a", "band_a", 1.5, 0.7, true, "downwave", 250.0, 1000.0},
                                          {"waves_b", "band_b", 3.0, 0.0, false, "upwave", std::nullopt, std::nullopt}};
  // The activation detector comes before the inhibition detector, and the inhibition cooldown
  // (500) before the pulse cooldown (800).
  config.triggers.pulse_triggers = {{"pulse_a", "waves_a", "waves_b", 500.0, 800.0}};
  return config;
}

// Same value, also for NaN and the sign of zero.
bool same(double a, double b) {
  // Plain == falls short twice: NaN differs from itself, and -0.0 equals 0.0. The first half
  // accepts a pair of NaNs whatever their sign or payload; the sign bits separate the zeros, which
  // matters because "-0.0" must read as -0.0 but "-0" as 0.0.
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
bool same(std::optional<double> a, std::optional<double> b) {
  // The order matters: once both are known to be present or both absent, testing a alone is enough
  // before dereferencing the two.
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// False for any type but the vectors matched by the specialisation below; expect_same_value uses
// it to choose between walking a list and comparing a single value.
template <typename T>
inline constexpr bool kIsList = false;
// Must be declared before expect_same_value is instantiated with a vector, or that vector would be
// treated as a single value.
template <typename Item>
inline constexpr bool kIsList<std::vector<Item>> = true;

// Compares two values field by field as the record descriptions list them, so that a field or
// a list added to a record is compared without a word here; `path` names the value in messages.
template <typename Value>
void expect_same_value(const Value& actual, const Value& expected, const std::string& path) {
  // A type counts as a record when RecordDescription has a `fields` tuple for it. For other types
  // the requires expression is simply false and not a compile error, so the next branch is tried.
  // Inside, the fold visits the described fields in order and extends the path with each name,
  // giving for example "config.processor.fs". A field missing from the description is not
  // compared.
  if constexpr (requires { RecordDescription<Value>::fields; }) {
    std::apply(
        [&](const auto&... described) {
          (expect_same_value(actual.*described.member, expected.*described.member, path + "." + described.name), ...);
        },
        RecordDescription<Value>::fields);
  } else if constexpr (kIsList<Value>) {
    // Fatal, since the loop below would otherwise index past the end of the shorter list. It ends
    // only this call: the caller goes on to the record's remaining fields, so one wrong list
    // length does not hide other differences.
    ASSERT_EQ(actual.size(), expected.size()) << path;
    // The index goes into the path, so a difference in the second filter is reported under
    // "config.filters.bandpass_filters[1]".
    for (std::size_t i = 0; i < actual.size(); ++i) {
      expect_same_value(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
    }
  } else if constexpr (std::is_same_v<Value, double> || std::is_same_v<Value, std::optional<double>>) {
    // EXPECT_EQ would fail on two NaNs and accept -0.0 for 0.0, so floating-point fields, optional
    // or not, go through same().
    EXPECT_TRUE(same(actual, expected)) << path;
  } else {
    // What is left is compared with its own ==: text, flags, integers and optionals of types other
    // than double. A new field type therefore needs an equality operator or a branch above.
    EXPECT_EQ(actual, expected) << path;
  }
}

// Starts the walk at the root; "config" becomes the first part of each path printed on a mismatch.
void expect_same_config(const Config& actual, const Config& expected) { expect_same_value(actual, expected, "config"); }

// A name generator for the tables below. The call operator is the template, not the struct, so one
// CaseName() object works for any case type that has a `name` member.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    // The name must consist of letters, digits and underscores and be unique within its table, as
    // GoogleTest builds the test name from it.
    return info.param.name;
  }
};

// ---------------------------------------------------------------------------------------------
// Whole documents that read into records.

struct DocumentCase {
  // Becomes the last part of the test name, as in
  // "Documents/ParseConfigDocumentTest.ReadsRecords/BlockStyle".
  const char* name;
  std::string text;
  // A function and not a ready record: many texts share one expected value, and it is built only
  // when the test runs.
  Config (*expected)();
};

// An inhibition detector is optional by way of an empty string: the field is plain text, so a key
// with nothing after it and a key with '' both end up as "".
Config example_without_inhibition() {
  Config config = example_config();
  // Everything else stays equal to the example, so the test also shows that the empty value does
  // not disturb the cooldowns written after it.
  config.triggers.pulse_triggers[0].inhibition_detector_id.clear();
  return config;
}

// Only the processor is filled in; the lists keep their default of no items. The values differ
// from the example on purpose of coverage: fs is written as the integer 250, and the flags as
// False and TRUE.
Config only_empty_lists() {
  Config config;
  config.processor = SignalProcessorConfig{false, 250.0, 0, true};
  return config;
}

// Each case is a complete text that must be accepted, as opposed to the single-value suites
// further down.
class ParseConfigDocumentTest : public testing::TestWithParam<DocumentCase> {};

// Compares the whole Config, so a value that lands in the wrong record is found even where the
// case is about something else.
TEST_P(ParseConfigDocumentTest, ReadsRecords) {
  const Result<Config> parsed = parse_config(GetParam().text);
  // Must come before value() is used. The streamed error() is evaluated only when the assertion
  // fails, so it is not called on a successful result.
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  expect_same_config(parsed.value(), GetParam().expected());
}

// Most rows are the same configuration in another YAML notation and therefore share
// example_config. Keys match by exact spelling: `FS: 2.0` and `Id: ignored` are unknown keys and
// must not touch fs or id. An unknown key may even be repeated, as `comment` is, while a known one
// may not. A list counts as empty when it is [] or has nothing after the colon.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseConfigDocumentTest,
    testing::Values(
        DocumentCase{"BlockStyle", kExample, example_config},
        DocumentCase{"FlowStyle",
                     "{processor: {verbose: true, fs: 1000.0, channel: 3, enable_debug_logging: false},\n"
                     " filters: {bandpass_filters: [{id: band_a, f_low: 0.5, f_high: 4.0},\n"
                     "                              {id: band_b, f_low: 12.0, f_high: 16.0}]},\n"
                     " detectors: {wave_peak_detectors: [\n"
                     "   {id: waves_a, filter_id: band_a, z_score_threshold: 1.5, sinusoidness_threshold: 0.7,\n"
                     "    check_sinusoidness: true, wave_polarity: downwave, min_wave_length_ms: 250.0,\n"
                     "    max_wave_length_ms: 1000.0},\n"
                     "   {id: waves_b, filter_id: band_b, z_score_threshold: 3.0, sinusoidness_threshold: 0.0,\n"
                     "    check_sinusoidness: false, wave_polarity: upwave}]},\n"
                     " triggers: {pulse_triggers: [{id: pulse_a, activation_detector_id: waves_a,\n"
                     "   inhibition_detector_id: waves_b, inhibition_cooldown_ms: 500.0,\n"
                     "   pulse_cooldown_ms: 800.0}]}}\n",
                     example_config},
        // Keys in any order, quoted keys, and unknown keys of every shape (repeated, nested,
        // holding aliases) skipped without a message.
        DocumentCase{"ReorderedWithUnknownKeys",
                     "unused: &shared [1, 2]\n"
                     "comment: first\n"
                     "triggers:\n"
                     "  pulse_triggers:\n"
                     "    - pulse_cooldown_ms: 800.0\n"
                     "      inhibition_cooldown_ms: 500.0\n"
                     "      note: {deep: [1, [2, {x: y}]]}\n"
                     "      inhibition_detector_id: waves_b\n"
                     "      activation_detector_id: waves_a\n"
                     "      id: pulse_a\n"
                     "detectors:\n"
                     "  wave_peak_detectors:\n"
                     "    - {wave_polarity: downwave, id: waves_a, filter_id: band_a, z_score_threshold: 1.5,\n"
                     "       max_wave_length_ms: 1000.0, min_wave_length_ms: 250.0,\n"
                     "       sinusoidness_threshold: 0.7, check_sinusoidness: true}\n"
                     "    - id: waves_b\n"
                     "      wave_polarity: upwave\n"
                     "      check_sinusoidness: false\n"
                     "      Id: ignored\n"
                     "      sinusoidness_threshold: 0.0\n"
                     "      z_score_threshold: 3.0\n"
                     "      filter_id: band_b\n"
                     "  comment: |\n"
                     "    a block scalar\n"
                     "filters:\n"
                     "  \"bandpass_filters\":\n"
                     "    - {'f_high': 4.0, f_low: 0.5, id: band_a, comment: *shared}\n"
                     "    - {f_high: 16.0, f_low: 12.0, id: band_b}\n"
                     "comment: second\n"
                     "processor:\n"
                     "  enable_debug_logging: false\n"
                     "  channel: 3\n"
                     "  fs: 1000.0\n"
                     "  verbose: true\n"
                     "  FS: 2.0\n",
                     example_config},
        // The processor mapping given through an anchor, a detector copied through an alias.
        DocumentCase{"AnchorsAndAliases",
                     "defaults: &settings\n"
                     "  verbose: true\n"
                     "  fs: 1000.0\n"
                     "  channel: 3\n"
                     "  enable_debug_logging: false\n"
                     "processor: *settings\n"
                     "filters:\n"
                     "  bandpass_filters:\n"
                     "    - &first {id: band_a, f_low: &low 0.5, f_high: 4.0}\n"
                     "    - {id: band_b, f_low: 12.0, f_high: 16.0}\n"
                     "detectors:\n"
                     "  wave_peak_detectors:\n"
                     "    - id: waves_a\n"
                     "      filter_id: band_a\n"
                     "      z_score_threshold: 1.5\n"
                     "      sinusoidness_threshold: 0.7\n"
                     "      check_sinusoidness: true\n"
                     "      wave_polarity: downwave\n"
                     "      min_wave_length_ms: 250.0\n"
                     "      max_wave_length_ms: 1000.0\n"
                     "    - id: waves_b\n"
                     "      filter_id: band_b\n"
                     "      z_score_threshold: 3.0\n"
                     "      sinusoidness_threshold: 0.0\n"
                     "      check_sinusoidness: false\n"
                     "      wave_polarity: upwave\n"
                     "triggers:\n"
                     "  pulse_triggers:\n"
                     "    - id: pulse_a\n"
                     "      activation_detector_id: waves_a\n"
                     "      inhibition_detector_id: waves_b\n"
                     "      inhibition_cooldown_ms: 500.0\n"
                     "      pulse_cooldown_ms: 800.0\n",
                     example_config},
        DocumentCase{"ExplicitDocumentMarkers", "%YAML 1.1\n---\n" + kExample + "...\n", example_config},
        DocumentCase{"CommentAfterEndMarker", kExample + "...\n# the end\n", example_config},
        DocumentCase{"ByteOrderMark", "\xEF\xBB\xBF" + kExample, example_config},
        DocumentCase{"NoInhibitionWrittenEmpty",
                     example_with("      inhibition_detector_id: waves_b\n", "      inhibition_detector_id:\n"),
                     example_without_inhibition},
        DocumentCase{"NoInhibitionWrittenQuoted",
                     example_with("      inhibition_detector_id: waves_b\n", "      inhibition_detector_id: ''\n"),
                     example_without_inhibition},
        DocumentCase{"EmptyLists",
                     "processor: {verbose: False, fs: 250, channel: 0, enable_debug_logging: TRUE}\n"
                     "filters:\n"
                     "  bandpass_filters: []\n"
                     "detectors:\n"
                     "  wave_peak_detectors:\n"
                     "triggers: {pulse_triggers: }\n",
                     only_empty_lists}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Scalars read into fields: one line of the example document changed.

struct FloatCase {
  // The cases in this table differ only in how the number is spelled.
  const char* name;
  // Pasted unchanged after "  fs: ", so it may hold a sign, a comment or any other YAML text that
  // fits on the line.
  std::string written;
  // Compared through same(), so a row can expect NaN or a negative zero.
  double expected;
};

// fs stands in for the floating-point fields: its line is short and occurs once in the example.
class ParseConfigFloatTest : public testing::TestWithParam<FloatCase> {};

// The pattern includes the two leading spaces and the line end, so the whole line is replaced and
// the rest of the document stays valid.
TEST_P(ParseConfigFloatTest, ReadsFs) {
  const Result<Config> parsed = parse_config(example_with("  fs: 1000.0\n", "  fs: " + GetParam().written + "\n"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Streams the value that was read, because EXPECT_TRUE on its own would print no more than
  // "false".
  EXPECT_TRUE(same(parsed.value().processor.fs, GetParam().expected)) << parsed.value().processor.fs;
}

// Some rows look alike but take different paths. "-0" is an integer and gives 0.0, while "-0.0" is
// a float and keeps its sign. "01.5" is accepted although "007" is refused as an f64 in the
// failure table. "1e-400" quietly becomes 0.0, whereas "1e400" is an error. The 39-digit integer
// is 2^128 - 1, whose nearest double is 2^128.
INSTANTIATE_TEST_SUITE_P(
    Floats, ParseConfigFloatTest,
    testing::Values(
        FloatCase{"Integer", "1000", 1000.0}, FloatCase{"PlusSign", "+1000.5", 1000.5},
        FloatCase{"Negative", "-2.5", -2.5}, FloatCase{"NegativeZero", "-0.0", -0.0},
        FloatCase{"IntegerNegativeZero", "-0", 0.0}, FloatCase{"Exponent", "1e3", 1000.0},
        FloatCase{"SignedExponent", "2.5E-3", 0.0025}, FloatCase{"TrailingPoint", "5.", 5.0},
        FloatCase{"LeadingPoint", ".5", 0.5}, FloatCase{"LeadingZeroWithFraction", "01.5", 1.5},
        FloatCase{"Underflow", "1e-400", 0.0}, FloatCase{"Largest", "1.7976931348623157e308", 1.7976931348623157e308},
        FloatCase{"Inf", ".inf", kInf}, FloatCase{"PlusInf", "+.Inf", kInf}, FloatCase{"UpperInf", ".INF", kInf},
        FloatCase{"MinusInf", "-.inf", -kInf}, FloatCase{"MinusUpperInf", "-.INF", -kInf},
        FloatCase{"NaN", ".nan", std::numeric_limits<double>::quiet_NaN()},
        FloatCase{"MixedNaN", ".NaN", std::numeric_limits<double>::quiet_NaN()}, FloatCase{"Hexadecimal", "0x10", 16.0},
        // Beyond 64 bits an integer still reads, rounded to the nearest double.
        FloatCase{"HugeInteger", "340282366920938463463374607431768211455", 3.402823669209385e38},
        FloatCase{"BeyondIntegers", "1000000000000000000000000000000000000000000", 1e42},
        FloatCase{"WithComment", "1000.0  # Hz", 1000.0}),
    CaseName());

// Spellings of an unsigned integer that must be accepted; refused ones are in the Scalars failure
// table.
struct ChannelCase {
  const char* name;
  std::string written;
  // As wide as the field itself, so the largest value, 2^64 - 1, can be expected exactly. A double
  // could not hold it.
  std::uint64_t expected;
};

// channel is the only integer field among the records tested here.
class ParseConfigChannelTest : public testing::TestWithParam<ChannelCase> {};

// Same scheme as ReadsFs, with an exact comparison since integers have neither NaN nor a signed
// zero.
TEST_P(ParseConfigChannelTest, ReadsChannel) {
  const Result<Config> parsed = parse_config(example_with("  channel: 3\n", "  channel: " + GetParam().written + "\n"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().processor.channel, GetParam().expected);
}

// Bases are marked by prefix: 0x1F is 1 * 16 + 15 = 31, 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5.
// A plus sign may stand before the prefix. "-0" is accepted because its value is zero, while "-1"
// is an error. The last two rows are the upper limit, in decimal and in hexadecimal.
INSTANTIATE_TEST_SUITE_P(Channels, ParseConfigChannelTest,
                         testing::Values(ChannelCase{"Zero", "0", 0}, ChannelCase{"PlusSign", "+7", 7},
                                         ChannelCase{"Hex", "0x1F", 31}, ChannelCase{"HexUpperDigits", "0xfF", 255},
                                         ChannelCase{"PlusHex", "+0x10", 16}, ChannelCase{"Octal", "0o17", 15},
                                         ChannelCase{"Binary", "0b101", 5}, ChannelCase{"NegativeZero", "-0", 0},
                                         ChannelCase{"Largest", "18446744073709551615", 18446744073709551615u},
                                         ChannelCase{"LargestHex", "0xFFFFFFFFFFFFFFFF", 18446744073709551615u}),
                         CaseName());

// Ways to leave a numeric limit unset, next to two ways to set it.
struct OptionalCase {
  const char* name;
  std::string line;  // replaces "min_wave_length_ms: 250.0"; empty to leave the key out
  // nullopt means that no limit was given, which must stay distinct from a limit of 0.0.
  std::optional<double> expected;
};

// min_wave_length_ms stands in for the optional floating-point fields.
class ParseConfigOptionalTest : public testing::TestWithParam<OptionalCase> {};

// A row holds the whole "key: value" text and not just the value, because leaving the key out
// altogether is one of the cases.
TEST_P(ParseConfigOptionalTest, ReadsMinWaveLength) {
  // Six spaces line the key up with the other fields of the list entry. An empty line text
  // replaces the original with nothing, line end included, so no blank line is left behind.
  const std::string line = GetParam().line.empty() ? "" : "      " + GetParam().line + "\n";
  const Result<Config> parsed = parse_config(example_with("      min_wave_length_ms: 250.0\n", line));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Looks at the first detector, the only one that has this key in the example. The optional
  // overload of same() requires both to be absent or both to hold the same value.
  EXPECT_TRUE(same(parsed.value().detectors.wave_peak_detectors[0].min_wave_length_ms, GetParam().expected));
}

// Null is recognised as nothing at all, ~, null, Null or NULL, and each gives nullopt. The row
// with 0 guards against a reader that treats zero as unset.
INSTANTIATE_TEST_SUITE_P(Optionals, ParseConfigOptionalTest,
                         testing::Values(OptionalCase{"LeftOut", "", std::nullopt},
                                         OptionalCase{"NothingAfterColon", "min_wave_length_ms:", std::nullopt},
                                         OptionalCase{"Tilde", "min_wave_length_ms: ~", std::nullopt},
                                         OptionalCase{"Null", "min_wave_length_ms: null", std::nullopt},
                                         OptionalCase{"CapitalNull", "min_wave_length_ms: Null", std::nullopt},
                                         OptionalCase{"UpperNull", "min_wave_length_ms: NULL", std::nullopt},
                                         OptionalCase{"ZeroIsALimit", "min_wave_length_ms: 0", 0.0},
                                         OptionalCase{"Value", "min_wave_length_ms: 125.5", 125.5}),
                         CaseName());

// Cases for an optional text field, where null, empty text and the word "null" must be kept apart.
struct StartCase {
  const char* name;
  // Added after the f_high line and not swapped for an existing one, since kExample has no start
  // key.
  std::string line;  // follows "f_high: 4.0" of the first filter; empty to leave the key out
  // Three outcomes are possible: nullopt for no value, "" for a quoted empty text, and any other
  // text as written.
  std::optional<std::string> expected;
};

// Covers what the plain text suite cannot: for a required text an unquoted null is the word
// itself, for an optional one it means absent.
class ParseConfigStartTest : public testing::TestWithParam<StartCase> {};

// The new line must sit inside the first list entry, hence its place after that entry's f_high and
// its six spaces of indentation.
TEST_P(ParseConfigStartTest, ReadsFilterStart) {
  const std::string line = GetParam().line.empty() ? "" : "      " + GetParam().line + "\n";
  // The replacement repeats the f_high line before adding the new one, because that field is
  // required and must survive the edit.
  const Result<Config> parsed = parse_config(example_with("      f_high: 4.0\n", "      f_high: 4.0\n" + line));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().filters.bandpass_filters[0].start, GetParam().expected);
  // The second filter has no start, so a value carried over from the first record would show up
  // here.
  EXPECT_EQ(parsed.value().filters.bandpass_filters[1].start, std::nullopt);
}

// The reader takes any text; which ones the filter accepts is the filter's to say.
INSTANTIATE_TEST_SUITE_P(
    Starts, ParseConfigStartTest,
    testing::Values(StartCase{"LeftOut", "", std::nullopt}, StartCase{"NothingAfterColon", "start:", std::nullopt},
                    StartCase{"Tilde", "start: ~", std::nullopt}, StartCase{"Null", "start: null", std::nullopt},
                    StartCase{"QuotedNullIsText", "start: 'null'", "null"},
                    StartCase{"QuotedEmptyIsText", "start: ''", ""}, StartCase{"Steady", "start: steady", "steady"},
                    StartCase{"Rest", "start: rest  # the default", "rest"}, StartCase{"Word", "start: true", "true"}),
    CaseName());

// Spellings of a required text value, many of which would be another type in another field.
struct TextCase {
  const char* name;
  // May span several lines, as the block scalars do; the test adds the final line end.
  std::string written;
  std::string expected;
};

// The id of the first filter stands in for the required text fields.
class ParseConfigTextTest : public testing::TestWithParam<TextCase> {};

// The "    - " prefix is needed to find the line once: without it the text would also match inside
// "filter_id: band_a". The detector waves_a goes on naming band_a after the filter is renamed, and
// the text must still read, so the reader does not check that a filter_id refers to an existing
// filter.
TEST_P(ParseConfigTextTest, ReadsId) {
  const Result<Config> parsed =
      parse_config(example_with("    - id: band_a\n", "    - id: " + GetParam().written + "\n"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().filters.bandpass_filters[0].id, GetParam().expected);
}

// The field decides the type, so 007, 1.50, true and ~ are kept exactly as written and are not
// converted and printed again. In single quotes a doubled quote stands for one. A block scalar
// must be indented deeper than the entry's keys, hence eight spaces; "|" keeps its line ends, and
// ">-" joins the lines with a space and drops the last line end.
INSTANTIATE_TEST_SUITE_P(Texts, ParseConfigTextTest,
                         testing::Values(TextCase{"Integer", "12", "12"}, TextCase{"LeadingZeros", "007", "007"},
                                         TextCase{"Float", "1.50", "1.50"}, TextCase{"Bool", "true", "true"},
                                         TextCase{"Tilde", "~", "~"}, TextCase{"Null", "null", "null"},
                                         TextCase{"Nothing", "", ""}, TextCase{"SingleQuoted", "'it''s'", "it's"},
                                         TextCase{"DoubleQuoted", "\"a\\tb\"", "a\tb"},
                                         TextCase{"Spaces", "band a  # comment", "band a"},
                                         TextCase{"Literal", "|\n        two\n        lines", "two\nlines\n"},
                                         TextCase{"Folded", ">-\n        one\n        line", "one line"},
                                         TextCase{"Utf8", "bänd_α", "bänd_α"}),
                         CaseName());

// ---------------------------------------------------------------------------------------------
// Failures, each with its whole message.

struct FailureCase {
  // Several tables feed this one suite; names need to be unique only within a table, as the
  // instantiation name is put in front.
  const char* name;
  // Often just a fragment of a configuration: reading stops at the first error, so what would
  // follow it can be left out.
  std::string text;
  // The entire message, with the path to the value and the position where one is given. Lines and
  // columns count from 1, while the byte positions in encoding errors count from 0.
  std::string message;
};

// Shared by the Documents, Scalars, Syntax, Hostile and PhaseLists tables.
class ParseConfigFailureTest : public testing::TestWithParam<FailureCase> {};

// An exact comparison: a change in wording, path or position fails the test even if the text is
// still refused.
TEST_P(ParseConfigFailureTest, FailsWithMessage) {
  const Result<Config> parsed = parse_config(GetParam().text);
  // Fatal, so that error() is not asked for when the text was accepted by mistake.
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), GetParam().message);
}

std::string without_triggers() { return kExample.substr(0, kExample.find("triggers:")); }

// The processor mapping with one value; errors in it come before the missing keys.
std::string processor_with(std::string_view line) { return "processor:\n  " + std::string(line) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseConfigFailureTest,
    testing::Values(
        FailureCase{"MissingEnableDebugLogging", example_with("  enable_debug_logging: false\n", ""),
                    "processor: missing field `enable_debug_logging` at line 2 column 3"},
        FailureCase{"MissingTriggers", without_triggers(), "missing field `triggers`"},
        FailureCase{"TriggersWithNothing", without_triggers() + "triggers:\n",
                    "triggers: missing field `pulse_triggers` at line 30 column 10"},
        FailureCase{"RequiredKeysInDeclaredOrder", "processor:\n  channel: 3\n  fs: 1.0\n",
                    "processor: missing field `verbose` at line 2 column 3"},
        FailureCase{"KeyCaseMatters", example_with("  fs: 1000.0\n", "  Fs: 1000.0\n"),
                    "processor: missing field `fs` at line 2 column 3"},
        FailureCase{"DuplicateField", example_with("      f_high: 4.0\n", "      f_low: 4.0\n"),
                    "filters.bandpass_filters[0]: duplicate field `f_low` at line 8 column 7"},
        FailureCase{"DuplicateBeforeItsValue", "processor: {fs: 1.0, fs: [bad]}",
                    "processor: duplicate field `fs` at line 1 column 12"},
        FailureCase{"DuplicateRootKey",
                    "processor: {verbose: true, fs: 1, channel: 1, enable_debug_logging: true}\nprocessor: 1\n",
                    "duplicate field `processor`"},
        FailureCase{"DuplicateOptionalNull",
                    example_with("      max_wave_length_ms: 1000.0\n", "      min_wave_length_ms: ~\n"),
                    "detectors.wave_peak_detectors[0]: duplicate field `min_wave_length_ms` at line 16 column 7"},
        FailureCase{"EntryAsScalar",
                    example_with("    - id: band_a\n      f_low: 0.5\n      f_high: 4.0\n", "    - 5\n"),
                    "filters.bandpass_filters[0]: invalid type: integer `5`, expected struct BandPassFilterConfig at "
                    "line 8 column 7"},
        FailureCase{"SecondEntryValue", example_with("      f_low: 12.0\n", "      f_low: twelve\n"),
                    "filters.bandpass_filters[1].f_low: invalid type: string \"twelve\", expected f64 at line 12 "
                    "column 14"},
        FailureCase{"StartAsSequence",
                    example_with("      f_high: 4.0\n", "      f_high: 4.0\n      start: [steady]\n"),
                    "filters.bandpass_filters[0].start: invalid type: sequence, expected a string at line 11 "
                    "column 14"},
        FailureCase{"MissingInEntry", example_with("      pulse_cooldown_ms: 800.0\n", ""),
                    "triggers.pulse_triggers[0]: missing field `pulse_cooldown_ms` at line 32 column 7"},
        FailureCase{"RootScalar", "hello\n", "invalid type: string \"hello\", expected struct Config"},
        FailureCase{"RootSequence", "- processor\n", "invalid type: sequence, expected struct Config"},
        FailureCase{"RootNull", "null\n", "invalid type: unit value, expected struct Config"},
        FailureCase{"EmptyDocument", "---\n", "missing field `processor` at line 2 column 1"},
        FailureCase{"SectionSequence", "processor: [verbose]\n",
                    "processor: invalid type: sequence, expected struct SignalProcessorConfig at line 1 column 12"},
        FailureCase{"SectionTilde", "processor: ~\n",
                    "processor: invalid type: unit value, expected struct SignalProcessorConfig at line 1 column 12"},
        FailureCase{"SectionQuotedEmpty", "filters: ''\n",
                    "filters: invalid type: string \"\", expected struct FiltersConfig at line 1 column 10"},
        FailureCase{"DetectorEntrySequence", "detectors:\n  wave_peak_detectors:\n    - [a]\n",
                    "detectors.wave_peak_detectors[0]: invalid type: sequence, expected struct "
                    "WavePeakDetectorConfig at line 3 column 7"},
        FailureCase{"TriggerEntryNull", "triggers: {pulse_triggers: [null]}\n",
                    "triggers.pulse_triggers[0]: invalid type: unit value, expected struct PulseTriggerConfig at line "
                    "1 column 29"},
        FailureCase{"TriggersAsMapping", "triggers: {pulse_triggers: {}}\n",
                    "triggers.pulse_triggers: invalid type: map, expected a sequence at line 1 column 28"},
        FailureCase{"ListAsNull", "filters:\n  bandpass_filters: null\n",
                    "filters.bandpass_filters: invalid type: unit value, expected a sequence at line 2 column 21"},
        FailureCase{"ListAsText", "detectors: {wave_peak_detectors: none}\n",
                    "detectors.wave_peak_detectors: invalid type: string \"none\", expected a sequence at line 1 "
                    "column 34"},
        FailureCase{"KeyIsSequence", "{[processor]: 1}\n",
                    "invalid type: sequence, expected field identifier at line 1 column 2"},
        FailureCase{"KeyIsMapping", "processor:\n  ? {a: 1}\n  : 2\n",
                    "processor: invalid type: map, expected field identifier at line 2 column 5"},
        FailureCase{"FirstDocumentFailsFirst", "processor: 1\n---\nprocessor: 2\n",
                    "processor: invalid type: integer `1`, expected struct SignalProcessorConfig at line 1 column 12"},
        // An alias stands for its anchor's node, so positions are the anchor's.
        FailureCase{"AliasedWrongValue", "x: &bad yes\nprocessor:\n  verbose: *bad\n",
                    "processor.verbose: invalid type: string \"yes\", expected a boolean at line 1 column 4"},
        FailureCase{"AliasOfEnclosingMapping", "filters: &f {bandpass_filters: [*f]}\n",
                    "filters.bandpass_filters[0]: missing field `id` at line 1 column 10"}),
    CaseName());

// Positions here are those of the value: after "  verbose: " or "  channel: " it starts at column
// 12, after "  fs: " at column 7, and an empty value is placed right behind the colon. The message
// names the type the text would have by itself. So 2^64 is still an integer, but 2^128 is called a
// floating point and is printed with its shortest digits and zeros. Quoted values are strings even
// where their text is a number. Floats are printed without an exponent, as 1e-7 shows.
INSTANTIATE_TEST_SUITE_P(
    Scalars, ParseConfigFailureTest,
    testing::Values(
        FailureCase{"BoolFromInteger", example_with("  verbose: true\n", "  verbose: 1\n"),
                    "processor.verbose: invalid type: integer `1`, expected a boolean at line 2 column 12"},
        FailureCase{"BoolFromYes", processor_with("verbose: yes"),
                    "processor.verbose: invalid type: string \"yes\", expected a boolean at line 2 column 12"},
        FailureCase{"BoolFromOff", processor_with("verbose: off"),
                    "processor.verbose: invalid type: string \"off\", expected a boolean at line 2 column 12"},
        FailureCase{"BoolOddCase", processor_with("verbose: tRUE"),
                    "processor.verbose: invalid type: string \"tRUE\", expected a boolean at line 2 column 12"},
        FailureCase{"BoolQuoted", processor_with("verbose: 'true'"),
                    "processor.verbose: invalid type: string \"true\", expected a boolean at line 2 column 12"},
        FailureCase{"BoolNothing", "processor:\n  verbose:\n  fs: 1.0\n",
                    "processor.verbose: invalid type: unit value, expected a boolean at line 2 column 11"},
        FailureCase{"BoolFloat", processor_with("verbose: 1.5"),
                    "processor.verbose: invalid type: floating point `1.5`, expected a boolean at line 2 column 12"},
        FailureCase{"BoolSequence", processor_with("verbose: [true]"),
                    "processor.verbose: invalid type: sequence, expected a boolean at line 2 column 12"},
        FailureCase{"ChannelNegative", example_with("  channel: 3\n", "  channel: -1\n"),
                    "processor.channel: invalid type: integer `-1`, expected u64 at line 4 column 12"},
        FailureCase{"ChannelLeadingZero", example_with("  channel: 3\n", "  channel: 012\n"),
                    "processor.channel: invalid type: string \"012\", expected u64 at line 4 column 12"},
        FailureCase{"ChannelFloat", example_with("  channel: 3\n", "  channel: 1.0\n"),
                    "processor.channel: invalid type: floating point `1.0`, expected u64 at line 4 column 12"},
        FailureCase{"ChannelTooLarge", processor_with("channel: 18446744073709551616"),
                    "processor.channel: invalid type: integer `18446744073709551616`, expected u64 at line 2 column "
                    "12"},
        FailureCase{"ChannelBeyond128Bits", processor_with("channel: 340282366920938463463374607431768211456"),
                    "processor.channel: invalid type: floating point `340282366920938500000000000000000000000.0`, "
                    "expected u64 at line 2 column 12"},
        FailureCase{"ChannelNegativeHex", processor_with("channel: -0x1F"),
                    "processor.channel: invalid type: integer `-31`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelExponent", processor_with("channel: 1e3"),
                    "processor.channel: invalid type: floating point `1000.0`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelSmallFloat", processor_with("channel: 1e-7"),
                    "processor.channel: invalid type: floating point `0.0000001`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelNegativeZeroFloat", processor_with("channel: -0.0"),
                    "processor.channel: invalid type: floating point `-0.0`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelInf", processor_with("channel: -.inf"),
                    "processor.channel: invalid type: floating point `-inf`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelNaN", processor_with("channel: .NAN"),
                    "processor.channel: invalid type: floating point `NaN`, expected u64 at line 2 column 12"},
        FailureCase{"ChannelEmptyHex", processor_with("channel: 0x"),
                    "processor.channel: invalid type: string \"0x\", expected u64 at line 2 column 12"},
        FailureCase{"ChannelSignedHex", processor_with("channel: 0x-1"),
                    "processor.channel: invalid type: string \"0x-1\", expected u64 at line 2 column 12"},
        FailureCase{"ChannelBadOctal", processor_with("channel: 0o8"),
                    "processor.channel: invalid type: string \"0o8\", expected u64 at line 2 column 12"},
        FailureCase{"ChannelUnderscore", processor_with("channel: 1_000"),
                    "processor.channel: invalid type: string \"1_000\", expected u64 at line 2 column 12"},
        FailureCase{"ChannelQuoted", processor_with("channel: \"3\""),
                    "processor.channel: invalid type: string \"3\", expected u64 at line 2 column 12"},
        FailureCase{"ChannelBool", processor_with("channel: false"),
                    "processor.channel: invalid type: boolean `false`, expected u64 at line 2 column 12"},
        FailureCase{"FsQuoted", example_with("  fs: 1000.0\n", "  fs: \"1000\"\n"),
                    "processor.fs: invalid type: string \"1000\", expected f64 at line 3 column 7"},
        FailureCase{"FsTooLarge", processor_with("fs: 1e400"),
                    "processor.fs: invalid type: string \"1e400\", expected f64 at line 2 column 7"},
        FailureCase{"FsTooLargeNegative", processor_with("fs: -1e400"),
                    "processor.fs: invalid type: string \"-1e400\", expected f64 at line 2 column 7"},
        FailureCase{"FsBareInf", processor_with("fs: inf"),
                    "processor.fs: invalid type: string \"inf\", expected f64 at line 2 column 7"},
        FailureCase{"FsBareNaN", processor_with("fs: nan"),
                    "processor.fs: invalid type: string \"nan\", expected f64 at line 2 column 7"},
        FailureCase{"FsSignedNaN", processor_with("fs: -.nan"),
                    "processor.fs: invalid type: string \"-.nan\", expected f64 at line 2 column 7"},
        FailureCase{"FsDoubleSign", processor_with("fs: +-1"),
                    "processor.fs: invalid type: string \"+-1\", expected f64 at line 2 column 7"},
        FailureCase{"FsLeadingZeros", processor_with("fs: 007"),
                    "processor.fs: invalid type: string \"007\", expected f64 at line 2 column 7"},
        FailureCase{"FsNothing", "processor:\n  fs:\n",
                    "processor.fs: invalid type: unit value, expected f64 at line 2 column 6"},
        FailureCase{"FsTilde", processor_with("fs: ~"),
                    "processor.fs: invalid type: unit value, expected f64 at line 2 column 7"},
        FailureCase{"FsBool", processor_with("fs: True"),
                    "processor.fs: invalid type: boolean `true`, expected f64 at line 2 column 7"},
        FailureCase{"FsMapping", processor_with("fs: {hz: 1000}"),
                    "processor.fs: invalid type: map, expected f64 at line 2 column 7"},
        FailureCase{"FsBlockScalar", "processor:\n  fs: |\n    1000\n",
                    "processor.fs: invalid type: string \"1000\\n\", expected f64 at line 2 column 7"},
        FailureCase{"FsStringTag", processor_with("fs: !!str 1000"),
                    "processor.fs: invalid type: string \"1000\", expected f64 at line 2 column 7"},
        FailureCase{"FsEscapedText", processor_with("fs: \"a\\\"b\\\\c\\td\\e\""),
                    "processor.fs: invalid type: string \"a\\\"b\\\\c\\td\\u{1b}\", expected f64 at line 2 column 7"},
        FailureCase{"OptionalFloatText", "detectors: {wave_peak_detectors: [{min_wave_length_ms: short}]}\n",
                    "detectors.wave_peak_detectors[0].min_wave_length_ms: invalid type: string \"short\", expected f64 "
                    "at line 1 column 56"},
        FailureCase{"OptionalFloatSequence", "detectors: {wave_peak_detectors: [{max_wave_length_ms: []}]}\n",
                    "detectors.wave_peak_detectors[0].max_wave_length_ms: invalid type: sequence, expected f64 at line "
                    "1 column 56"},
        FailureCase{"TextFromSequence", "filters: {bandpass_filters: [{id: [a]}]}\n",
                    "filters.bandpass_filters[0].id: invalid type: sequence, expected a string at line 1 column 35"},
        FailureCase{"TextFromMapping", "triggers:\n  pulse_triggers:\n    - id:\n        name: t\n",
                    "triggers.pulse_triggers[0].id: invalid type: map, expected a string at line 4 column 9"}),
    CaseName());

// A complete first document settles the outcome: whatever follows it, even broken text, gives the
// message about more than one document. The row with the NUL byte passes the length 5, because a
// std::string built from the bare literal would stop at that byte. Byte positions count from 0: in
// "a: 1\n\xff" the bad byte is number 5. As with other errors, one at the very start is reported
// without a position.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseConfigFailureTest,
    testing::Values(
        FailureCase{"EmptyText", "", "EOF while parsing a value"},
        FailureCase{"OnlyComments", "# nothing here\n\n", "EOF while parsing a value"},
        FailureCase{"TwoDocuments", kExample + "---\n" + kExample,
                    "deserializing from YAML containing more than one document is not supported"},
        FailureCase{"SecondDocumentAfterEnd", kExample + "...\n---\n",
                    "deserializing from YAML containing more than one document is not supported"},
        FailureCase{"SecondDocumentAfterEndMarkerOnly", kExample + "...\n" + kExample,
                    "deserializing from YAML containing more than one document is not supported"},
        FailureCase{"SecondDocumentBroken", kExample + "--- [\n",
                    "deserializing from YAML containing more than one document is not supported"},
        FailureCase{"UnclosedFlowSequence", "note: [1\n",
                    "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
                    "column 7"},
        FailureCase{"UnclosedQuote", "processor: 'x\n",
                    "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 "
                    "column 12"},
        FailureCase{"TabIndent", "processor:\n\tverbose: true\n",
                    "found character that cannot start any token at line 2 column 1, while scanning for the next "
                    "token"},
        FailureCase{"ValueAfterValue", "note: fs: 1\n",
                    "mapping values are not allowed in this context at line 1 column 9"},
        FailureCase{"BadEscape", "processor: \"\\q\"\n",
                    "found unknown escape character at line 1 column 13, while parsing a quoted scalar at line 1 "
                    "column 12"},
        FailureCase{"InvalidUtf8AtStart", "\xff", "invalid leading UTF-8 octet"},
        FailureCase{"InvalidUtf8Later", "a: 1\n\xff", "invalid leading UTF-8 octet at position 5"},
        FailureCase{"NulByte", std::string("a: \0\n", 5), "control characters are not allowed at position 3"},
        FailureCase{"UnknownAnchor", "processor: *settings\n", "unknown anchor at line 1 column 12"},
        FailureCase{"AliasBeforeAnchor", "processor: *p\nx: &p {}\n", "unknown anchor at line 1 column 12"},
        FailureCase{"UnknownAnchorAtStart", "*p\n", "unknown anchor"},
        // Failures come in the order of the text: an earlier wrong value before a later
        // syntax error, a syntax error before the missing keys of the mapping it breaks.
        FailureCase{"WrongValueBeforeSyntaxError", "processor:\n  verbose: 1\n  fs: [\n",
                    "processor.verbose: invalid type: integer `1`, expected a boolean at line 2 column 12"},
        FailureCase{"SyntaxErrorBeforeMissingKeys", "processor:\n  verbose: true\n  note: [\n",
                    "did not find expected node content at line 4 column 1, while parsing a flow node"},
        FailureCase{"UnknownAnchorBeforeMissingKeys", "processor:\n  note: *nothing\n",
                    "unknown anchor at line 2 column 9"},
        // Text after the root node can only be the start of another document.
        FailureCase{"TextAfterCompleteDocument",
                    "{processor: {verbose: true, fs: 1, channel: 1, enable_debug_logging: true},\n"
                    " filters: {bandpass_filters: []}, detectors: {wave_peak_detectors: []},\n"
                    " triggers: {pulse_triggers: []}}\n"
                    "]\n",
                    "deserializing from YAML containing more than one document is not supported"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Hostile files: bounded nesting and alias expansion, each failing at once with a message.

std::string repeated(std::string_view piece, std::size_t count) {
  // Appends in place, so that even a million pieces are built in linear time. A count of 0 gives
  // an empty text.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.append(piece);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ParseConfigFailureTest,
    testing::Values(
        // 128 levels (the root mapping and 127 sequences) are read; one more is refused.
        FailureCase{"DeepestAllowedNesting", "{x: " + repeated("[", 127) + repeated("]", 127) + "}\n",
                    "missing field `processor`"},
        FailureCase{"FlowNestingTooDeep", "{x: " + repeated("[", 128) + repeated("]", 128) + "}\n",
                    "nesting deeper than 128 levels at line 1 column 132"},
        FailureCase{"BlockNestingTooDeep", "x:\n" + repeated("- ", 130) + "1\n",
                    "nesting deeper than 128 levels at line 2 column 255"},
        FailureCase{"UnclosedBrackets", "{x: " + repeated("[", 1'000'000),
                    "nesting deeper than 128 levels at line 1 column 132"},
        // A billion laughs where a list of records is expected stops at the first item.
        FailureCase{"BillionLaughsAsList",
                    "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n"
                    "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                    "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                    "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                    "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                    "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                    "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
                    "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
                    "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]\n"
                    "filters: {bandpass_filters: *i}\n",
                    "filters.bandpass_filters[0]: invalid type: sequence, expected struct BandPassFilterConfig at "
                    "line 8 column 4"}),
    CaseName());

// Skipping a value must not expand its aliases. Fully expanded, the list named i holds 9^9 =
// 387,420,489 entries, so a reader that walked through them would be far too slow.
TEST(ParseConfigHostileTest, BillionLaughsUnderAnUnknownKeyIsSkipped) {
  // None of the keys a to i and laughs belongs to the configuration. They stand before the
  // example, so the reader has to get past them before it reaches a key it knows.
  std::string text =
      "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n"
      "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
      "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
      "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
      "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
      "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
      "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]\n"
      "laughs: *i\n" +
      kExample;
  // There is no time limit in the test itself; an expansion would show as a run that takes very
  // long or uses up memory.
  const Result<Config> parsed = parse_config(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The skipped keys must leave no trace: the result equals that of the example alone.
  expect_same_config(parsed.value(), example_config());
}

// Every list item an alias of one mapping with many keys: reading it again and again would
// cost the square of the file's size.
TEST(ParseConfigHostileTest, RepeatedWideMappingExhaustsTheAliasBudget) {
  // The mapping has the three required fields and 20,001 unknown pairs, and the list refers to it
  // 5,001 times. Reading it anew for each item would mean about 100 million pairs from a file of
  // roughly 140 kB. A repeated key k is allowed because it is unknown, so the records themselves
  // are valid and only the alias limit can stop the reading.
  const std::string text = "wide: &m {id: x, f_low: 1, f_high: 2, " + repeated("k: 0, ", 20'000) +
                           "k: 0}\nfilters: {bandpass_filters: [" + repeated("*m, ", 5'000) + "*m]}\n";
  const Result<Config> parsed = parse_config(text);
  // Nothing but the limit makes this text fail, so success here would mean that the aliases were
  // expanded in full.
  ASSERT_FALSE(parsed.ok());
  // The item index is matched as any number, since it depends on the size of the budget and not on
  // the rule tested. MatchesRegex has to match the whole message. The position is that of the
  // anchored mapping, right after "wide: ", and not that of the alias.
  EXPECT_THAT(parsed.error(),
              testing::MatchesRegex(
                  R"(filters\.bandpass_filters\[[0-9]+\]: alias expansion limit exceeded at line 1 column 7)"));
}

// Every id an alias of one long text: the copies would need far more memory than the file.
TEST(ParseConfigHostileTest, RepeatedLongTextExhaustsTheAliasBudget) {
  // The text has 100,000 characters and is used as an id 5,000 times, which would make 500 million
  // characters in memory from a file of about 255 kB. Here the aliased node is a single scalar, so
  // the budget has to take its length into account and not just the number of nodes.
  const std::string text = "long: &t " + repeated("x", 100'000) + "\nfilters: {bandpass_filters: [" +
                           repeated("{id: *t, f_low: 1, f_high: 2}, ", 5'000) + "]}\n";
  const Result<Config> parsed = parse_config(text);
  // As in the test above, each record is complete and correct, so only the budget can refuse the
  // text.
  ASSERT_FALSE(parsed.ok());
  // The path ends in ".id" because the alias is the value of that field and not the whole list
  // entry. The index is again left open.
  EXPECT_THAT(parsed.error(),
              testing::MatchesRegex(
                  R"(filters\.bandpass_filters\[[0-9]+\]\.id: alias expansion limit exceeded at line 1 column 7)"));
}

// Lists of many items written out in full are not expansion, however long.
TEST(ParseConfigHostileTest, LongListWithoutAliasesReads) {
  // The counterpart of the two tests above: 50,000 records without an alias must not use up the
  // alias budget. The records share the id "f", so the reader also leaves repeated ids alone. The
  // comma after the last record is valid in a YAML flow list and adds no item.
  const std::string text =
      "processor: {verbose: true, fs: 1, channel: 1, enable_debug_logging: true}\n"
      "filters: {bandpass_filters: [" +
      repeated("{id: f, f_low: 1, f_high: 2}, ", 50'000) +
      "]}\ndetectors: {wave_peak_detectors: []}\ntriggers: {pulse_triggers: []}\n";
  const Result<Config> parsed = parse_config(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Only the count is checked; the contents of such records are covered by the document tests.
  EXPECT_EQ(parsed.value().filters.bandpass_filters.size(), 50'000u);
}

// ---------------------------------------------------------------------------------------------
// Phase detectors: a list that files may leave out, read like every other list.

// The example document with a phase detector list before "triggers:"; its first record starts
// at line 31 column 7, and each of its fields is one line further on.
const std::string kPhaseList = R"(  phase_detectors:
    - id: phase_a
      filter_id: band_a
      f_low: 0.45
      f_high: 1.75
      window_ms: 2000.0
      target_phase_deg: -30.0
      lead_ms: 20.0
      horizon_ms: 100.0
      amplitude_z_threshold: 0.5
      amplitude_time_constant_ms: 60000.0
      min_frequency_hz: 0.5
      max_frequency_hz: 2.0
    - {id: phase_b, filter_id: band_b, f_low: 0.5, f_high: 2, window_ms: 1500, target_phase_deg: 0,
       lead_ms: 0, horizon_ms: 0, amplitude_z_threshold: -1, amplitude_time_constant_ms: 30000}
)";

// The line end in front of "triggers:" restricts the match to the top-level key, since
// "pulse_triggers:" has other characters there. The replacement puts that line end back. The list
// has to end with a line end of its own and be indented by two spaces, so that it becomes part of
// the detectors mapping.
std::string example_with_phase_list(std::string_view list = kPhaseList) {
  return example_with("\ntriggers:\n", "\n" + std::string(list) + "triggers:\n");
}

// The phase list in one line of the example's place for it (line 30): `list` is its value.
std::string example_with_phase_value(std::string_view value) {
  return example_with_phase_list("  phase_detectors: " + std::string(value) + "\n");
}

// The example document with the phase list above, its text `from` (found once) replaced by `to`.
std::string example_with_phase_list_edited(std::string_view from, std::string_view to) {
  // Edits a copy of the list first and then inserts it, so `from` is looked for in the phase list
  // alone and may also occur elsewhere in the example, as "filter_id: band_a" does.
  std::string list = kPhaseList;
  // Changes the first match. A text that is not found makes replace() throw std::out_of_range, so
  // a mistyped pattern does not pass unnoticed.
  list.replace(list.find(from), from.size(), to);
  return example_with_phase_list(list);
}

// The records kPhaseList must read into. As in example_config the initialisers are positional, and
// here seven or more numbers stand side by side, so compare them with the list field by field when
// changing either.
std::vector<PhaseDetectorConfig> two_phase_detectors() {
  // The last three values are the two frequency limits and detrend. phase_b leaves out all three
  // and phase_a only detrend; each omitted field must come back as nullopt.
  return {
      {"phase_a", "band_a", 0.45, 1.75, 2000.0, -30.0, 20.0, 100.0, 0.5, 60000.0, 0.5, 2.0, std::nullopt},
      {"phase_b", "band_b", 0.5, 2.0, 1500.0, 0.0, 0.0, 0.0, -1.0, 30000.0, std::nullopt, std::nullopt, std::nullopt}};
}

// The phase list above, its first detector saying null for detrend, its second true.
std::string phase_list_detrending_the_second() {
  // Puts a null in one record and a value in the other, to show that detrend is read for each
  // record separately.
  std::string list = kPhaseList;
  // Each pattern occurs once in the list. The closing brace in "30000}" ties the second one to the
  // end of phase_b, which is written in flow style and so gets its new field before the brace.
  // phase_a is in block style and gets a new line with six spaces.
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{
                                     "max_frequency_hz: 2.0", "max_frequency_hz: 2.0\n      detrend: ~"},
                                 std::pair<std::string_view, std::string_view>{"30000}", "30000, detrend: true}"}}) {
    // Both edits go into the same string one after the other; neither inserts text that the other
    // one looks for.
    list.replace(list.find(from), from.size(), to);
  }
  return list;
}

// The same, with the second detector's trend taken out.
std::vector<PhaseDetectorConfig> two_phase_detectors_one_detrended() {
  // The null in the first record has to read like a missing key, so that record needs no change
  // here.
  std::vector<PhaseDetectorConfig> detectors = two_phase_detectors();
  // Index 1 is phase_b, the record that was given `detrend: true`.
  detectors[1].detrend = true;
  return detectors;
}

// Complete documents that differ from the example only in their phase detectors.
struct PhaseListCase {
  const char* name;
  std::string text;
  // Just the list and not a whole Config: the test puts it into example_config itself. Empty
  // stands for a list that is left out as well as for one without items.
  std::vector<PhaseDetectorConfig> expected;
};

// Separate from the document suite because its cases supply a list of records where that one takes
// a function returning a whole Config.
class ParsePhaseListTest : public testing::TestWithParam<PhaseListCase> {};

// Whatever the phase list holds, the rest of the document reads as it does without one.
TEST_P(ParsePhaseListTest, ReadsTheListAndLeavesTheRestAsBefore) {
  // The text is ready-made in the table, as the rows insert the list at different places.
  const Result<Config> parsed = parse_config(GetParam().text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Starting from the example's records makes the comparison cover the filters, wave-peak
  // detectors and triggers around the list too.
  Config expected = example_config();
  expected.detectors.phase_detectors = GetParam().expected;
  expect_same_config(parsed.value(), expected);
}

// A missing key, a key with nothing after it and [] must all give no detectors. Unlike the
// wave-peak list, this one may be absent. The last row puts it in front of the wave-peak list, to
// show that the order of the two keys does not matter; there, too, the leading line end keeps
// "\ndetectors:\n" from matching inside "wave_peak_detectors:".
INSTANTIATE_TEST_SUITE_P(PhaseLists, ParsePhaseListTest,
                         testing::Values(PhaseListCase{"Absent", kExample, {}},
                                         PhaseListCase{"Nothing", example_with_phase_value(""), {}},
                                         PhaseListCase{"Empty", example_with_phase_value("[]"), {}},
                                         PhaseListCase{"TwoRecords", example_with_phase_list(), two_phase_detectors()},
                                         PhaseListCase{"DetrendNullAndTrue",
                                                       example_with_phase_list(phase_list_detrending_the_second()),
                                                       two_phase_detectors_one_detrended()},
                                         PhaseListCase{"BeforeTheWavePeakList",
                                                       example_with("\ndetectors:\n", "\ndetectors:\n" + kPhaseList),
                                                       two_phase_detectors()}),
                         CaseName());

INSTANTIATE_TEST_SUITE_P(
    PhaseLists, ParseConfigFailureTest,
    testing::Values(
        FailureCase{"PhaseListNotASequence", example_with_phase_value("none"),
                    "detectors.phase_detectors: invalid type: string \"none\", expected a sequence at line 30 column "
                    "20"},
        // As for the other lists, only an empty value reads as an empty list.
        FailureCase{"PhaseListTilde", example_with_phase_value("~"),
                    "detectors.phase_detectors: invalid type: unit value, expected a sequence at line 30 column 20"},
        FailureCase{"PhaseListMapping", example_with_phase_value("{id: p}"),
                    "detectors.phase_detectors: invalid type: map, expected a sequence at line 30 column 20"},
        FailureCase{"PhaseRecordNotAMap", example_with_phase_value("[5]"),
                    "detectors.phase_detectors[0]: invalid type: integer `5`, expected struct PhaseDetectorConfig at "
                    "line 30 column 21"},
        FailureCase{"PhaseRecordNull", example_with_phase_value("[~]"),
                    "detectors.phase_detectors[0]: invalid type: unit value, expected struct PhaseDetectorConfig at "
                    "line 30 column 21"},
        FailureCase{"PhaseMissingId", example_with_phase_value("[{filter_id: band_a}]"),
                    "detectors.phase_detectors[0]: missing field `id` at line 30 column 21"},
        FailureCase{"PhaseMissingWindow", example_with_phase_list_edited("      window_ms: 2000.0\n", ""),
                    "detectors.phase_detectors[0]: missing field `window_ms` at line 31 column 7"},
        FailureCase{"PhaseMissingHorizon", example_with_phase_list_edited("      horizon_ms: 100.0\n", ""),
                    "detectors.phase_detectors[0]: missing field `horizon_ms` at line 31 column 7"},
        FailureCase{"PhaseSecondRecordMissingTimeConstant",
                    example_with_phase_list_edited(", amplitude_time_constant_ms: 30000", ""),
                    "detectors.phase_detectors[1]: missing field `amplitude_time_constant_ms` at line 43 column 7"},
        FailureCase{"PhaseBandAsText", example_with_phase_list_edited("f_low: 0.45", "f_low: slow"),
                    "detectors.phase_detectors[0].f_low: invalid type: string \"slow\", expected f64 at line 33 "
                    "column 14"},
        FailureCase{"PhaseTargetAsBool",
                    example_with_phase_list_edited("target_phase_deg: -30.0", "target_phase_deg: true"),
                    "detectors.phase_detectors[0].target_phase_deg: invalid type: boolean `true`, expected f64 at "
                    "line 36 column 25"},
        FailureCase{"PhaseFrequencyRangeAsSequence",
                    example_with_phase_list_edited("max_frequency_hz: 2.0", "max_frequency_hz: [2]"),
                    "detectors.phase_detectors[0].max_frequency_hz: invalid type: sequence, expected f64 at line 42 "
                    "column 25"},
        FailureCase{"PhaseDetrendAsNumber",
                    example_with_phase_list_edited("max_frequency_hz: 2.0", "max_frequency_hz: 2.0\n      detrend: 1"),
                    "detectors.phase_detectors[0].detrend: invalid type: integer `1`, expected a boolean at line 43 "
                    "column 16"},
        FailureCase{"PhaseFilterIdAsMap", example_with_phase_list_edited("filter_id: band_a", "filter_id: {a: 1}"),
                    "detectors.phase_detectors[0].filter_id: invalid type: map, expected a string at line 32 column "
                    "18"},
        FailureCase{"PhaseDuplicateField",
                    example_with_phase_list_edited("lead_ms: 20.0", "lead_ms: 20.0\n      lead_ms: 10.0"),
                    "detectors.phase_detectors[0]: duplicate field `lead_ms` at line 31 column 7"},
        // The wave-peak list stays required, with the record named as before.
        FailureCase{"OnlyAPhaseList", "detectors: {phase_detectors: []}\n",
                    "detectors: missing field `wave_peak_detectors` at line 1 column 12"},
        FailureCase{"DetectorsNotAMap", "detectors: 5\n",
                    "detectors: invalid type: integer `5`, expected struct DetectorsConfig at line 1 column 12"},
        FailureCase{"DuplicatePhaseList", "detectors: {phase_detectors: [], phase_detectors: []}\n",
                    "detectors: duplicate field `phase_detectors` at line 1 column 12"}),
    CaseName());

}  // namespace
}  // namespace tidewell
