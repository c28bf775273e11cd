// Per-sample results: the map from result key to value through which the pipeline's
// components talk to each other within one sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "results/result_key.h"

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

  void set(ResultKey key, double value) {
    // Only an indexed map has slots, so a key inside the table takes the fast path.
    const std::uint32_t id = key.id();
    if (id < slots_.size()) {
      Slot& slot = slots_[id];
      if (slot.generation == generation_) {
        entries_[slot.position].value = value;
      } else {
        slot = {generation_, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back({key, value});
      }
      return;
    }
    set_outside_table(key, value);
  }

  // The value of `key`, or null. Reading through a pointer rather than an optional keeps the
  // per-sample path free of stores and reloads of the optional's parts.
  const double* find(ResultKey key) const {
    const std::uint32_t id = key.id();
    if (id < slots_.size()) {
      const Slot& slot = slots_[id];
      return slot.generation == generation_ ? &entries_[slot.position].value : nullptr;
    }
    return find_outside_table(key);
  }
  double get_or(ResultKey key, double fallback) const {
    const double* value = find(key);
    return value != nullptr ? *value : fallback;
  }
  std::optional<double> get(ResultKey key) const {
    const double* value = find(key);
    return value != nullptr ? std::optional<double>(*value) : std::nullopt;
  }
  std::optional<double> get(std::string_view text) const { return view().get(text); }

  // Removes all entries and keeps the allocated storage.
  void clear() {
    entries_.clear();
    if (++generation_ == 0) restart_generations();
  }

  // Makes room in the slot table for every key id below `keys`, so that reads of keys that
  // are never written (a trigger's empty inhibition id) take the fast path too. May throw
  // std::bad_alloc, leaving the map as it was. A map without a table (a copy) is left alone.
  void reserve_slots(std::size_t keys) {
    if (keys > slots_.size() && indexed()) slots_.resize(keys, Slot{0, 0});
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }
  SampleView view() const { return SampleView(entries_); }

 private:
  struct Slot {
    std::uint32_t generation;  // the generation in which `position` was set
    std::uint32_t position;    // index into entries_
  };

  bool indexed() const { return !slots_.empty() || entries_.empty(); }
  void set_outside_table(ResultKey key, double value);
  void restart_generations();
  const double* find_outside_table(ResultKey key) const;

  std::vector<ResultEntry> entries_;
  std::vector<Slot> slots_;  // by key id
  std::uint32_t generation_ = 1;

  friend struct SampleResultsTestPeer;  // reaches the generation counter to test its wrap-around
};

// Receives the results of every sample of a chunk while the chunk runs, for a host that sees
// them. A host that does not (the C interface) passes none, and nothing is collected.
class ChunkCollector {
 public:
  virtual ~ChunkCollector() = default;
  // Takes the results of the sample at `position` in the chunk (0, 1, ... in order). Returns
  // false when it cannot take them, keeping the reason itself; may throw std::bad_alloc.
  virtual bool collect(std::size_t position, const SampleResults& results) = 0;
  // Called after the last sample with the chunk's pulse time, before the chunk takes effect:
  // the last point at which the chunk can still fail, with the same conventions as collect().
  virtual bool finish(std::optional<double> /*pulse_time*/) { return true; }
};

// The results of one chunk: every sample's entries in one flat array, so that collecting a
// sample costs one append of its entries and no allocation of its own.
class ChunkResults final : public ChunkCollector {
 public:
  void reserve(std::size_t samples, std::size_t entries_per_sample);
  void append(const SampleResults& sample);
  bool collect(std::size_t /*position*/, const SampleResults& results) override {
    append(results);
    return true;
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  SampleView operator[](std::size_t sample) const;
  std::size_t total_entries() const { return entries_.size(); }

 private:
  std::vector<ResultEntry> entries_;
  std::vector<std::size_t> ends_;  // ends_[k]: one past the last entry of sample k
};

}  // namespace tidewell
