// The results of a whole chunk arranged key by key: one column of values per key, for hosts
// that want arrays rather than one map per sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "results/result_key.h"
#include "results/sample_results.h"

namespace tidewell {

// One key's values over a chunk. A sample that did not write the key holds NaN, and its flag
// says so: a component may write NaN itself, and a reader must tell the two apart.
//
// A flag is a stamp: the sample wrote the key in this chunk when its stamp is the chunk's, which
// all the columns of a chunk share. Kept columns are thereby emptied for the next chunk by a new
// stamp, without touching a column (see ChunkColumns::restart).
struct Column {
  static constexpr std::size_t never = std::numeric_limits<std::size_t>::max();
  using Stamp = std::uint16_t;  // not a char type, which would alias everything

  ResultKey key;
  std::size_t number;  // 0, 1, ... in order of creation
  double* values;      // one per sample, from the host's storage
  Stamp* stamps;       // one per sample; 0 was never written
  const Stamp* stamp;  // the chunk's, held by its ChunkColumns

  bool written(std::size_t position) const { return stamps[position] == *stamp; }
  void write(std::size_t position, double value) {
    values[position] = value;
    stamps[position] = *stamp;
  }
  // Writes `count` values in a run from `position` on.
  void write(std::size_t position, const double* source, std::size_t count) {
    std::copy(source, source + count, values + position);
    std::fill(stamps + position, stamps + position + count, *stamp);
  }
  double get_or(std::size_t position, double fallback) const { return written(position) ? values[position] : fallback; }
  // Flags the first `length` samples as written, once their values are in place.
  void mark_written(std::size_t length) { std::fill(stamps, stamps + length, *stamp); }
};

// Where the values of the columns live. The host provides it, so that it can hand the columns
// over without copying them (the Python module makes each one a NumPy array of its own).
class ColumnStorage {
 public:
  virtual ~ColumnStorage() = default;
  // Room for the values of the next column (they are created one after the other), one per
  // sample of the columns' capacity, which is at least one; null when the host cannot give it,
  // keeping the reason itself. May throw std::bad_alloc.
  virtual double* values() = 0;
  // Called with the finished columns, as for ChunkCollector::finish.
  virtual bool finish(const class ChunkColumns& columns, std::optional<double> pulse_time) = 0;
  // Whether the host reads the finished columns. A host that takes only the pulse time does not,
  // and then the engine writes only the columns that its components read.
  virtual bool host_reads() const { return true; }
};

// The columns of one chunk, created as keys are first written or declared.
//
// The engine fills them in one of two ways. Sample by sample, as a ChunkCollector of each
// sample's results. Or, when every component of the processor can, component by component
// over the whole chunk (the engine's column path): the components then declare the keys they
// write before any is written, in pipeline order and each in the order it writes them within
// a sample.
//
// Either way, ordering the written columns by their first sample, and the columns of one
// sample by creation, gives the order in which the sample-by-sample path first writes the
// keys (see in_write_order).
//
// A host that runs many chunks can keep one ChunkColumns for all of them: made with a capacity,
// its columns have room for that many samples, and restart() empties them for the next chunk of
// the same processor, which declares the same keys in the same order, so that nothing is made
// anew.
class ChunkColumns final : public ChunkCollector {
 public:
  // Room for `capacity` samples in every column; by default the chunk fills them all.
  ChunkColumns(ColumnStorage& storage, std::size_t length, std::size_t capacity = 0);
  // The columns point at the chunk's stamp, which the object holds.
  ChunkColumns(const ChunkColumns&) = delete;
  ChunkColumns& operator=(const ChunkColumns&) = delete;

  std::size_t length() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  // Makes every column unwritten for a chunk of `length` samples, at most the capacity, by
  // giving the chunk a new stamp. The values are left as they were: after a restart a sample
  // that did not write a key holds some earlier value rather than NaN, and only its flag tells.
  // Clearing the flags instead would be most of the cost of a chunk of a few samples; they are
  // cleared only when the stamps run out, once in 65,535 restarts.
  void restart(std::size_t length);

  // The column of `key`, created with no sample written when it is new; null when the
  // storage refuses. May throw std::bad_alloc.
  Column* column(ResultKey key) {
    Column* found = find(key);
    return found != nullptr ? found : create(key);
  }
  // The column of `key`, or null when the chunk has none.
  const Column* find(ResultKey key) const {
    const std::uint32_t id = key.id();
    return id < by_key_.size() ? by_key_[id] : nullptr;
  }
  Column* find(ResultKey key) { return const_cast<Column*>(static_cast<const ChunkColumns&>(*this).find(key)); }

  // Every created column, in order of creation.
  const std::deque<Column>& columns() const { return columns_; }
  // Whether the host reads the finished columns (see ColumnStorage::host_reads).
  bool host_reads() const { return storage_.host_reads(); }
  // The columns written at least once, ordered as the sample-by-sample path first writes them.
  std::vector<const Column*> in_write_order() const;
  // The results of the sample at `position` as its map would hold them, for the trigger log:
  // from the first `through` columns only, by default all. Only on the column path, whose
  // columns are created in the order of a sample's writes.
  SampleResults sample(std::size_t position, std::size_t through = Column::never) const;

  bool collect(std::size_t position, const SampleResults& results) override;
  bool finish(std::optional<double> pulse_time) override { return storage_.finish(*this, pulse_time); }

 private:
  Column* create(ResultKey key);

  ColumnStorage& storage_;
  std::size_t length_;
  std::size_t capacity_;
  std::deque<Column> columns_;  // a deque: components keep pointers while columns are added
  std::vector<std::unique_ptr<Column::Stamp[]>> flags_;
  Column::Stamp stamp_ = 1;         // the chunk's stamp
  std::size_t stamped_length_ = 0;  // the longest chunk since the flags were last cleared
  std::vector<Column*> by_key_;     // by key id
  std::vector<Column*> layout_;     // the column of each place in the last collected sample
};

}  // namespace tidewell
