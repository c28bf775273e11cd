#include "config/plain_scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/number_format.h"
#include "common/utf8.h"

namespace tidewell {
namespace {

using U128 = unsigned __int128;

constexpr U128 kU128Max = ~U128{0};
constexpr U128 kI128MinMagnitude = U128{1} << 127;

bool starts_with_sign(std::string_view text) { return !text.empty() && (text[0] == '+' || text[0] == '-'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.2 reads a run of digits with a leading zero ("007") as text, not as a number.
bool digits_but_not_number(std::string_view text) {
  if (starts_with_sign(text)) text.remove_prefix(1);
  if (text.size() <= 1 || text[0] != '0') return false;
  for (char c : text.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// All of `digits` (at least one, no sign) in `radix`, if the value does not exceed `limit`.
std::optional<U128> parse_digits(std::string_view digits, int radix, U128 limit) {
  if (digits.empty()) return std::nullopt;
  U128 value = 0;
  for (char c : digits) {
    const int digit = digit_value(c);
    if (digit >= radix) return std::nullopt;
    if (value > (limit - static_cast<U128>(digit)) / static_cast<U128>(radix)) return std::nullopt;
    value = value * static_cast<U128>(radix) + static_cast<U128>(digit);
  }
  return value;
}

struct RadixPrefix {
  std::string_view prefix;
  int radix;
};
constexpr std::array<RadixPrefix, 3> kRadixPrefixes{{{"0x", 16}, {"0o", 8}, {"0b", 2}}};

std::optional<U128> parse_unsigned(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  for (const RadixPrefix& prefix : kRadixPrefixes) {
    if (!rest.starts_with(prefix.prefix)) continue;
    const std::string_view digits = rest.substr(2);
    if (starts_with_sign(digits)) return std::nullopt;
    if (auto value = parse_digits(digits, prefix.radix, kU128Max)) return value;
  }
  if (starts_with_sign(rest) || digits_but_not_number(text)) return std::nullopt;
  return parse_digits(rest, 10, kU128Max);
}

// The magnitude of a negative integer ("-5", "-0x1F"), down to -2^127.
std::optional<U128> parse_negative(std::string_view text) {
  if (!text.starts_with('-')) return std::nullopt;
  const std::string_view rest = text.substr(1);
  for (const RadixPrefix& prefix : kRadixPrefixes) {
    if (!rest.starts_with(prefix.prefix)) continue;
    if (auto value = parse_digits(rest.substr(2), prefix.radix, kI128MinMagnitude)) return value;
  }
  if (digits_but_not_number(text)) return std::nullopt;
  return parse_digits(rest, 10, kI128MinMagnitude);
}

// Optional '-', then digits with an optional point (at least one digit on either side), then
// an optional exponent with optional sign and at least one digit.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// strtod rounds correctly and, unlike from_chars, reads underflow as zero or a subnormal; the
// C locale keeps the decimal point a point whatever locale the host process has set.
double parse_decimal(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) {
    // Without a locale object (no memory at first use) from_chars still reads every number in
    // range; out of range it cannot tell overflow from underflow, so both are refused.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() ? value : HUGE_VAL;
  }
  const std::string terminated(text);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view unsigned_text = text;
  if (text.starts_with('+')) {
    unsigned_text.remove_prefix(1);
    if (starts_with_sign(unsigned_text)) return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_number(unsigned_text)) return std::nullopt;
  const double value = parse_decimal(unsigned_text);
  // A decimal too large for a double is not silently an infinity.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_null_word(std::string_view text) { return text == "~" || text == "null" || text == "Null" || text == "NULL"; }

std::string decimal_text(bool negative, U128 magnitude) {
  std::array<char, 40> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string text = negative ? "-" : "";
  while (count > 0) text.push_back(digits[--count]);
  return text;
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  std::array<char, 8> hex{};
  auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), code_point, 16);
  (void)ec;  // eight hex digits hold every code point
  out.append("\\u{");
  out.append(hex.data(), end);
  out.push_back('}');
}

// Unicode format and separator characters that a terminal would show as nothing or use to
// reorder the line around them.
bool is_invisible(std::uint32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::optional<bool> parse_bool_word(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

PlainScalar resolve_plain_scalar(std::string_view text) {
  PlainScalar scalar;
  if (text.empty() || is_null_word(text)) {
    scalar.kind = PlainScalar::Kind::null;
  } else if (std::optional<bool> word = parse_bool_word(text)) {
    scalar.kind = PlainScalar::Kind::boolean;
    scalar.boolean = *word;
  } else if (std::optional<U128> value = parse_unsigned(text)) {
    scalar.kind = PlainScalar::Kind::integer;
    scalar.magnitude = *value;
  } else if (std::optional<U128> negative = parse_negative(text)) {
    scalar.kind = PlainScalar::Kind::integer;
    scalar.magnitude = *negative;
    scalar.negative = *negative != 0;
  } else if (std::optional<double> value = digits_but_not_number(text) ? std::nullopt : parse_float(text)) {
    scalar.kind = PlainScalar::Kind::floating;
    scalar.floating = *value;
  }
  return scalar;
}

std::string describe_float(double value) {
  std::string text = format_plain(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text.append(".0");
  return text;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A byte that starts no valid sequence stands for itself, so that nothing is lost.
    const Utf8Step step = decode_utf8(text, i);
    const std::uint32_t code_point = step.code_point.value_or(static_cast<unsigned char>(text[i]));
    const std::size_t length = step.code_point ? step.length : 1;
    switch (code_point) {
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\0':
        out.append("\\0");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) || is_invisible(code_point)) {
          append_code_point_escape(out, code_point);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  return out;
}

std::string describe_scalar(std::string_view text, bool plain) {
  if (!plain) return "string \"" + escape_text(text) + "\"";
  const PlainScalar scalar = resolve_plain_scalar(text);
  switch (scalar.kind) {
    case PlainScalar::Kind::null:
      return "unit value";
    case PlainScalar::Kind::boolean:
      return scalar.boolean ? "boolean `true`" : "boolean `false`";
    case PlainScalar::Kind::integer:
      return "integer `" + decimal_text(scalar.negative, scalar.magnitude) + "`";
    case PlainScalar::Kind::floating:
      return "floating point `" + describe_float(scalar.floating) + "`";
    case PlainScalar::Kind::text:
      break;
  }
  return "string \"" + escape_text(text) + "\"";
}

}  // namespace tidewell
