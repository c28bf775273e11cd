/*
 * Checks the band-pass filter against stored reference vectors and against properties that must
 * hold exactly, such as equal output for any chunking and zero output for a steady start on a
 * constant. Most tests go through filter_in_chunks, which builds a fresh processor with one
 * filter, feeds it the input in pieces and gathers the output through outputs_of. A few call the
 * filter directly, to reach a sample without input or a rollback. Comparisons with EXPECT_EQ on
 * doubles are meant bit for bit, zero signs aside; tolerances appear where the expected numbers
 * come from elsewhere or are only approached.
 */
#include "processing/filters/bandpass/bandpass_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

#include "golden/bandpass_golden.inc"

// Only fs is set; the rest of the configuration keeps its defaults. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one.
SignalProcessor make_processor(double fs) {
  SignalProcessorConfig config;
  config.fs = fs;
  Result<SignalProcessor> created = SignalProcessor::create(config);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

std::vector<double> outputs_of(const ChunkResults& results, const std::string& filter_id) {
  const std::string key = "filters:" + filter_id + ":filtered_sample";
  std::vector<double> values;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::optional<double> value = results[k].get(key);
    EXPECT_TRUE(value.has_value()) << key << " missing at sample " << k;
    // A missing value has already failed the test above; the NaN keeps the later samples at their
    // own positions.
    values.push_back(value.value_or(NAN));
  }
  return values;
}

// Runs `input` through a fresh processor holding one band-pass filter, in chunks of
// `chunk_size`, resetting the index between chunks.
std::vector<double> filter_in_chunks(const BandPassFilterConfig& config, double fs, const std::vector<double>& input,
                                     std::size_t chunk_size) {
  // The processor lives for the whole call, so filter state carries from chunk to chunk but never
  // from one call to the next. `chunk_size` must be above 0, or the loop would not advance.
  SignalProcessor processor = make_processor(fs);
  processor.add_filter(std::make_unique<BandPassFilter>(config, fs));
  std::vector<double> outputs;
  for (std::size_t begin = 0; begin < input.size(); begin += chunk_size) {
    // The last chunk may be shorter: 10 samples in chunks of 7 run as 7 and 3.
    const std::size_t end = std::min(input.size(), begin + chunk_size);
    ChunkOutput chunk = processor.run_chunk(std::vector<double>(input.begin() + begin, input.begin() + end));
    const std::vector<double> part = outputs_of(chunk.results, config.id);
    outputs.insert(outputs.end(), part.begin(), part.end());
    processor.reset_index();
  }
  return outputs;
}

const std::vector<double> kInput(std::begin(kGoldenInput), std::end(kGoldenInput));

class BandPassGoldenTest : public testing::TestWithParam<BandPassGolden> {};

// Compares the design alone, with no samples run. The tolerance is relative to each coefficient,
// so that small ones are held to as many digits as large ones.
TEST_P(BandPassGoldenTest, CoefficientsMatchScipyButterworth) {
  const BandPassGolden& golden = GetParam();
  const BandPassFilter filter({"f", golden.f_low, golden.f_high}, golden.fs);
  struct Row {
    const char* name;
    const BiquadSection& section;
    const double* b;
    const double* a;
  };
  for (const Row& row : {Row{"high-pass", filter.high_pass(), golden.high_pass_b, golden.high_pass_a},
                         Row{"low-pass", filter.low_pass(), golden.low_pass_b, golden.low_pass_a}}) {
    SCOPED_TRACE(row.name);
    const double got[] = {row.section.b0(), row.section.b1(), row.section.b2(), row.section.a1(), row.section.a2()};
    // a[0] is left out: it is the leading 1 of the normalised denominator, which leaves five
    // coefficients per section.
    const double want[] = {row.b[0], row.b[1], row.b[2], row.a[1], row.a[2]};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[i])) << "coefficient " << i;
  }
}

