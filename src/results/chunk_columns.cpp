#include "results/chunk_columns.h"

#include <algorithm>
#include <limits>

namespace tidewell {

ChunkColumns::ChunkColumns(ColumnStorage& storage, std::size_t length, std::size_t capacity)
    : storage_(storage), length_(length), capacity_(std::max(length, capacity)) {}

void ChunkColumns::restart(std::size_t length) {
  // A column's written samples lie between its first and the chunk's end; the rest of its
  // flags are as they were made.
  for (Column& column : columns_) {
    if (column.first == Column::never) continue;
    std::fill(column.written + column.first, column.written + length_, false);
    column.first = Column::never;
  }
  length_ = length;
}

Column* ChunkColumns::create(ResultKey key) {
  const std::uint32_t id = key.id();
  if (id >= by_key_.size()) by_key_.resize(std::size_t{id} + 1, nullptr);
  flags_.reserve(flags_.size() + 1);                   // so that nothing below fails once the storage is taken
  auto written = std::make_unique<bool[]>(capacity_);  // all false: nothing written yet
  // Columns without room have nothing to store, and none of them is ever written.
  double* values = capacity_ > 0 ? storage_.values() : nullptr;
  if (values == nullptr && capacity_ > 0) return nullptr;
  std::fill(values, values + capacity_, std::numeric_limits<double>::quiet_NaN());
  columns_.push_back(Column{key, columns_.size(), values, written.get()});
  flags_.push_back(std::move(written));
  by_key_[id] = &columns_.back();
  return by_key_[id];
}

std::vector<const Column*> ChunkColumns::in_write_order() const {
  std::vector<const Column*> order;
  for (const Column& column : columns_) {
    if (column.first != Column::never) order.push_back(&column);
  }
  // Stable: the columns first written by the same sample keep their order of creation.
  std::stable_sort(order.begin(), order.end(), [](const Column* a, const Column* b) { return a->first < b->first; });
  return order;
}

SampleResults ChunkColumns::sample(std::size_t position, std::size_t through) const {
  SampleResults results;
  for (const Column& column : columns_) {
    if (column.number >= through) break;
    if (column.written[position]) results.set(column.key, column.values[position]);
  }
  return results;
}

bool ChunkColumns::collect(std::size_t position, const SampleResults& results) {
  // Samples mostly write the same keys in the same order, so the column of the entry at each
  // place is remembered and checked by the key's identity before the lookup by id.
  std::size_t place = 0;
  for (const ResultEntry& entry : results) {
    if (place == layout_.size() || !(layout_[place]->key == entry.key)) {
      Column* found = column(entry.key);
      if (found == nullptr) return false;
      if (place == layout_.size()) {
        layout_.push_back(found);
      } else {
        layout_[place] = found;
      }
    }
    layout_[place]->write(position, entry.value);
    ++place;
  }
  return true;
}

}  // namespace tidewell
