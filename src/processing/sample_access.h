// How a component's per-sample logic reads its inputs and writes its outputs, written once for
// both paths: through the sample's map, or through the chunk's columns at one sample's
// position. A component numbers its inputs and outputs with enums whose last value is
// `count`, and keeps the keys in arrays in that order.
#pragma once

#include <array>
#include <cstddef>

#include "results/chunk_columns.h"
#include "results/result_key.h"
#include "results/sample_results.h"

namespace tidewell {

template <typename Slot>
inline constexpr std::size_t kSlotCount = static_cast<std::size_t>(Slot::count);

template <typename Slot>
using SlotKeys = std::array<ResultKey, kSlotCount<Slot>>;

template <typename Slot>
struct MapReader {
  const SampleResults& results;
  const SlotKeys<Slot>& keys;
  double get_or(Slot slot, double fallback) const {
    return results.get_or(keys[static_cast<std::size_t>(slot)], fallback);
  }
};

template <typename Slot>
struct MapWriter {
  SampleResults& results;
  const SlotKeys<Slot>& keys;
  void set(Slot slot, double value) { results.set(keys[static_cast<std::size_t>(slot)], value); }
};

// The columns of `keys` in the chunk, null where the chunk has none.
template <typename Slot>
std::array<Column*, kSlotCount<Slot>> columns_of(ChunkColumns& columns, const SlotKeys<Slot>& keys) {
  std::array<Column*, kSlotCount<Slot>> found{};
  for (std::size_t k = 0; k < found.size(); ++k) found[k] = columns.find(keys[k]);
  return found;
}

// A key without a column reads as absent.
template <typename Slot>
struct ColumnReader {
  const std::array<Column*, kSlotCount<Slot>>& columns;
  std::size_t position;
  double get_or(Slot slot, double fallback) const {
    const Column* column = columns[static_cast<std::size_t>(slot)];
    return column != nullptr ? column->get_or(position, fallback) : fallback;
  }
};

// Every output has a column: the component listed it among its column keys.
template <typename Slot>
struct ColumnWriter {
  const std::array<Column*, kSlotCount<Slot>>& columns;
  std::size_t position;
  void set(Slot slot, double value) { columns[static_cast<std::size_t>(slot)]->write(position, value); }
};

// A component's column path over a whole chunk: `step(reader, writer, position)` for every
// sample in turn, on the columns of its input and output keys.
template <typename Input, typename Output, typename Step>
void for_each_sample(ChunkColumns& columns, const SlotKeys<Input>& input_keys, const SlotKeys<Output>& output_keys,
                     Step step) {
  const auto inputs = columns_of<Input>(columns, input_keys);
  const auto outputs = columns_of<Output>(columns, output_keys);
  for (std::size_t position = 0; position < columns.length(); ++position) {
    step(ColumnReader<Input>{inputs, position}, ColumnWriter<Output>{outputs, position}, position);
  }
}

}  // namespace tidewell
