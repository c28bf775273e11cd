#include "results/chunk_columns.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tidewell {

ChunkColumns::ChunkColumns(ColumnStorage& storage, std::size_t length, std::size_t capacity)
    : storage_(storage), length_(length), capacity_(std::max(length, capacity)) {}

void ChunkColumns::restart(std::size_t length) {
  stamped_length_ = std::max(stamped_length_, length_);
  if (++stamp_ == 0) {
    // Every stamp could now come round again: the flags written since they were last cleared
    // (those of the first stamped_length_ samples) become 0, and stamps start over at 1.
    for (Column& column : columns_) std::fill(column.stamps, column.stamps + stamped_length_, Column::Stamp{0});
    stamped_length_ = 0;
    stamp_ = 1;
  }
  length_ = length;
}

Column* ChunkColumns::create(ResultKey key) {
  const std::uint32_t id = key.id();
  if (id >= by_key_.size()) by_key_.resize(std::size_t{id} + 1, nullptr);
  flags_.reserve(flags_.size() + 1);                           // so that nothing below fails once the storage is taken
  auto stamps = std::make_unique<Column::Stamp[]>(capacity_);  // all 0: nothing written yet
  // Columns without room have nothing to store, and none of them is ever written.
  double* values = capacity_ > 0 ? storage_.values() : nullptr;
  if (values == nullptr && capacity_ > 0) return nullptr;
  std::fill(values, values + capacity_, std::numeric_limits<double>::quiet_NaN());
  columns_.push_back(Column{key, columns_.size(), values, stamps.get(), &stamp_});
  flags_.push_back(std::move(stamps));
  by_key_[id] = &columns_.back();
  return by_key_[id];
}

std::vector<const Column*> ChunkColumns::in_write_order() const {
  // Each written column with its first written sample.
  std::vector<std::pair<std::size_t, const Column*>> firsts;
  for (const Column& column : columns_) {
    const std::size_t first =
        static_cast<std::size_t>(std::find(column.stamps, column.stamps + length_, stamp_) - column.stamps);
    if (first < length_) firsts.emplace_back(first, &column);
  }
  // Stable: the columns first written by the same sample keep their order of creation.
  std::stable_sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Column*> order;
  order.reserve(firsts.size());
  for (const auto& [first, column] : firsts) order.push_back(column);
  return order;
}

SampleResults ChunkColumns::sample(std::size_t position, std::size_t through) const {
  SampleResults results;
  for (const Column& column : columns_) {
    if (column.number >= through) break;
    if (column.written(position)) results.set(column.key, column.values[position]);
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
