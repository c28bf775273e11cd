/*
 * Checks UTF-8 one sequence at a time: decode_utf8 takes length and payload bits from the lead
 * byte, then folds in the continuation bytes, and utf8_error steps through the text by the
 * returned lengths until the first failure.
 */
#include "common/utf8.h"

#include <cstdint>

namespace tidewell {

Utf8Step decode_utf8(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return {lead, 1, false};
  // Sequence length and the range allowed for the second byte, which rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1, false};
  }
  // On failure k counts the bytes accepted so far: E2 82 at the end of the text gives length 2,
  // incomplete; E2 82 41 gives length 2, invalid, leaving 41 to be decoded next.
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size()) return {std::nullopt, k, true};
    const auto next = static_cast<std::uint8_t>(bytes[at + k]);
    const bool in_range = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return {std::nullopt, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length, false};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, i);
    // Tested first, because an incomplete step has no code point either.
    if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!step.code_point) {
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

}  // namespace tidewell
