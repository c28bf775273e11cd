#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace tidewell {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Sequence length and the range allowed for the second byte, which rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      const bool in_range = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      }
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace tidewell
