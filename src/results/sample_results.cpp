#include "results/sample_results.h"

#include <algorithm>
#include <utility>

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
    entries_.assign(other.begin(), other.end());
    size_ = other.size_;
    slots_.clear();
    slot_count_ = 0;
  }
  return *this;
}

SampleResults::SampleResults(SampleResults&& other) noexcept
    : entries_(std::move(other.entries_)),
      size_(std::exchange(other.size_, 0)),
      slots_(std::move(other.slots_)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      generation_(other.generation_) {}

SampleResults& SampleResults::operator=(SampleResults&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    size_ = std::exchange(other.size_, 0);
    slots_ = std::move(other.slots_);
    slot_count_ = std::exchange(other.slot_count_, 0);
    generation_ = other.generation_;
  }
  return *this;
}

// Both vectors grow before either size changes hands, so a failed allocation leaves the map
// as it was.
void SampleResults::grow_table(std::size_t keys) {
  // The places beyond size_ are never read; any entry fills them.
  if (entries_.size() < keys) entries_.resize(keys, ResultEntry{global_keys().index, 0.0});
  slots_.resize(keys, Slot{0, 0});
  slot_count_ = static_cast<std::uint32_t>(keys);
}

// A key the slot table does not reach yet, or a map without a table (a copy).
void SampleResults::set_outside_table(ResultKey key, double value) {
  if (!indexed()) {
    for (ResultEntry& entry : std::span<ResultEntry>(entries_.data(), size_)) {
      if (entry.key == key) {
        entry.value = value;
        return;
      }
    }
    if (size_ == entries_.size()) {
      entries_.push_back({key, value});
    } else {
      entries_[size_] = {key, value};
    }
    ++size_;
    return;
  }
  // Grows only when a key is seen for the first time by this map.
  const std::uint32_t id = key.id();
  grow_table(std::max<std::size_t>(std::size_t{id} + 1, std::size_t{slot_count_} * 2));
  slots_[id] = {generation_, size_};
  entries_[size_++] = {key, value};
}

const double* SampleResults::find_outside_table(ResultKey key) const {
  if (indexed()) return nullptr;
  for (const ResultEntry& entry : view()) {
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
