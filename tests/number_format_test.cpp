/*
 * Feeds fixed values to format_debug, format_plain and format_duration and compares the returned
 * text byte for byte with the expected string. Three parameterised suites do the work: one test
 * body per formatter, run once for each row of the table that follows it. The two number suites
 * share DoubleCase, so their tables show where the forms part: 1.0 and 2.0 become "1" and "2.0",
 * and 5e-324 is short in one form and over 300 characters in the other. The tests share no mutable
 * state and can run in any order.
 */
#include "common/number_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tidewell {
namespace {

// One row for either number suite. The expected text is a std::string, not a literal pointer, so a
// row can build long runs of zeros by concatenation.
struct DoubleCase {
  const char* name;
  double value;
  std::string expected;
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within one instantiation. Being a template, this serves both case types; the tables wrap it in a
// lambda because a template has no single address to pass.
std::string case_name(const auto& info) { return info.param.name; }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pulse-time form: shortest round trip, at least one digit after the point, exponent form
// outside [1e-4, 1e16).
class FormatDebugTest : public testing::TestWithParam<DoubleCase> {};

// Comparing text, not values, is what tells -0.0 from 0.0 and lets NaN be checked at all, since
// NaN is unequal to itself.
TEST_P(FormatDebugTest, WritesShortestRoundTripText) { EXPECT_EQ(format_debug(GetParam().value), GetParam().expected); }

// The rows sit on both sides of each switch of form: 1e-4 stays positional while 9.99e-5 takes an
// exponent, and 9999999999999998.0 is the last double before 1e16, as doubles are 2 apart there.
// 0.1 + 0.2 needs all 17 digits because "0.3" would read back as another double.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDebugTest,
    testing::Values(DoubleCase{"Two", 2.0, "2.0"}, DoubleCase{"Zero", 0.0, "0.0"},
                    DoubleCase{"NegativeZero", -0.0, "-0.0"}, DoubleCase{"OneTenThousandth", 1e-4, "0.0001"},
                    DoubleCase{"JustBelowOneTenThousandth", 9.99e-5, "9.99e-5"},
                    DoubleCase{"SmallExponent", 1.5e-5, "1.5e-5"}, DoubleCase{"NegativeSmall", -1.5e-5, "-1.5e-5"},
                    DoubleCase{"TenToSixteen", 1e16, "1e16"},
                    DoubleCase{"LargestBelowTenToSixteen", 9999999999999998.0, "9999999999999998.0"},
                    DoubleCase{"LargeMantissa", 1.2345e20, "1.2345e20"},
                    DoubleCase{"Max", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                    DoubleCase{"SmallestSubnormal", 5e-324, "5e-324"}, DoubleCase{"Fraction", 0.05, "0.05"},
                    DoubleCase{"InexactSum", 0.1 + 0.2, "0.30000000000000004"},
                    DoubleCase{"PulseTime", 1700000000.123456, "1700000000.123456"},
                    DoubleCase{"NegativeIntegral", -250.0, "-250.0"}, DoubleCase{"NaN", kNaN, "NaN"},
                    DoubleCase{"Infinity", kInf, "inf"}, DoubleCase{"NegativeInfinity", -kInf, "-inf"}),
    [](const auto& info) { return case_name(info); });

// The log form: shortest round trip, never an exponent, no fractional part when integral.
class FormatPlainTest : public testing::TestWithParam<DoubleCase> {};

// Same scheme as the pulse-time suite, with the other formatter under test.
TEST_P(FormatPlainTest, WritesShortestRoundTripTextWithoutExponent) {
  EXPECT_EQ(format_plain(GetParam().value), GetParam().expected);
}

// 1e23 is not exactly representable; the nearest double is 99999999999999991611392. The expected
// text is the shortest digits, "1", padded with 23 zeros, so printing the exact integer value
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatPlainTest,
    testing::Values(DoubleCase{"One", 1.0, "1"}, DoubleCase{"MinusOne", -1.0, "-1"}, DoubleCase{"Zero", 0.0, "0"},
                    DoubleCase{"Tenth", 0.1, "0.1"}, DoubleCase{"TwoHundredFifty", 250.0, "250"},
                    DoubleCase{"TenToTwentyOne", 1e21, "1000000000000000000000"},
                    DoubleCase{"TenToTwentyThreeShortestDigits", 1e23, "1" + std::string(23, '0')},
                    DoubleCase{"NegativeZero", -0.0, "-0"}, DoubleCase{"SmallFraction", 1.5e-5, "0.000015"},
                    DoubleCase{"SmallestSubnormal", 5e-324, "0." + std::string(323, '0') + "5"},
                    DoubleCase{"LogTime", 1700000000.5, "1700000000.5"}, DoubleCase{"NaN", kNaN, "NaN"},
                    DoubleCase{"Infinity", kInf, "inf"}, DoubleCase{"NegativeInfinity", -kInf, "-inf"}),
    [](const auto& info) { return case_name(info); });

// Rows may be written in microseconds, milliseconds or seconds, which convert to nanoseconds
// without loss.
struct DurationCase {
  const char* name;
  std::chrono::nanoseconds duration;
  std::string expected;
};

class FormatDurationTest : public testing::TestWithParam<DurationCase> {};

// The unit is the largest one that fits at least once, and the rest follows as a decimal fraction
// without trailing zeros: 1500 ns gives "1.5µs".
TEST_P(FormatDurationTest, WritesLargestUnitAndRemainder) {
  EXPECT_EQ(format_duration(GetParam().duration), GetParam().expected);
}

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Each unit is tested just below, at and just above its start, as with 999'999 ns, 1 ms and
// 1'000'001 ns. Seconds are the largest unit, so an hour stays "3600s", and a negative duration is
// written as zero.
INSTANTIATE_TEST_SUITE_P(Cases, FormatDurationTest,
                         testing::Values(DurationCase{"Zero", nanoseconds(0), "0ns"},
                                         DurationCase{"Negative", nanoseconds(-5), "0ns"},
                                         DurationCase{"Nanoseconds", nanoseconds(830), "830ns"},
                                         DurationCase{"JustBelowMicrosecond", nanoseconds(999), "999ns"},
                                         DurationCase{"Microsecond", microseconds(1), "1µs"},
                                         DurationCase{"MicrosecondAndOneNano", nanoseconds(1001), "1.001µs"},
                                         DurationCase{"MicrosecondAndHalf", nanoseconds(1500), "1.5µs"},
                                         DurationCase{"JustBelowMillisecond", nanoseconds(999'999), "999.999µs"},
                                         DurationCase{"Millisecond", milliseconds(1), "1ms"},
                                         DurationCase{"MillisecondsWithFraction", microseconds(1250), "1.25ms"},
                                         DurationCase{"MillisecondAndOneNano", nanoseconds(1'000'001), "1.000001ms"},
                                         DurationCase{"Second", seconds(1), "1s"},
                                         DurationCase{"SecondAndHalf", milliseconds(1500), "1.5s"},
                                         DurationCase{"SecondAndOneNano", nanoseconds(1'000'000'001), "1.000000001s"},
                                         DurationCase{"Hour", seconds(3600), "3600s"}),
                         [](const auto& info) { return case_name(info); });

}  // namespace
}  // namespace tidewell
