// Where the engine's console lines go: the registration warnings and notes, the error lines of
// a firing that cannot be scheduled and the per-chunk summary. By default they are written to
// standard error; a host (or a test) may install a sink of its own to route them elsewhere.
#pragma once

#include <functional>
#include <string_view>

#include "common/console.h"

namespace tidewell::diagnostics {

// Receives one line at a time, without its newline, coloured as it would be on the console.
// It may be called from any thread that runs a processor, one line at a time (calls are
// serialised), and must neither throw nor install another sink itself.
using Sink = std::function<void(std::string_view line)>;

// Installs `sink` for the whole process (an empty one restores standard error) and returns
// the sink it replaces (empty for standard error).
Sink set_sink(Sink sink);

// Hands `line` to the sink.
void write_line(std::string_view line);
// write_line(console::paint(colour, line)).
void write_line(console::Colour colour, std::string_view line);

// Installs a sink for the life of the object and puts the previous one back afterwards.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

}  // namespace tidewell::diagnostics
