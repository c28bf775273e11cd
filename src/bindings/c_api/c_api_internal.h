// What the C shims share: the real shape of the opaque handle and the one place where C++
// exceptions are stopped before they reach a C caller.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "processing/signal_processor/signal_processor.h"
#include "results/chunk_columns.h"
#include "tidewell/tidewell.h"

namespace tidewell::c_api {

// The columns of the engine's column path. A C host takes only the pulse time, so the columns
// are scratch space kept with the handle: the same columns serve every chunk up to the length
// they were made for, and a longer chunk makes them anew, longer. Keeping them is what lets
// even a chunk of a few samples take the column path: making a column and its flags costs more
// than a few samples of the pipeline.
class ScratchColumns final : public ColumnStorage {
 public:
  // The columns, all unwritten, for a chunk of `length` samples. May throw std::bad_alloc;
  // the next call then starts over.
  ChunkColumns& start(std::size_t length) {
    if (columns_ && length <= columns_->capacity()) {
      columns_->restart(length);
      return *columns_;
    }
    columns_.reset();
    // Whole powers of two from 64 samples on, so that chunks of slowly growing lengths remake
    // the columns seldom.
    capacity_ = std::bit_ceil(std::max<std::size_t>(length, 64));
    used_ = 0;
    columns_.emplace(*this, length, capacity_);
    return *columns_;
  }
  double* values() override {
    if (used_ == arrays_.size()) arrays_.emplace_back();
    std::vector<double>& array = arrays_[used_++];
    if (array.size() < capacity_) array.resize(capacity_);
    return array.data();
  }
  bool finish(const ChunkColumns& /*columns*/, std::optional<double> /*pulse_time*/) override { return true; }
  bool host_reads() const override { return false; }

 private:
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<std::vector<double>> arrays_;
  std::optional<ChunkColumns> columns_;  // made on the first chunk, over arrays_
};

// The block for the next pulse time. The host frees a block with free(), so it comes from
// malloc; it is taken before a chunk runs, so that a chunk with a pulse time cannot run out of
// memory after it has taken effect, and kept until a chunk has a pulse time to put in it. Most
// chunks have none, and they allocate nothing.
class PulseBlock {
 public:
  PulseBlock() = default;
  PulseBlock(const PulseBlock&) = delete;
  PulseBlock& operator=(const PulseBlock&) = delete;
  ~PulseBlock() { std::free(block_); }

  // Whether a block is ready, taking one when there is none; false when malloc fails.
  bool ready() {
    if (block_ == nullptr) block_ = static_cast<double*>(std::malloc(sizeof(double)));
    return block_ != nullptr;
  }
  // The ready block, holding `pulse_time`, for the host; the next chunk takes a new one.
  double* hand_over(double pulse_time) {
    *block_ = pulse_time;
    return std::exchange(block_, nullptr);
  }

 private:
  double* block_ = nullptr;
};

}  // namespace tidewell::c_api

// The public header only declares this type, so a C host cannot look inside; here it is the heap
// object that owns the host's processor, which lets the shims use the handle without casts.
struct TidewellProcessor {
  tidewell::SignalProcessor processor;
  tidewell::c_api::ScratchColumns columns{};
  std::vector<double> samples{};  // the copy of a chunk's samples, kept for the next chunk
  tidewell::c_api::PulseBlock pulse_block{};
};

namespace tidewell::c_api {

// Runs the body of an exported function. An exception escaping the body (in practice only an
// allocation failure, since the engine reports its failures as values) would be undefined
// behaviour once it unwinds into C frames, so it ends here: `on_failure` receives a short
// description and supplies the function's result. `on_failure` must not throw.
template <typename Body, typename OnFailure>
auto guarded(Body&& body, OnFailure&& on_failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return on_failure("out of memory");
  } catch (const std::exception& e) {
    return on_failure(e.what());
  } catch (...) {
    return on_failure("unknown error");
  }
}

}  // namespace tidewell::c_api
