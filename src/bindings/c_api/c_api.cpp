// The four C functions that drive a processor.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/c_api/c_api_internal.h"
#include "common/console.h"
#include "common/utf8.h"
#include "from_config/from_config.h"
#include "tidewell/tidewell.h"

namespace tidewell::c_api {
namespace {

// Writes "{prefix}{detail}\n" to standard error without colour and without allocating, so that it
// also serves after an allocation failure. The stream lock keeps the line whole when other
// threads write to standard error at the same time.
void write_error_line(std::string_view prefix, std::string_view detail) noexcept {
  flockfile(stderr);
  std::fwrite(prefix.data(), 1, prefix.size(), stderr);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

constexpr std::string_view kCreateFailed = "Error creating signal processor from config: ";

TidewellProcessor* create(const char* config_path) {
  if (config_path == nullptr) {
    write_error_line("Error: config_path is null", "");
    return nullptr;
  }
  const std::string_view path_bytes(config_path);
  if (const std::optional<std::string> reason = utf8_error(path_bytes)) {
    write_error_line("Error: Invalid config path string: ", *reason);
    return nullptr;
  }
  Result<SignalProcessor> built = from_config(std::string(path_bytes));
  if (!built) {
    write_error_line(kCreateFailed, built.error());
    return nullptr;
  }
  return new TidewellProcessor{std::move(built).value()};
}

// The red line that stands next to the null result of a chunk that was not processed.
void write_chunk_failure(std::size_t length) noexcept {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, length);
  const bool colour = console::colour_enabled();
  flockfile(stderr);
  if (colour) std::fputs("\x1b[31m", stderr);
  std::fputs("Error: Out of memory: the chunk of ", stderr);
  std::fwrite(digits, 1, static_cast<std::size_t>(end.ptr - digits), stderr);
  std::fputs(" samples was not processed and the processor is unchanged", stderr);
  if (colour) std::fputs("\x1b[0m", stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

// The chunks that take the column path. The columns are kept with the handle, so a chunk pays
// only for the path's walks over its columns, about as much as two samples cost on the
// per-sample path, which is what the column path saves per sample: it pays off from about 4
// samples on. Above 65,536 samples (over four minutes at 250 Hz) the
// kept columns would grow past a few megabytes.
constexpr std::size_t kShortestColumnChunk = 4;
constexpr std::size_t kLongestColumnChunk = 65536;

// Everything the call needs is acquired before the processor is touched: the copy of the
// samples, the block for the pulse time and the columns. The engine then either processes the
// whole chunk or leaves the processor as it was.
double* run(TidewellProcessor* handle, const double* data, std::size_t length) {
  if (handle == nullptr || (data == nullptr && length > 0)) return nullptr;
  // The chunks that the kept columns serve are copied into a buffer kept with them; a longer
  // one into a buffer of its own, so that the handle does not go on holding its size.
  std::vector<double> own_samples;
  std::vector<double>& samples = length <= kLongestColumnChunk ? handle->samples : own_samples;
  try {
    // Reserving first turns a length beyond any possible allocation into a failure before the
    // end pointer data + length is ever formed.
    samples.reserve(length);
  } catch (...) {
    write_chunk_failure(length);
    return nullptr;
  }
  samples.clear();
  if (length > 0) samples.insert(samples.end(), data, data + length);
  bool ready = handle->pulse_block.ready();
  // The column path gives the per-sample path's results bit for bit, in less time; it is taken
  // whenever the components allow it and the chunk's length suits it.
  ChunkColumns* columns = nullptr;
  if (ready && handle->processor.runs_on_columns() && length >= kShortestColumnChunk && length <= kLongestColumnChunk) {
    try {
      columns = &handle->columns.start(length);
    } catch (const std::bad_alloc&) {
      ready = false;
    }
  }
  if (!ready) {
    write_chunk_failure(length);
    return nullptr;
  }
  const ChunkRun chunk =
      columns ? handle->processor.run_chunk(samples, *columns) : handle->processor.run_chunk(samples, nullptr);
  if (chunk.failure || !chunk.pulse_time) {
    if (chunk.failure) write_chunk_failure(length);
    return nullptr;
  }
  return handle->pulse_block.hand_over(*chunk.pulse_time);
}

}  // namespace
}  // namespace tidewell::c_api

using tidewell::c_api::guarded;

extern "C" {

TIDEWELL_API TidewellProcessor* create_signal_processor_from_config(const char* config_path) {
  return guarded([&] { return tidewell::c_api::create(config_path); },
                 [](const char* reason) -> TidewellProcessor* {
                   tidewell::c_api::write_error_line(tidewell::c_api::kCreateFailed, reason);
                   return nullptr;
                 });
}

TIDEWELL_API void delete_signal_processor(TidewellProcessor* handle) {
  guarded([&] { delete handle; }, [](const char*) {});
}

TIDEWELL_API void reset_index(TidewellProcessor* handle) {
  guarded(
      [&] {
        if (handle != nullptr) handle->processor.reset_index();
      },
      [](const char*) {});
}

TIDEWELL_API double* run_chunk(TidewellProcessor* handle, const double* data, size_t length) {
  return guarded([&] { return tidewell::c_api::run(handle, data, length); },
                 [](const char*) -> double* { return nullptr; });
}

}  // extern "C"
