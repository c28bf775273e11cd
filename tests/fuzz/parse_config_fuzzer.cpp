// Feeds arbitrary bytes to the configuration reader. Besides the sanitizers' findings it
// checks what every caller relies on: a failure carries a message, on one line, without raw
// control characters that a terminal would act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/parse_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tidewell::Result<tidewell::Config> parsed = tidewell::parse_config(text);
  if (!parsed) {
    const std::string& message = parsed.error();
    if (message.empty()) std::abort();
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
  }
  return 0;
}
