#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell {

// One step of decoding UTF-8 at a position. For a valid sequence: its code point and length.
// Otherwise no code point, `length` is the length of the longest prefix of a valid sequence
// starting there (Unicode's maximal subpart, at least 1), and `incomplete` tells whether the
// text ends inside a sequence that could still have been valid.
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t length = 1;
  bool incomplete = false;
};

// `at` must be below bytes.size().
Utf8Step decode_utf8(std::string_view bytes, std::size_t at);

// Nothing when `bytes` is valid UTF-8; otherwise the reason, naming the first offending
// position: "invalid utf-8 sequence of {n} bytes from index {i}", n being the length of the
// maximal subpart at i, or "incomplete utf-8 byte sequence from index {i}" when the text
// ends inside a sequence that could still have been valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tidewell
