#include "core/literal_sieve.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace paydemo::detail {
namespace {

// How common a byte is in replies, forms and addresses, the commonest first; bytes not named
// here are the rarest.
constexpr std::string_view kByCommonness =
    " etaoinsrhldcumpfgwy<>/"
    "=\"b.,v:-_k\n0123456789ESTAROINDCLPMUHBGFWYVK'x;?#jqzXJQZ()[]{}!@$^~|`\t";

std::array<unsigned char, 256> Rarities() {
  std::array<unsigned char, 256> rarity{};
  rarity.fill(255);
  for (std::size_t i = 0; i < kByCommonness.size(); ++i) {
    rarity[static_cast<unsigned char>(kByCommonness[i])] = static_cast<unsigned char>(i);
  }
  return rarity;
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
  return has;
}

// Bytes are scanned in pieces of this size, each appended to the copy right after its scan,
// while it is still in the first-level cache.
constexpr std::size_t kPiece = 16 * 1024;

}  // namespace

LiteralSieve::LiteralSieve(const std::vector<std::string>& literals, std::string_view stops)
    : stops_(stops) {
  static const std::array<unsigned char, 256> rarity = Rarities();
  for (const std::string& literal : literals) {
    if (literal.empty() ||
        std::find(literals_.begin(), literals_.end(), literal) != literals_.end()) {
      continue;
    }
    const auto rarityAt = [&](std::size_t i) {
      return rarity[static_cast<unsigned char>(literal[i])];
    };
    // A literal is sought by its first byte, which every anchor reads from the same load, and
    // by its rarest other one, of those the farthest: bytes far apart are less often together
    // by chance than neighbours.
    std::size_t rarest = 0;
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (rarest == 0 || rarityAt(i) >= rarityAt(rarest)) rarest = i;
    }
    const auto second = static_cast<std::uint32_t>(rarest);
    anchors_.push_back({second, static_cast<unsigned char>(literal[0]),
                        static_cast<unsigned char>(literal[second]),
                        static_cast<std::uint32_t>(literals_.size())});
    literals_.push_back(literal);
  }
  // Stop bytes with the same low six bits would share a place in the table that finds them.
  bool distinct = stops_.size() <= 4 && !anchors_.empty() && anchors_.size() <= kMostAnchors;
  for (std::size_t i = 0; i < stops_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) distinct = distinct && ((stops_[i] ^ stops_[j]) & 63) != 0;
  }
  usable_ = distinct;
}

