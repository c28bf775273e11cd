#include "common/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tidewell {
namespace {

std::string to_chars_string(double value, std::chars_format format) {
  std::array<char, 400> buffer{};  // the longest fixed form of a double is about 330 chars
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  (void)ec;  // the buffer is large enough for every double
  return std::string(buffer.data(), end);
}

// Turns "1.5e-05" / "1e+16" into "1.5e-5" / "1e16".
std::string compact_exponent(const std::string& scientific) {
  const auto e = scientific.find('e');
  std::string result = scientific.substr(0, e + 1);
  std::size_t i = e + 1;
  if (scientific[i] == '-') result.push_back('-');
  if (scientific[i] == '-' || scientific[i] == '+') ++i;
  while (i + 1 < scientific.size() && scientific[i] == '0') ++i;
  result.append(scientific, i, std::string::npos);
  return result;
}

}  // namespace

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return to_chars_string(value, std::chars_format::fixed);
}

std::string format_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    return compact_exponent(to_chars_string(value, std::chars_format::scientific));
  }
  std::string text = to_chars_string(value, std::chars_format::fixed);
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