TEST_P(BandPassGoldenTest, OutputMatchesScipyLfilter) {
  const BandPassGolden& golden = GetParam();
  const std::vector<double> got =
      filter_in_chunks({"f", golden.f_low, golden.f_high}, golden.fs, kInput, kInput.size());
  // An ASSERT, since the loop below indexes the reference by the positions of `got`.
  ASSERT_EQ(got.size(), kInput.size());
  // Relative to the output's peak: a per-sample ratio means nothing at zero crossings.
  const double scale = std::fabs(*std::max_element(std::begin(golden.output), std::end(golden.output),
                                                   [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
  for (std::size_t k = 0; k < got.size(); ++k) {
    // Stops at the first sample that is off: with a recursive filter an error carries into the
    // later ones, which would only repeat the failure.
    ASSERT_NEAR(got[k], golden.output[k], 1e-9 * scale) << "sample " << k;
  }
}

TEST_P(BandPassGoldenTest, StateCarriesAcrossChunksAndIndexResets) {
  const BandPassGolden& golden = GetParam();
  const BandPassFilterConfig config{"f", golden.f_low, golden.f_high};
  const std::vector<double> whole = filter_in_chunks(config, golden.fs, kInput, kInput.size());
  // One sample per chunk puts a boundary after every sample, and 7 and 128 place them elsewhere.
  // Equality is exact because splitting the input must not change a single operation.
  for (const std::size_t chunk_size : {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
    EXPECT_EQ(filter_in_chunks(config, golden.fs, kInput, chunk_size), whole) << "chunks of " << chunk_size;
  }
}

TEST_P(BandPassGoldenTest, RestStartIsTheDefaultBitForBit) {
  const BandPassGolden& golden = GetParam();
  // The three-field configuration leaves the start unset, which must act as "rest" does.
  EXPECT_EQ(filter_in_chunks({"f", golden.f_low, golden.f_high, "rest"}, golden.fs, kInput, 7),
            filter_in_chunks({"f", golden.f_low, golden.f_high}, golden.fs, kInput, 7));
}

INSTANTIATE_TEST_SUITE_P(ScipyVectors, BandPassGoldenTest, testing::ValuesIn(kBandPassGolden),
                         [](const testing::TestParamInfo<BandPassGolden>& info) {
                           // Tests are named by position, set0, set1 and so on, as gtest accepts
                           // only letters, digits and underscores in a name.
                           return "set" + std::to_string(info.index);
                         });

TEST(BandPassFilterTest, LowPassQuotientsAt100HzOf1000Hz) {
  const BiquadSection low_pass(SectionKind::low_pass, 100.0, 1000.0);
  // The expected values are rounded to six decimals, and 5e-7 is half a unit of the last one. They
  // also fit a gain of 1 at 0 Hz: the b values sum to 0.269821, as does 1 - 1.142981 + 0.412802.
  EXPECT_NEAR(low_pass.b0(), 0.067455, 5e-7);
  EXPECT_NEAR(low_pass.b1(), 0.134911, 5e-7);
  EXPECT_NEAR(low_pass.b2(), 0.067455, 5e-7);
  EXPECT_NEAR(low_pass.a1(), -1.142981, 5e-7);
  EXPECT_NEAR(low_pass.a2(), 0.412802, 5e-7);
}

TEST(BandPassFilterTest, FirstOutputIsProductOfLeadingQuotients) {
  for (const double x : {1.0, -37.25, 1e6}) {
    SignalProcessor processor = make_processor(250.0);
    auto filter = std::make_unique<BandPassFilter>(BandPassFilterConfig{"f", 0.5, 4.0}, 250.0);
    // From rest every delayed term is 0, so each section gives just b0 times its input, the
    // high-pass first. The brackets repeat that order of multiplication, because another grouping
    // could round differently and fail the exact comparison. It is computed here because the
    // filter is moved away on the next line.
    const double expected = filter->low_pass().b0() * (filter->high_pass().b0() * x);
    processor.add_filter(std::move(filter));
    const ChunkOutput output = processor.run_chunk({x});
    EXPECT_EQ(outputs_of(output.results, "f"), std::vector<double>{expected}) << "x = " << x;
  }
}

TEST(BandPassFilterTest, ConstantInputDecaysToZero) {
  const BandPassFilter filter({"f", 0.5, 4.0}, 100.0);
  const BiquadSection& high_pass = filter.high_pass();
  // Exactly 0, not merely close: any remainder would let a constant part of the signal through.
  EXPECT_EQ(high_pass.b0() + high_pass.b1() + high_pass.b2(), 0.0);

  // 3000 samples at 100 Hz are 30 s, or 15 periods of the 0.5 Hz corner, which leaves the
  // transient ample time to die out.
  const std::vector<double> outputs = filter_in_chunks({"f", 0.5, 4.0}, 100.0, std::vector<double>(3000, 50.0), 3000);
  EXPECT_GT(std::fabs(outputs[5]), 1.0);  // the step's transient first
  EXPECT_LT(std::fabs(outputs.back()), 1e-9);
}

TEST(BandPassFilterTest, IdenticalFiltersAgreeBitForBit) {
  SignalProcessor processor = make_processor(100.0);
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"a", 0.5, 4.0}, 100.0));
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"b", 0.5, 4.0}, 100.0));
  const ChunkOutput output = processor.run_chunk(kInput);
  // Both filters read the raw sample and keep their own state. If the second took the output of
  // the first, or shared its state, the two columns would differ.
  EXPECT_EQ(outputs_of(output.results, "a"), outputs_of(output.results, "b"));
}

