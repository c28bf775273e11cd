// What the C shims share: the real shape of the opaque handle and the one place where C++
// exceptions are stopped before they reach a C caller.
#pragma once

#include <exception>
#include <new>

#include "processing/signal_processor/signal_processor.h"
#include "tidewell/tidewell.h"

// The public header only declares this type, so a C host cannot look inside; here it is the heap
// object that owns the host's processor, which lets the shims use the handle without casts.
struct TidewellProcessor {
  tidewell::SignalProcessor processor;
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
