#include "results/chunk_columns.h"

#include <algorithm>

namespace tidewell {

ChunkColumns::ChunkColumns(ColumnStorage& storage, std::size_t length) : storage_(storage), length_(length) {}

Column* ChunkColumns::column(ResultKey key) {
  const std::uint32_t id = key.id();
  if (id < by_key_.size() && by_key_[id] != nullptr) return by_key_[id];
  if (id >= by_key_.size()) by_key_.resize(std::size_t{id} + 1, nullptr);
  flags_.reserve(flags_.size() + 1);                 // so that nothing below fails once the storage is taken
  auto written = std::make_unique<bool[]>(length_);  // all false: nothing written yet
  // A chunk without samples has nothing to store, and no column of it is ever written.
  double* values = length_ > 0 ? storage_.values() : nullptr;
  if (values == nullptr && length_ > 0) return nullptr;
  std::fill(values, values + length_, std::numeric_limits<double>::quiet_NaN());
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
