/*
 * Checks by table which texts ParseNumberText takes as a decimal number and how
 * RoundHalfEvenToInt32 brings a double into 32 bits. In both tables {} as the expected value means
 * that no number may come back.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace paydemo {
namespace {

TEST(ParseNumberText, AcceptsDecimalNumbersOnly) {
  // Too small a value becomes a zero that keeps its sign, while too large a value gives nothing:
  // 0.001e312 is 1e309, past the largest double of about 1.8e308.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"30", 30},
      {" 1.00 ", 1.0},
      {"\t-2.5", -2.5},
      {"+7", 7},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"-0", -0.0},
      {"007", 7},
      {"1e-400", 0.0},
      {"0.000e-99999999999999999999", 0.0},
      {"1000e-402", 0.0},
      {"-1e-400", -0.0},
      {"", {}},
      {"   ", {}},
      {".", {}},
      {"-", {}},
      {"1,5", {}},
      {"1 000", {}},
      {"1e", {}},
      {"1e+", {}},
      {"inf", {}},
      {"nan", {}},
      {"0x10", {}},
      {"1e999", {}},
      {"0.001e312", {}},
      {"--1", {}},
      {"1.2.3", {}},
      {"12abc", {}},
      {"\xC2\xA0"
       "1",
       {}},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = ParseNumberText(text);
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << '"' << text << '"';
    if (expected) {
      EXPECT_EQ(*parsed, *expected) << text;
      // 0.0 == -0.0 holds, so only the sign bit tells the two zeros apart.
      EXPECT_EQ(std::signbit(*parsed), std::signbit(*expected)) << text;
    }
  }
}

TEST(RoundHalfEvenToInt32, HalvesGoToTheEvenNeighbour) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // The range applies after rounding: 2147483647.5 goes to the even 2147483648, one past kMax,
  // while -2147483648.5 goes to the even -2147483648, which is kMin.
  const std::pair<double, std::optional<std::int32_t>> cases[] = {
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {2.4999, 2},
      {2.5001, 3},
      {30, 30},
      {2147483647.4, kMax},
      {2147483647.5, {}},
      {-2147483648.5, kMin},
      {-2147483649.0, {}},
      {std::numeric_limits<double>::infinity(), {}},
      {std::nan(""), {}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(RoundHalfEvenToInt32(value), expected) << value;
  }
}

}  // namespace
}  // namespace paydemo
