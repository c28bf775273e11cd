// What an unquoted YAML scalar stands for, and how a value found in the wrong place is named
// in messages. The resolution follows YAML 1.2's core schema as configuration files use it:
// "007" stays text (leading zeros), "0x1F" is an integer, ".inf" a float, "~" a null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell {

struct PlainScalar {
  enum class Kind { null, boolean, integer, floating, text };

  Kind kind = Kind::text;
  bool boolean = false;
  // Integers keep 128 bits so that a value just outside the 64-bit range is still named as
  // the integer that was written. `negative` is never set for zero ("-0" is 0).
  bool negative = false;
  unsigned __int128 magnitude = 0;
  double floating = 0.0;
};

// Resolves the text of a plain scalar: empty or null word, bool word, integer (decimal,
// "0x", "0o", "0b", optional sign), float (decimal, ".inf", ".nan" spellings; finite
// decimals only), and text otherwise.
PlainScalar resolve_plain_scalar(std::string_view text);

// The bool words true, True, TRUE, false, False, FALSE; nothing for any other text.
std::optional<bool> parse_bool_word(std::string_view text);

// A double in its shortest round-trip digits written out without exponent, with ".0" added
// to integral values: "1.0", "1000.0", "0.001", "-0.0", "inf", "NaN".
std::string describe_float(double value);

// The {found} wording for a scalar in an invalid-type message: `string "..."` for quoted and
// block scalars and plain text, otherwise "unit value", "boolean `true`", "integer `-1`" or
// "floating point `1.0`".
std::string describe_scalar(std::string_view text, bool plain);

// The text between the double quotes of `string "..."`: quotes, backslashes and characters
// that would be invisible or act on a terminal are escaped ("\n", "\"", "\u{1b}").
std::string escape_text(std::string_view text);

}  // namespace tidewell
