#include "core/random_text.h"

#include <openssl/rand.h>

#include <array>

namespace paydemo {

std::optional<std::string> RandomText(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return std::nullopt;
  // Bytes at or above the largest multiple of the alphabet's size are thrown away, so that
  // every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(length);
  std::array<unsigned char, 64> bytes;
  while (text.size() < length) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    for (unsigned char b : bytes) {
      if (b < limit && text.size() < length) text += alphabet[b % alphabet.size()];
    }
  }
  return text;
}

}  // namespace paydemo
