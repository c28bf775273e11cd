#include "common/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tidewell {
namespace {

// The shortest round-trip digits of a finite double and its decimal exponent:
// value = 0.d1d2d3... x 10^(exponent + 1), with "-" kept in `sign`.
struct ShortestDigits {
  std::string sign;
  std::string digits;
  int exponent;
};

ShortestDigits shortest_digits(double value) {
  std::array<char, 32> buffer{};  // "-d.dddddddddddddddde-308" at most
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  (void)ec;  // the buffer is large enough for every double
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  ShortestDigits result;
  std::size_t i = 0;
  if (text[0] == '-') {
    result.sign.push_back('-');
    i = 1;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') result.digits.push_back(text[i]);
  }
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), result.exponent);
  return result;
}

// The shortest digits written out without an exponent, padded with zeros: 1e23 gives
// "100000000000000000000000", not the exact value's digits.
std::string positional(const ShortestDigits& number) {
  const std::string& digits = number.digits;
  if (number.exponent < 0) {
    return number.sign + "0." + std::string(static_cast<std::size_t>(-number.exponent - 1), '0') + digits;
  }
  const auto integer_digits = static_cast<std::size_t>(number.exponent) + 1;
  if (digits.size() <= integer_digits) return number.sign + digits + std::string(integer_digits - digits.size(), '0');
  return number.sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

// "1.5e-5", "1e16": the shortest digits with the exponent in its plainest form.
std::string exponential(const ShortestDigits& number) {
  const std::string mantissa =
      number.digits.size() > 1 ? number.digits.substr(0, 1) + "." + number.digits.substr(1) : number.digits;
  return number.sign + mantissa + "e" + std::to_string(number.exponent);
}

}  // namespace

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return positional(shortest_digits(value));
}

std::string format_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  const ShortestDigits number = shortest_digits(value);
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) return exponential(number);
  std::string text = positional(number);
  if (text.find('.') == std::string::npos) text.append(".0");
  return text;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  struct Unit {
    std::int64_t nanos;
    const char* suffix;
  };
  static constexpr std::array<Unit, 4> units{{{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}}};
  for (const Unit& unit : units) {
    if (ns < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(ns / unit.nanos);
    std::int64_t remainder = ns % unit.nanos;
    if (remainder != 0) {
      // Digits of the remainder down to nanoseconds, trailing zeros removed.
      std::string digits = std::to_string(remainder);
      std::size_t width = std::to_string(unit.nanos).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text.push_back('.');
      text.append(digits);
    }
    text.append(unit.suffix);
    return text;
  }
  return "0ns";
}

}  // namespace tidewell
