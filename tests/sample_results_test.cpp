#include "results/sample_results.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_components.h"
#include "results/chunk_columns.h"
#include "results/result_key.h"

namespace tidewell {

struct SampleResultsTestPeer {
  static void set_generation(SampleResults& results, std::uint32_t generation) { results.generation_ = generation; }
  static std::uint32_t generation(const SampleResults& results) { return results.generation_; }
};

namespace {

ResultKey key(std::string_view text) { return ResultKey::intern(text); }

// The (text, value) pairs of a map in iteration order.
std::vector<std::pair<std::string, double>> entries_of(const auto& results) {
  std::vector<std::pair<std::string, double>> entries;
  for (const ResultEntry& entry : results) entries.emplace_back(std::string(entry.key.text()), entry.value);
  return entries;
}

using Entries = std::vector<std::pair<std::string, double>>;

TEST(ResultKeyTest, EqualTextsGiveTheSameKey) {
  const ResultKey built = component_key("filters", "f:1", "filtered_sample");
  EXPECT_EQ(built.text(), "filters:f:1:filtered_sample");
  EXPECT_TRUE(built == ResultKey::intern(std::string("filters:f:1:") + "filtered_sample"));
  EXPECT_FALSE(built == ResultKey::intern("filters:f:1:filtered_samplE"));
  EXPECT_EQ(component_key("detectors", "", "detected").text(), "detectors::detected");
}

TEST(ResultKeyTest, GlobalKeysHaveTheirTexts) {
  const GlobalKeys& keys = global_keys();
  EXPECT_EQ(keys.index.text(), "global:index");
  EXPECT_EQ(keys.raw_sample.text(), "global:raw_sample");
  EXPECT_EQ(keys.channel.text(), "global:channel");
  EXPECT_EQ(keys.timestamp_ms.text(), "global:timestamp_ms");
}

// Each case runs on a map that is indexed (the scratch map's path) and on one that scans
// (a copy); both must behave alike.
enum class MapKind { fresh, copy };

SampleResults make_map(MapKind kind) {
  if (kind == MapKind::fresh) return SampleResults(32);
  SampleResults source;
  source.set(key("test:seed"), 9.0);
  SampleResults copy(source);
  // Keep the copy non-empty so it stays on its scanning path: replace the seed instead of clearing.
  return copy;
}

class SampleResultsKindTest : public testing::TestWithParam<MapKind> {};

TEST_P(SampleResultsKindTest, WritingAPresentKeyReplacesItInPlace) {
  SampleResults results = make_map(GetParam());
  results.set(key("test:a"), 1.0);
  results.set(key("test:b"), 2.0);
  results.set(key("test:a"), 3.0);
  EXPECT_EQ(results.get(key("test:a")), 3.0);
  EXPECT_EQ(results.get("test:b"), 2.0);
  EXPECT_EQ(results.get("test:missing"), std::nullopt);
  EXPECT_EQ(results.get(key("test:never_written")), std::nullopt);
  Entries expected = {{"test:a", 3.0}, {"test:b", 2.0}};
  if (GetParam() == MapKind::copy) expected.insert(expected.begin(), {"test:seed", 9.0});
  EXPECT_EQ(entries_of(results), expected);
}

TEST_P(SampleResultsKindTest, ClearKeepsNothingOfThePreviousSample) {
  SampleResults results = make_map(GetParam());
  results.set(key("test:a"), 1.0);
  results.set(key("test:b"), 2.0);
  results.clear();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(results.get(key("test:a")), std::nullopt);
  EXPECT_EQ(results.get(key("test:seed")), std::nullopt);
  results.set(key("test:b"), 5.0);
  results.set(key("test:c"), 6.0);
  EXPECT_EQ(results.get(key("test:a")), std::nullopt);
  EXPECT_EQ(results.get(key("test:b")), 5.0);
  EXPECT_EQ(entries_of(results), (Entries{{"test:b", 5.0}, {"test:c", 6.0}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SampleResultsKindTest, testing::Values(MapKind::fresh, MapKind::copy),
                         [](const auto& info) { return info.param == MapKind::fresh ? "Fresh" : "Copy"; });

TEST(SampleResultsTest, CopiesAreIndependentOfTheOriginal) {
  SampleResults original(32);
  original.set(key("test:a"), 1.0);
  original.set(key("test:b"), 2.0);

  SampleResults copy(original);
  SampleResults assigned(32);
  assigned.set(key("test:z"), 7.0);
  assigned = original;

  original.set(key("test:a"), 10.0);
  original.clear();
  original.set(key("test:c"), 30.0);
  copy.set(key("test:b"), 20.0);
  copy.set(key("test:d"), 40.0);

  EXPECT_EQ(entries_of(original), (Entries{{"test:c", 30.0}}));
  EXPECT_EQ(entries_of(copy), (Entries{{"test:a", 1.0}, {"test:b", 20.0}, {"test:d", 40.0}}));
  EXPECT_EQ(entries_of(assigned), (Entries{{"test:a", 1.0}, {"test:b", 2.0}}));
  EXPECT_EQ(assigned.get(key("test:z")), std::nullopt);
  EXPECT_EQ(assigned.get("test:b"), 2.0);
}

TEST(SampleResultsTest, MovedMapKeepsItsEntries) {
  SampleResults source(32);
  source.set(key("test:a"), 1.0);
  SampleResults moved(std::move(source));
  EXPECT_EQ(moved.get(key("test:a")), 1.0);
  moved.set(key("test:a"), 2.0);
  EXPECT_EQ(entries_of(moved), (Entries{{"test:a", 2.0}}));
}

TEST(SampleResultsTest, HoldsMoreKeysThanItsInitialRoom) {
  SampleResults results(32);
  std::vector<ResultKey> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(key("test:many:" + std::to_string(i)));
  for (int round = 0; round < 3; ++round) {
    results.clear();
    for (int i = 0; i < 100; ++i) results.set(keys[i], i + round);
    for (int i = 0; i < 100; i += 2) results.set(keys[i], -i);
    ASSERT_EQ(results.size(), 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(results.get(keys[i]), i % 2 == 0 ? -i : i + round) << i;
    }
  }
}

// Generation 1 comes round again after the counter wraps: a key stamped in the first
// generation must not reappear then.
TEST(SampleResultsTest, GenerationWrapForgetsOldStamps) {
  SampleResults results(32);
  results.set(key("test:wrap:old"), 1.0);  // stamped with generation 1
  SampleResultsTestPeer::set_generation(results, std::numeric_limits<std::uint32_t>::max());
  results.set(key("test:wrap:new"), 2.0);
  results.clear();  // wraps
  ASSERT_EQ(SampleResultsTestPeer::generation(results), 1u);
  EXPECT_EQ(results.get(key("test:wrap:old")), std::nullopt);
  EXPECT_EQ(results.get(key("test:wrap:new")), std::nullopt);
  results.set(key("test:wrap:other"), 3.0);
  results.set(key("test:wrap:old"), 4.0);
  EXPECT_EQ(entries_of(results), (Entries{{"test:wrap:other", 3.0}, {"test:wrap:old", 4.0}}));
}

// Kept columns restarted for chunk after chunk, well past the point where their stamps start
// over: in every chunk exactly the samples written in it read as written. A flag written in one
// of the first chunks and never again must not come back when its stamp does, and a flag never
// written must not read as written either.
TEST(ChunkColumnsTest, RestartForgetsEveryEarlierChunkAlsoWhenTheStampsStartOver) {
  constexpr std::size_t kCapacity = 8;
  testing_support::VectorColumnStorage storage(kCapacity);
  ChunkColumns columns(storage, 0, kCapacity);
  Column* dense = columns.column(key("test:columns:dense"));  // every sample of every chunk
  Column* early = columns.column(key("test:columns:early"));  // sample k of chunk k, for the first chunks
  Column* never = columns.column(key("test:columns:never"));  // no sample
  ASSERT_TRUE(dense != nullptr && early != nullptr && never != nullptr);
  for (std::size_t chunk = 0; chunk < 3 * 65536 / 2; ++chunk) {
    const std::size_t length = 1 + chunk % kCapacity;
    columns.restart(length);
    dense->mark_written(length);
    if (chunk < kCapacity) early->write(chunk, static_cast<double>(chunk));
    for (std::size_t k = 0; k < kCapacity; ++k) {
      ASSERT_EQ(dense->written(k), k < length) << "chunk " << chunk << ", sample " << k;
      ASSERT_EQ(early->written(k), chunk < kCapacity && k == chunk) << "chunk " << chunk << ", sample " << k;
      ASSERT_FALSE(never->written(k)) << "chunk " << chunk << ", sample " << k;
    }
    const std::vector<const Column*> in_order{dense, early};
    ASSERT_EQ(columns.in_write_order(),
              std::vector<const Column*>(in_order.begin(), in_order.end() - (chunk < kCapacity ? 0 : 1)));
  }
}

TEST(ChunkResultsTest, KeepsEverySampleSeparately) {
  ChunkResults chunk;
  chunk.reserve(3, 1);  // deliberately too small: appending must still work
  SampleResults scratch(32);
  scratch.set(key("test:a"), 1.0);
  chunk.append(scratch);
  scratch.clear();
  chunk.append(scratch);
  scratch.set(key("test:a"), 2.0);
  scratch.set(key("test:b"), 3.0);
  chunk.append(scratch);

  ASSERT_EQ(chunk.size(), 3u);
  EXPECT_EQ(chunk.total_entries(), 3u);
  EXPECT_EQ(entries_of(chunk[0]), (Entries{{"test:a", 1.0}}));
  EXPECT_TRUE(chunk[1].empty());
  EXPECT_EQ(entries_of(chunk[2]), (Entries{{"test:a", 2.0}, {"test:b", 3.0}}));
  EXPECT_EQ(chunk[2].get("test:b"), 3.0);
  EXPECT_EQ(chunk[2].get(key("test:a")), 2.0);
  EXPECT_EQ(chunk[0].get("test:b"), std::nullopt);
}

}  // namespace
}  // namespace tidewell
