/*
 * Turns typed text into a double, and a double into a 32-bit integer, with an empty optional as
 * the one sign of refusal. Parsing trims blanks, walks the characters by hand to fix the grammar
 * and estimate the power of ten, then leaves the conversion to from_chars. The two functions share
 * no state, so either can be called alone.
 */
#include "core/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace paydemo {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> ParseNumberText(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  // Check the shape first: from_chars alone would accept "inf", "nan" and hex forms.
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed here and reapplied at the end, because from_chars rejects a leading plus.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  const std::size_t mantissaStart = i;
  std::size_t digits = 0;
  // Where the first significant digit stands relative to the point: 1 for "5", -2 for ".005".
  long long magnitude = 0;
  bool significant = false;
  while (i < text.size() && IsDigit(text[i])) {
    significant = significant || text[i] != '0';
    if (significant) ++magnitude;
    ++i, ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      // Zeros between the point and the first significant digit lower the magnitude: ".005" counts
      // two and ends at -2, while "0.5" stays at 0.
      if (!significant && text[i] == '0') --magnitude;
      significant = significant || text[i] != '0';
      ++i, ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    const bool negativeExponent = j < text.size() && text[j] == '-';
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t expDigitsStart = j;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j == expDigitsStart) return std::nullopt;
    long long exponent = 0;
    const auto [end, ec] = std::from_chars(text.data() + expDigitsStart, text.data() + j, exponent);
    if (ec != std::errc() || end != text.data() + j) exponent = 1'000'000;  // far out either way
    // The cap keeps the addition below from overflowing on a huge exponent.
    exponent = std::min(exponent, 1'000'000LL);
    magnitude += negativeExponent ? -exponent : exponent;
    i = j;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + mantissaStart;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves value untouched, so
  // magnitude tells them apart: "1e-400" gives 1 - 400 = -399 and becomes zero, "1e400" gives 401
  // and is refused.
  if (ec == std::errc::result_out_of_range && magnitude <= 0) {
    value = 0;  // too small to hold: it is zero for every use here, not "not a number"
  } else if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int32_t> RoundHalfEvenToInt32(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::nearbyint(value);  // the default rounding mode: half to even
  // Checked after rounding and before the cast, which is undefined outside the range: 2147483647.4
  // rounds down and passes, 2147483647.5 rounds to 2147483648 and is refused.
  if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace paydemo
