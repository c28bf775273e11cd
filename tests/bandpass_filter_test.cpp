#include "processing/filters/bandpass/bandpass_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "processing/signal_processor/signal_processor.h"

namespace tidewell {
namespace {

#include "golden/bandpass_golden.inc"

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
    values.push_back(value.value_or(NAN));
  }
  return values;
}

// Runs `input` through a fresh processor holding one band-pass filter, in chunks of
// `chunk_size`, resetting the index between chunks.
std::vector<double> filter_in_chunks(const BandPassFilterConfig& config, double fs, const std::vector<double>& input,
                                     std::size_t chunk_size) {
  SignalProcessor processor = make_processor(fs);
  processor.add_filter(std::make_unique<BandPassFilter>(config, fs));
  std::vector<double> outputs;
  for (std::size_t begin = 0; begin < input.size(); begin += chunk_size) {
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
    const double want[] = {row.b[0], row.b[1], row.b[2], row.a[1], row.a[2]};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[i])) << "coefficient " << i;
  }
}

TEST_P(BandPassGoldenTest, OutputMatchesScipyLfilter) {
  const BandPassGolden& golden = GetParam();
  const std::vector<double> got =
      filter_in_chunks({"f", golden.f_low, golden.f_high}, golden.fs, kInput, kInput.size());
  ASSERT_EQ(got.size(), kInput.size());
  // Relative to the output's peak: a per-sample ratio means nothing at zero crossings.
  const double scale = std::fabs(*std::max_element(std::begin(golden.output), std::end(golden.output),
                                                   [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_NEAR(got[k], golden.output[k], 1e-9 * scale) << "sample " << k;
  }
}

TEST_P(BandPassGoldenTest, StateCarriesAcrossChunksAndIndexResets) {
  const BandPassGolden& golden = GetParam();
  const BandPassFilterConfig config{"f", golden.f_low, golden.f_high};
  const std::vector<double> whole = filter_in_chunks(config, golden.fs, kInput, kInput.size());
  for (const std::size_t chunk_size : {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
    EXPECT_EQ(filter_in_chunks(config, golden.fs, kInput, chunk_size), whole) << "chunks of " << chunk_size;
  }
}

INSTANTIATE_TEST_SUITE_P(ScipyVectors, BandPassGoldenTest, testing::ValuesIn(kBandPassGolden),
                         [](const testing::TestParamInfo<BandPassGolden>& info) {
                           return "set" + std::to_string(info.index);
                         });

TEST(BandPassFilterTest, LowPassQuotientsAt100HzOf1000Hz) {
  const BiquadSection low_pass(SectionKind::low_pass, 100.0, 1000.0);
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
    const double expected = filter->low_pass().b0() * (filter->high_pass().b0() * x);
    processor.add_filter(std::move(filter));
    const ChunkOutput output = processor.run_chunk({x});
    EXPECT_EQ(outputs_of(output.results, "f"), std::vector<double>{expected}) << "x = " << x;
  }
}

TEST(BandPassFilterTest, ConstantInputDecaysToZero) {
  const BandPassFilter filter({"f", 0.5, 4.0}, 100.0);
  const BiquadSection& high_pass = filter.high_pass();
  EXPECT_EQ(high_pass.b0() + high_pass.b1() + high_pass.b2(), 0.0);

  const std::vector<double> outputs = filter_in_chunks({"f", 0.5, 4.0}, 100.0, std::vector<double>(3000, 50.0), 3000);
  EXPECT_GT(std::fabs(outputs[5]), 1.0);  // the step's transient first
  EXPECT_LT(std::fabs(outputs.back()), 1e-9);
}

TEST(BandPassFilterTest, IdenticalFiltersAgreeBitForBit) {
  SignalProcessor processor = make_processor(100.0);
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"a", 0.5, 4.0}, 100.0));
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"b", 0.5, 4.0}, 100.0));
  const ChunkOutput output = processor.run_chunk(kInput);
  EXPECT_EQ(outputs_of(output.results, "a"), outputs_of(output.results, "b"));
}

TEST(BandPassFilterTest, DesignedWithItsOwnRateNotTheProcessors) {
  SignalProcessor processor = make_processor(1000.0);
  processor.add_filter(std::make_unique<BandPassFilter>(BandPassFilterConfig{"f", 0.5, 4.0}, 100.0));
  const ChunkOutput output = processor.run_chunk(kInput);
  EXPECT_EQ(outputs_of(output.results, "f"), filter_in_chunks({"f", 0.5, 4.0}, 100.0, kInput, kInput.size()));
}

TEST(BandPassFilterTest, MissingRawSampleWritesNothingAndKeepsState) {
  BandPassFilter filter({"f", 0.5, 4.0}, 100.0);
  SampleResults results;
  filter.process(results);
  EXPECT_TRUE(results.empty());

  // Still fresh: the next output is the first-output product.
  results.set(global_keys().raw_sample, 3.0);
  filter.process(results);
  EXPECT_EQ(results.get("filters:f:filtered_sample"), filter.low_pass().b0() * (filter.high_pass().b0() * 3.0));
}

TEST(BandPassFilterTest, ZeroRateGivesNaN) {
  const std::vector<double> outputs = filter_in_chunks({"f", 0.5, 4.0}, 0.0, {1.0, 2.0, 3.0}, 3);
  for (const double value : outputs) EXPECT_TRUE(std::isnan(value));
}

}  // namespace
}  // namespace tidewell
