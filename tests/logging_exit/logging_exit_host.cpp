// A host that leaves while its trigger loggers are still busy: it builds logging processors,
// fires many events and ends the process at once, in the way named by its one argument.
//   return   return from main: the processors die just before exit, their loggers still
//            draining the queued events
//   exit     call std::exit() with the processors alive (their loggers are writing)
//   static   processors held in a static object, so their senders close during exit
//   failing  "logs" is a plain file: the loggers write error lines to stderr during exit
// The process must end with status 0 and not hang, whatever the loggers are doing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../fake_components.h"

namespace {

constexpr std::size_t kProcessors = 3;
constexpr std::size_t kEventsPerProcessor = 1000;

struct Host {
  std::vector<tidewell::SignalProcessor> processors;
};

std::optional<Host> static_host;

bool fire(Host& host) {
  for (std::size_t k = 0; k < kProcessors; ++k) {
    std::string trigger_id = "t";
    trigger_id += std::to_string(k);
    tidewell::Result<tidewell::SignalProcessor> created =
        tidewell::testing_support::make_stub_processor(true, trigger_id);
    if (!created) {
      std::fprintf(stderr, "could not build a processor: %s\n", created.error().c_str());
      return false;
    }
    host.processors.push_back(std::move(created).value());
  }
  for (tidewell::SignalProcessor& processor : host.processors) {
    (void)processor.run_chunk(std::vector<double>(kEventsPerProcessor, 1.0));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "failing") std::ofstream("logs") << "not a directory";
  if (mode == "static") {
    static_host.emplace();
    return fire(*static_host) ? 0 : 1;
  }
  if (mode == "return" || mode == "failing") {
    Host host;
    return fire(host) ? 0 : 1;
  }
  if (mode == "exit") {
    Host host;
    std::exit(fire(host) ? 0 : 1);
  }
  std::fprintf(stderr, "usage: %s return|exit|static|failing\n", argv[0]);
  return 2;
}
