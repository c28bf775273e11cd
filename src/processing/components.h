// The three kinds of pipeline component. The engine knows components only through these
// interfaces; components talk to each other only through the per-sample results, by key.
//
// Components take what they need from the processor settings when they are built: the
// settings never change on a live processor, so a quantity derived from them once (a length
// in samples from a length in milliseconds and fs) equals the one derived on every sample.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "results/chunk_columns.h"
#include "results/result_key.h"
#include "results/sample_results.h"

namespace tidewell {

// Every component keeps its state across samples and chunks. A chunk that cannot be finished
// (out of memory) must leave the processor as it was, so before each chunk the engine asks
// every component to checkpoint that state, and to roll back to it when the chunk fails.
// checkpoint() may throw std::bad_alloc, leaving the state itself untouched; rollback()
// cannot fail. A component without state across samples keeps the defaults.
//
// A component names the keys it reads and every key it may write, the latter in an order
// that its writes follow within every sample. The engine checks these when the component is
// registered, and hosts learn from them what a processor writes.
//
// A chunk whose results the host takes as columns can also run component by component over
// the whole chunk instead of sample by sample (see ChunkColumns): every component in pipeline
// order runs process_columns() over the chunk, and the engine then handles the triggers'
// firings sample by sample. That gives the per-sample results when no component reads a key
// written by a component of its own kind or a later one and no key has two writers: a reader
// then always runs after the writer, on both paths. The engine takes this path only when every
// component offers it (names the keys it writes) and the registered components keep that rule.
class Component {
 public:
  virtual ~Component() = default;
  virtual void checkpoint() {}
  virtual void rollback() noexcept {}
  virtual std::span<const ResultKey> read_keys() const { return {}; }
  virtual std::span<const ResultKey> written_keys() const { return {}; }
  // The column path: the same as the per-sample call on every sample of the chunk in turn, the
  // first having index `first_index`. Every written key has its column.
  virtual void process_columns(ChunkColumns& /*columns*/, std::uint64_t /*first_index*/) {}
};

// Turns "global:raw_sample" into "filters:{id}:filtered_sample".
class Filter : public Component {
 public:
  virtual std::string_view id() const = 0;
  virtual void process(SampleResults& results) = 0;
};

// Watches one filter's output and reports waves under "detectors:{id}:...".
class Detector : public Component {
 public:
  virtual std::string_view id() const = 0;
  virtual std::string filter_id() const = 0;
  // A detector that reads the raw signal alone names no filter: registering it checks none.
  virtual bool watches_filter() const { return true; }
  virtual void process(SampleResults& results, std::uint64_t index) = 0;
};

// Decides from detector reports whether to fire, writing "triggers:{id}:...".
class Trigger : public Component {
 public:
  virtual std::string_view id() const = 0;
  virtual std::string activation_detector_id() const = 0;
  virtual std::string inhibition_detector_id() const = 0;
  virtual void evaluate(SampleResults& results) = 0;
};

// Whether a signal value can enter a component's lasting state (sums, statistics, windows).
// NaN and infinite values cannot, and neither can finite ones so large that sums of their
// squares over a night would overflow: no amplifier delivers 1e100 in any unit, so such a
// value is a glitch as surely as a NaN is.
inline bool usable_signal_value(double value) { return std::fabs(value) <= 1e100; }

// The keys that one kind writes and another reads, named once for writer and reader alike.
inline ResultKey filtered_sample_key(std::string_view filter_id) {
  return component_key("filters", filter_id, "filtered_sample");
}
inline ResultKey detected_key(std::string_view detector_id) {
  return component_key("detectors", detector_id, "detected");
}
inline ResultKey predicted_next_maxima_index_key(std::string_view detector_id) {
  return component_key("detectors", detector_id, "predicted_next_maxima_index");
}

}  // namespace tidewell
