#pragma once
// Plain byte-string helpers that no locale changes.
//
// Case for the words of protocols (header names, charsets, field names, the service's answers):
// ASCII letters only, whatever the locale. std::tolower follows the C locale, which a Qt program
// sets from the environment, and could then fold bytes of UTF-8 text in a single-byte locale.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace paydemo {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string AsciiLowered(std::string_view text);
std::string AsciiUppered(std::string_view text);

constexpr bool IsAsciiAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 0 to 15 for a hexadecimal digit of either case; -1 for anything else.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal but for the case of ASCII letters.
constexpr bool AsciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Replaces every `what` in `text` by `by`, left to right, never within a replacement just made;
// how many were replaced. An empty `what` replaces nothing.
std::size_t ReplaceAll(std::string& text, std::string_view what, std::string_view by);

// Edits needed to turn `a` into `b`, a swap of neighbours counting as one.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The one of `known` (lower case) that `typed` is a slip for, in any case; "" when none is close
// enough to be a guess (one edit for a name of up to four letters, two for a longer one).
std::string Closest(std::string_view typed, const std::set<std::string>& known);

}  // namespace paydemo
