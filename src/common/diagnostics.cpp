#include "common/diagnostics.h"

#include <mutex>
#include <utility>

namespace tidewell::diagnostics {
namespace {

struct Installed {
  std::mutex mutex;
  Sink sink;
};

// Never destroyed: a detached thread may still write a line while the process exits.
Installed& installed() {
  static auto* instance = new Installed;
  return *instance;
}

}  // namespace

Sink set_sink(Sink sink) {
  Installed& target = installed();
  std::lock_guard lock(target.mutex);
  return std::exchange(target.sink, std::move(sink));
}

void write_line(std::string_view line) {
  Installed& target = installed();
  {
    std::lock_guard lock(target.mutex);
    if (target.sink) {
      target.sink(line);
      return;
    }
  }
  console::write_line(line);
}

void write_line(console::Colour colour, std::string_view line) { write_line(console::paint(colour, line)); }

}  // namespace tidewell::diagnostics
