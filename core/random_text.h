#pragma once
// Unguessable texts (session IDs, the demo password, authorisation codes) from OpenSSL's CSPRNG.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace paydemo {

inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUpperLettersAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Letters and digits without the ones that are mistaken for each other when an ID is read out
// or typed from a screen: I, l, 1, O and 0. 57 characters, log2(57) = 5.83 bits each.
inline constexpr std::string_view kUnambiguousLettersAndDigits =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// `length` characters drawn uniformly from `alphabet` (at most 256 characters); nullopt when
// the generator fails.
std::optional<std::string> RandomText(std::size_t length, std::string_view alphabet);

}  // namespace paydemo