TEST(BandPassFilterTest, DesignedWithItsOwnRateNotTheProcessors) {
  SignalProcessor processor = make_processor(1000.0);
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"f", 0.5, 4.0}, 100.0));
  const ChunkOutput output = processor.run_chunk(kInput);
  // The reference run uses 100 Hz for processor and filter alike, so equality shows that the
  // processor's 1000 Hz has no influence on the coefficients.
  EXPECT_EQ(outputs_of(output.results, "f"), filter_in_chunks({"f", 0.5, 4.0}, 100.0, kInput, kInput.size()));
}

TEST(BandPassFilterTest, MissingRawSampleWritesNothingAndKeepsState) {
  // Driven without a processor, which would supply the raw sample that this test leaves out.
  BandPassFilter filter({"f", 0.5, 4.0}, 100.0);
  SampleResults results;
  filter.process(results);
  EXPECT_TRUE(results.empty());

  // Still fresh: the next output is the first-output product.
  results.set(global_keys().raw_sample, 3.0);
  filter.process(results);
  // The lookup gives an optional, and an empty one never equals a number, so a missing output
  // fails here too.
  EXPECT_EQ(results.get("filters:f:filtered_sample"), filter.low_pass().b0() * (filter.high_pass().b0() * 3.0));
}

// A steady start on a constant signal: the high-pass section's taps sum to exactly 0 on any
// value (b1 is exactly -2 b0 and b2 is b0), so nothing at all may come out, where a start
// from rest gives the step's transient.
struct SteadyCase {
  const char* name;
  double f_low, f_high, fs;
  double value;
};

class BandPassSteadyStartTest : public testing::TestWithParam<SteadyCase> {};

TEST_P(BandPassSteadyStartTest, ConstantSignalGivesExactlyZero) {
  const SteadyCase& c = GetParam();
  // 20 s of signal, for example 2000 samples at 100 Hz. Chunks of 7 then check that the filter
  // settles once and does not start again at a chunk boundary.
  const std::vector<double> input(static_cast<std::size_t>(c.fs) * 20, c.value);
  const std::vector<double> steady = filter_in_chunks({"f", c.f_low, c.f_high, "steady"}, c.fs, input, 7);
  EXPECT_EQ(steady, std::vector<double>(input.size(), 0.0));
  const std::vector<double> rest = filter_in_chunks({"f", c.f_low, c.f_high}, c.fs, input, 7);
  // The same input from rest must give a clear output, here at index 10 for 100 Hz and 100 for
  // 1000 Hz, so the zeros above come from the steady start and not from a filter that is silent
  // anyway.
  EXPECT_GT(std::fabs(rest[static_cast<std::size_t>(c.fs / 10.0)]), 0.1 * std::fabs(c.value));  // 100 ms in
}

