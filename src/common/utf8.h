#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewell {

// Nothing when `bytes` is valid UTF-8; otherwise the reason, naming the first offending
// position: "invalid utf-8 sequence of {n} bytes from index {i}", n being the length of the
// longest prefix of a valid sequence starting at i (Unicode's maximal subpart), or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside a sequence
// that could still have been valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tidewell
