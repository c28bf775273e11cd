// The two self-contained demonstration functions on 16-bit samples. Their arithmetic is done on
// unsigned values, where wrap-around is defined, and read back as two's complement at the end.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bindings/c_api/c_api_internal.h"
#include "tidewell/tidewell.h"

namespace tidewell::c_api {
namespace {

// calloc reports failure as null and checks length * 2 for overflow, which new[] would turn into
// an exception; the array is then left alone.
struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

std::int16_t wrap_to_int16(std::uint32_t value) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(value)); }

void increment(std::int16_t* data, std::size_t length) {
  if (data == nullptr) return;
  for (std::size_t i = 0; i < length; ++i) data[i] = wrap_to_int16(static_cast<std::uint16_t>(data[i]) + 1u);
}

// out[i] = x[i] + 2 x[i+1] + 3 x[i+2] + 2 x[i+3] + x[i+4] modulo 2^16, absent samples left out.
// The sum of exact products reduced once equals the sum of products and partial sums each reduced
// modulo 2^16, and 9 * 65535 fits easily in 32 bits.
void smooth(std::int16_t* data, std::size_t length) {
  static constexpr std::uint32_t kWeights[] = {1, 2, 3, 2, 1};
  if (data == nullptr || length == 0) return;
  // Every output reads inputs ahead of it, so the outputs are collected apart from the input.
  const std::unique_ptr<std::int16_t[], FreeDeleter> scratch(
      static_cast<std::int16_t*>(std::calloc(length, sizeof(std::int16_t))));
  if (!scratch) return;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < 5 && j < length - i; ++j) sum += kWeights[j] * static_cast<std::uint16_t>(data[i + j]);
    scratch[i] = wrap_to_int16(sum);
  }
  for (std::size_t i = 0; i < length; ++i) data[i] = scratch[i];
}

}  // namespace
}  // namespace tidewell::c_api

using tidewell::c_api::guarded;

extern "C" {

TIDEWELL_API void process_data(int16_t* data, size_t length) {
  guarded([&] { tidewell::c_api::increment(data, length); }, [](const char*) {});
}

TIDEWELL_API void process_data_complex(int16_t* data, size_t length) {
  guarded([&] { tidewell::c_api::smooth(data, length); }, [](const char*) {});
}

}  // extern "C"