namespace {

// The quick pass, for processors with AVX-512, asked for at run time: every function that runs
// its instructions says so, and is called only once the processor is known to have them.
#define PAYDEMO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2")))

// What the quick pass compares, as vectors.
struct Sieve512 {
  __m512i stopTable;  // by the low six bits of a byte: the stop byte with those bits, if any
  __m512i firstBytes[LiteralSieve::kMostAnchors], secondBytes[LiteralSieve::kMostAnchors];
};

// What puts most suspects aside without leaving the loop: each literal's first eight bytes (as
// many as it has), and the stop bytes.
template <std::size_t kAnchors>
struct Prefixes {
  std::uint64_t bytes[kAnchors], mask[kAnchors];
  std::uint32_t seconds[kAnchors];
  char stops[4];
};

// Positions count from the 64-byte boundary at or before a text `s`, so that a block of 64 is
// one cache line: the text is [lead, end) from there.
// Reads the 64 bytes from `at`; the bytes outside the text read as 0 without being touched.
struct EdgeLoad {
  const char* s;
  std::size_t lead, end;
  PAYDEMO_AVX512 __m512i operator()(std::size_t at) const {
    // (bzhi reads only the low eight bits of its count)
    std::uint64_t keep = at >= end        ? 0
                         : end - at >= 64 ? ~0ULL
                                          : _bzhi_u64(~0ULL, static_cast<unsigned>(end - at));
    if (at < lead) keep &= ~0ULL << (lead - at);
    return _mm512_maskz_loadu_epi8(
        keep, s + (static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(lead)));
  }
};
// The same where all 64 bytes are the text's.
struct InsideLoad {
  const char* s;
  std::size_t lead;
  PAYDEMO_AVX512 __m512i operator()(std::size_t at) const {
    return _mm512_loadu_si512(s + (at - lead));
  }
};

// Where the 64 positions from p may begin a literal or hold a stop byte: a byte of the vectors
// below is 0 exactly where an anchor's two bytes are both there, or where a stop byte is.
template <std::size_t kAnchors, typename Loader>
PAYDEMO_AVX512 inline std::uint64_t Suspects(const Loader& load, std::size_t p,
                                             const Sieve512& sieve,
                                             const std::uint32_t (&seconds)[kAnchors]) {
  const __m512i v = load(p);
  __m512i zero =
      _mm512_xor_si512(_mm512_maskz_permutexvar_epi8(~__mmask64{0}, v, sieve.stopTable), v);
  for (std::size_t k = 0; k < kAnchors; ++k) {
    const __m512i second = load(p + seconds[k]);
    // (second ^ B) | (v ^ A), 0xBE being a ^ b | c
    const __m512i pair = _mm512_ternarylogic_epi32(second, sieve.secondBytes[k],
                                                   _mm512_xor_si512(v, sieve.firstBytes[k]), 0xBE);
    zero = _mm512_min_epu8(zero, pair);
  }
  return _mm512_testn_epi8_mask(zero, zero);
}

// The first block in [p, to), counted as EdgeLoad counts, with a suspect that its literal's first
// eight bytes do not put aside, or `to`: the loop that takes nearly all the time, kept apart from
// everything it might call so that its vectors stay in registers.
template <std::size_t kAnchors>
PAYDEMO_AVX512 __attribute__((noinline)) std::size_t FirstSuspectBlock(
    const char* s, std::size_t lead, std::size_t p, std::size_t to, const Sieve512& shared,
    const Prefixes<kAnchors>& prefixes) {
  Sieve512 sieve;
  sieve.stopTable = shared.stopTable;
  std::uint32_t seconds[kAnchors];
  for (std::size_t k = 0; k < kAnchors; ++k) {
    seconds[k] = prefixes.seconds[k];
    sieve.firstBytes[k] = shared.firstBytes[k];
    sieve.secondBytes[k] = shared.secondBytes[k];
  }
  const InsideLoad inside{s, lead};
  for (; p < to; p += 64) {
    std::uint64_t suspects = Suspects<kAnchors>(inside, p, sieve, seconds);
    for (; suspects; suspects = _blsr_u64(suspects)) {
      // Every block before `to` has 64 more bytes after it, so these eight can be read.
      const char* at = s + (p + _tzcnt_u64(suspects) - lead);
      const char c = *at;
      if (c == prefixes.stops[0] || c == prefixes.stops[1] || c == prefixes.stops[2] ||
          c == prefixes.stops[3]) {
        return p;
      }
      std::uint64_t eight;
      std::memcpy(&eight, at, sizeof eight);
      for (std::size_t k = 0; k < kAnchors; ++k) {
        if (((eight ^ prefixes.bytes[k]) & prefixes.mask[k]) == 0) return p;
      }
    }
  }
  return p;
}

// Whether one of `suspects`, positions from p counted as EdgeLoad counts them, really holds a
// stop byte or begins a literal.
PAYDEMO_AVX512 bool Confirmed(std::string_view text, std::size_t lead, std::size_t p,
                              std::uint64_t suspects, const std::vector<std::string>& literals,
                              const std::vector<SieveAnchor>& anchors, std::string_view stops) {
  for (; suspects; suspects = _blsr_u64(suspects)) {
    const std::size_t at = p + static_cast<std::size_t>(_tzcnt_u64(suspects));
    if (at < lead || at >= lead + text.size()) continue;
    const std::string_view rest = text.substr(at - lead);
    if (stops.find(rest[0]) != std::string_view::npos) return true;
    for (const SieveAnchor& a : anchors) {
      if (rest.starts_with(literals[a.literal])) return true;
    }
  }
  return false;
}

template <std::size_t kAnchors>
PAYDEMO_AVX512 std::optional<std::string> Copy512(std::string_view text,
                                                  const std::vector<std::string>& literals,
                                                  const std::vector<SieveAnchor>& anchors,
                                                  const Sieve512& sieve, std::string_view stops) {
  std::uint32_t seconds[kAnchors];
  Prefixes<kAnchors> prefixes;
  std::size_t reach = 0;
  for (std::size_t k = 0; k < kAnchors; ++k) {
    seconds[k] = prefixes.seconds[k] = anchors[k].second;
    reach = std::max<std::size_t>(reach, seconds[k]);
    const std::string& literal = literals[anchors[k].literal];
    const std::size_t length = std::min<std::size_t>(8, literal.size());
    prefixes.bytes[k] = 0;
    std::memcpy(&prefixes.bytes[k], literal.data(), length);
    prefixes.mask[k] = length == 8 ? ~0ULL : (1ULL << (8 * length)) - 1;
  }
  for (std::size_t i = 0; i < 4; ++i) prefixes.stops[i] = stops[std::min(i, stops.size() - 1)];
  // Blocks are read from the 64-byte boundary at or before the text, so that a block is one
  // cache line: positions count from there, and the text is [lead, end).
  const std::size_t lead = reinterpret_cast<std::uintptr_t>(text.data()) & 63;
  const std::size_t end = lead + text.size();
  const EdgeLoad atEdge{text.data(), lead, end};
  const InsideLoad inside{text.data(), lead};
  // Every load of a block from `firstInside` up to `bulkEnd` lies inside the text.
  const std::size_t firstInside = lead == 0 ? 0 : 64;
  const std::size_t bulkEnd = end >= reach + 64 ? end - reach - 64 + 1 : 0;
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0; from < end; from += kPiece) {
    const std::size_t to = std::min(end, from + kPiece);
    std::size_t p = from;
    for (; p < std::min(to, firstInside); p += 64) {
      const std::uint64_t suspects = Suspects<kAnchors>(atEdge, p, sieve, seconds);
      if (Confirmed(text, lead, p, suspects, literals, anchors, stops)) return std::nullopt;
    }
    const std::size_t bulkTo = std::min(to, bulkEnd);
    while (p < bulkTo) {
      p = FirstSuspectBlock<kAnchors>(text.data(), lead, p, bulkTo, sieve, prefixes);
      if (p >= bulkTo) break;
      const std::uint64_t suspects = Suspects<kAnchors>(inside, p, sieve, seconds);
      if (Confirmed(text, lead, p, suspects, literals, anchors, stops)) return std::nullopt;
      p += 64;
    }
    for (; p < to; p += 64) {
      const std::uint64_t suspects = Suspects<kAnchors>(atEdge, p, sieve, seconds);
      if (Confirmed(text, lead, p, suspects, literals, anchors, stops)) return std::nullopt;
    }
    const std::size_t copied = std::max(from, lead) - lead;
    out.append(text.substr(copied, to - lead - copied));
  }
  return out;
}