INSTANTIATE_TEST_SUITE_P(Offsets, BandPassSteadyStartTest,
                         testing::Values(SteadyCase{"wide_100Hz_20mV", 0.05, 30.0, 100.0, 20000.0},
                                         SteadyCase{"wide_250Hz_minus50mV", 0.05, 30.0, 250.0, -50000.0},
                                         SteadyCase{"narrow_1000Hz_5mV", 0.25, 3.0, 1000.0, 5000.0},
                                         SteadyCase{"narrow_250Hz_small", 0.5, 4.0, 250.0, 37.25}),
                         [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

TEST(BandPassFilterTest, SteadyStartSettlesOnTheFirstFiniteSample) {
  // Non-finite samples before the first finite one pass as they do after a glitch; the
  // filter then settles on 800, not on what came before it.
  const std::vector<double> input{NAN, INFINITY, 800.0, 800.0, 800.0, 800.0};
  const std::vector<double> outputs = filter_in_chunks({"f", 0.05, 30.0, "steady"}, 250.0, input, input.size());
  EXPECT_TRUE(std::isnan(outputs[0]));
  // Either an infinity or a NaN will do here.
  EXPECT_FALSE(std::isfinite(outputs[1]));
  // Six inputs less the two non-finite ones leave four. NaN equals nothing, so this also shows
  // that none of it stayed in the filter's state.
  EXPECT_EQ(std::vector<double>(outputs.begin() + 2, outputs.end()), std::vector<double>(4, 0.0));
}

TEST(BandPassFilterTest, SteadyStartIsKeptByARollbackBeforeTheFirstSample) {
  // A chunk that is rolled back leaves the filter fresh, so the next chunk's first sample,
  // not the rolled-back one, is the one it settles on.
  BandPassFilter filter({"f", 0.05, 30.0, "steady"}, 250.0);
  SampleResults results;
  filter.checkpoint();
  results.set(global_keys().raw_sample, 3000.0);
  filter.process(results);
  // The rollback must also undo the settling itself. Had the filter stayed settled on 3000, the
  // 7000 below would be a step of 4000 and give a transient instead of 0.
  filter.rollback();
  for (int k = 0; k < 3; ++k) {
    results.set(global_keys().raw_sample, 7000.0);
    filter.process(results);
    EXPECT_EQ(results.get("filters:f:filtered_sample"), 0.0) << "sample " << k;
  }
}

struct StartValueCase {
  const char* name;
  // No value and an empty string are different cases: the first is accepted, the second refused.
  std::optional<std::string> start;
  const char* message;  // empty when the value is accepted
};

class BandPassStartValueTest : public testing::TestWithParam<StartValueCase> {};

TEST_P(BandPassStartValueTest, CreateChecksTheStart) {
  SignalProcessorConfig settings;
  settings.fs = 250.0;
  const Result<std::unique_ptr<BandPassFilter>> created =
      BandPassFilter::create({"f", 0.5, 4.0, GetParam().start}, settings);
  // An empty message marks an accepted value. For a refused one the ASSERT comes first, so that
  // the error is read only from a result that holds one.
  if (*GetParam().message == '\0') {
    EXPECT_TRUE(created.ok()) << created.error();
  } else {
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), GetParam().message);
  }
}

// The match is exact: a capital letter or a trailing space is enough for a refusal, and the
// message quotes the value as given so that such a space can be seen.
INSTANTIATE_TEST_SUITE_P(
    Values, BandPassStartValueTest,
    testing::Values(StartValueCase{"absent", std::nullopt, ""}, StartValueCase{"rest", "rest", ""},
                    StartValueCase{"steady", "steady", ""},
                    StartValueCase{"capital", "Steady", "Invalid start value: 'Steady'. Expected 'rest' or 'steady'."},
                    StartValueCase{"trailing_space", "steady ",
                                   "Invalid start value: 'steady '. Expected 'rest' or 'steady'."},
                    StartValueCase{"empty", "", "Invalid start value: ''. Expected 'rest' or 'steady'."},
                    StartValueCase{"bool_word", "true", "Invalid start value: 'true'. Expected 'rest' or 'steady'."}),
    [](const testing::TestParamInfo<StartValueCase>& info) { return info.param.name; });

TEST(BandPassFilterTest, ZeroRateGivesNaN) {
  // The filter is built by its constructor here, not by create(). A rate of 0 must still yield one
  // output per sample; a missing one would be reported by outputs_of, so it cannot pass for the
  // NaN expected below.
  const std::vector<double> outputs = filter_in_chunks({"f", 0.5, 4.0}, 0.0, {1.0, 2.0, 3.0}, 3);
  for (const double value : outputs) EXPECT_TRUE(std::isnan(value));
}

}  // namespace
}  // namespace tidewell
