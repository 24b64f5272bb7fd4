#pragma once
// Numbers typed by the operator, read the same way whatever the user's locale.

#include <cstdint>
#include <optional>
#include <string_view>

namespace paydemo {

// A decimal number: optional blanks, optional sign, digits with an optional "." and fraction
// (at least one digit in all), optional exponent, optional blanks. Only "." is a decimal point.
// nullopt for anything else, and for values that are not finite.
std::optional<double> ParseNumberText(std::string_view text);

// Nearest whole number, an exact half to the even neighbour; nullopt outside the 32-bit range.
std::optional<std::int32_t> RoundHalfEvenToInt32(double value);

}  // namespace paydemo