// Copy512 with as many anchors as the sieve has, each count compiled on its own so that the
// loop over them unrolls.
template <std::size_t... kCounts>
PAYDEMO_AVX512 std::optional<std::string> CopyBy512(std::index_sequence<kCounts...>,
                                                    std::string_view text,
                                                    const std::vector<std::string>& literals,
                                                    const std::vector<SieveAnchor>& anchors,
                                                    std::string_view stops) {
  Sieve512 sieve;
  alignas(64) unsigned char table[64];
  // A place no byte matches: its low six bits are not those of the place.
  for (std::size_t i = 0; i < 64; ++i) table[i] = static_cast<unsigned char>(i ^ 1);
  for (const char c : stops) {
    table[static_cast<unsigned char>(c) & 63] = static_cast<unsigned char>(c);
  }
  sieve.stopTable = _mm512_load_si512(table);
  for (std::size_t k = 0; k < anchors.size(); ++k) {
    sieve.firstBytes[k] = _mm512_set1_epi8(static_cast<char>(anchors[k].firstByte));
    sieve.secondBytes[k] = _mm512_set1_epi8(static_cast<char>(anchors[k].secondByte));
  }
  std::optional<std::string> out;
  (void)((anchors.size() == kCounts + 1 &&
          (out = Copy512<kCounts + 1>(text, literals, anchors, sieve, stops), true)) ||
         ...);
  return out;
}

#undef PAYDEMO_AVX512

}  // namespace

std::optional<std::string> LiteralSieve::CopyIfClear(std::string_view text) const {
  if (!usable_ || !HasAvx512()) return std::nullopt;
  return CopyBy512(std::make_index_sequence<kMostAnchors>(), text, literals_, anchors_, stops_);
}

}  // namespace paydemo::detail
