#include "results/sample_results.h"

#include <algorithm>

namespace tidewell {

std::optional<double> SampleView::get(ResultKey key) const {
  for (const ResultEntry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return std::nullopt;
}

std::optional<double> SampleView::get(std::string_view text) const {
  for (const ResultEntry& entry : entries_) {
    if (entry.key.text() == text) return entry.value;
  }
  return std::nullopt;
}

SampleResults& SampleResults::operator=(const SampleResults& other) {
  if (this != &other) {
    entries_ = other.entries_;
    slots_.clear();
  }
  return *this;
}

// A key the slot table does not reach yet, or a map without a table (a copy).
void SampleResults::set_outside_table(ResultKey key, double value) {
  if (!indexed()) {
    for (ResultEntry& entry : entries_) {
      if (entry.key == key) {
        entry.value = value;
        return;
      }
    }
    entries_.push_back({key, value});
    return;
  }
  // Grows only when a key is seen for the first time by this map.
  const std::uint32_t id = key.id();
  const std::size_t size = std::max<std::size_t>(std::size_t{id} + 1, slots_.size() * 2);
  slots_.resize(size, Slot{0, 0});
  slots_[id] = {generation_, static_cast<std::uint32_t>(entries_.size())};
  entries_.push_back({key, value});
}

const double* SampleResults::find_outside_table(ResultKey key) const {
  if (indexed()) return nullptr;
  for (const ResultEntry& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// After 2^32 clears the stamps could alias an old generation: start over.
void SampleResults::restart_generations() {
  for (Slot& slot : slots_) slot.generation = 0;
  generation_ = 1;
}

void ChunkResults::reserve(std::size_t samples, std::size_t entries_per_sample) {
  ends_.reserve(samples);
  entries_.reserve(samples * entries_per_sample);
}

void ChunkResults::append(const SampleResults& sample) {
  entries_.insert(entries_.end(), sample.begin(), sample.end());
  ends_.push_back(entries_.size());
}

SampleView ChunkResults::operator[](std::size_t sample) const {
  const std::size_t begin = sample == 0 ? 0 : ends_[sample - 1];
  return SampleView(std::span<const ResultEntry>(entries_.data() + begin, ends_[sample] - begin));
}

}  // namespace tidewell
