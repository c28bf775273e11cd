// What the C shims share: the real shape of the opaque handle and the one place where C++
// exceptions are stopped before they reach a C caller.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "processing/signal_processor/signal_processor.h"
#include "results/chunk_columns.h"
#include "tidewell/tidewell.h"

namespace tidewell::c_api {

// Room for the columns of the engine's column path. A C host takes only the pulse time, so the
// columns are scratch space: kept from chunk to chunk, each as long as the longest chunk yet.
class ScratchColumns final : public ColumnStorage {
 public:
  // Before each chunk of `length` samples.
  void start(std::size_t length) {
    length_ = length;
    used_ = 0;
  }
  double* values() override {
    if (used_ == arrays_.size()) arrays_.emplace_back();
    std::vector<double>& array = arrays_[used_++];
    if (array.size() < length_) array.resize(length_);
    return array.data();
  }
  bool finish(const ChunkColumns& /*columns*/, std::optional<double> /*pulse_time*/) override { return true; }

 private:
  std::size_t length_ = 0;
  std::size_t used_ = 0;
  std::vector<std::vector<double>> arrays_;
};

}  // namespace tidewell::c_api

// The public header only declares this type, so a C host cannot look inside; here it is the heap
// object that owns the host's processor, which lets the shims use the handle without casts.
struct TidewellProcessor {
  tidewell::SignalProcessor processor;
  tidewell::c_api::ScratchColumns columns{};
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
