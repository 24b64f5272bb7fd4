#pragma once
// The quick first look of the secrets' search: one pass over a text, at about the speed of
// copying it, that proves for most texts that none of a few literals occurs and that none of a
// few bytes (those that begin something to decode) is there, copying the text as it goes.
// What it cannot clear goes on to the full search, which finds and masks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paydemo::detail {

// Two bytes that every occurrence of a literal has: its first, and one `second` bytes on.
struct SieveAnchor {
  std::uint32_t second;
  unsigned char firstByte, secondByte;
  std::uint32_t literal;
};

class LiteralSieve {
 public:
  static constexpr std::size_t kMostAnchors = 16;

  LiteralSieve() = default;
  // `literals`: byte strings (up to kMostAnchors of them, or the sieve clears nothing). `stops`:
  // up to four bytes, none of them 0, that differ in their low six bits.
  LiteralSieve(const std::vector<std::string>& literals, std::string_view stops);

  // `text` itself when it holds none of the literals and none of the stop bytes; nullopt when it
  // may hold one, or when this processor lacks what the quick pass needs.
  std::optional<std::string> CopyIfClear(std::string_view text) const;

 private:
  std::vector<std::string> literals_;
  std::vector<SieveAnchor> anchors_;
  std::string stops_;
  bool usable_ = false;
};

}  // namespace paydemo::detail
