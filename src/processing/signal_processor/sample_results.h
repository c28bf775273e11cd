// Per-sample results: the map from result key to value through which the pipeline's
// components talk to each other within one sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "processing/signal_processor/result_key.h"

namespace tidewell {

struct ResultEntry {
  ResultKey key;
  double value;
};

// A read-only view of one sample's entries, in the order they were first written.
// Lookups scan the entries; a sample holds a few dozen at most.
class SampleView {
 public:
  SampleView() = default;
  explicit SampleView(std::span<const ResultEntry> entries) : entries_(entries) {}

  std::optional<double> get(ResultKey key) const;
  std::optional<double> get(std::string_view text) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::span<const ResultEntry> entries_;
};

// The map itself. Writing a key that is present replaces its value. Entries refer to
// interned key texts, so copying a map copies no text.
//
// A map that is written sample after sample (the engine's scratch map) keeps a slot table
// indexed by key id, stamped with a generation number: insert and lookup are one array
// access, and clear() only bumps the generation, keeping all storage. Copies carry the
// entries only and fall back to scanning them.
class SampleResults {
 public:
  SampleResults() = default;
  explicit SampleResults(std::size_t capacity) { entries_.reserve(capacity); }
  SampleResults(const SampleResults& other) : entries_(other.entries_) {}
  SampleResults& operator=(const SampleResults& other);
  SampleResults(SampleResults&&) noexcept = default;
  SampleResults& operator=(SampleResults&&) noexcept = default;

  void set(ResultKey key, double value);
  std::optional<double> get(ResultKey key) const;
  std::optional<double> get(std::string_view text) const { return view().get(text); }

  // Removes all entries and keeps the allocated storage.
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }
  SampleView view() const { return SampleView(entries_); }

 private:
  bool indexed() const { return !stamps_.empty() || entries_.empty(); }
  void index_slot(ResultKey key, std::uint32_t position);

  std::vector<ResultEntry> entries_;
  std::vector<std::uint32_t> stamps_;     // by key id: generation in which slots_ was set
  std::vector<std::uint32_t> slots_;      // by key id: position in entries_
  std::uint32_t generation_ = 1;
};

// The results of one chunk: every sample's entries in one flat array, so that collecting a
// sample costs one append of its entries and no allocation of its own.
class ChunkResults {
 public:
  void reserve(std::size_t samples, std::size_t entries_per_sample);
  void append(const SampleResults& sample);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  SampleView operator[](std::size_t sample) const;
  std::size_t total_entries() const { return entries_.size(); }

 private:
  std::vector<ResultEntry> entries_;
  std::vector<std::size_t> ends_;  // ends_[k]: one past the last entry of sample k
};

}  // namespace tidewell
