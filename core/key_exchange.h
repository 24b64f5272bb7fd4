#pragma once
// The TLS key exchange groups that the programs' libcurl, the sandbox's server and its
// recording client offer, in their order of preference.

#include <cstdlib>
#include <string_view>

namespace paydemo {

// X25519, and P-256 for a peer without it. The machine's OpenSSL settings may put P-384 first,
// at several times the CPU of X25519 per handshake (and a client's first key share of it is
// wasted on a server that turns it down for X25519).
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256";

// The environment variable that hands the choice back to the machine's OpenSSL settings, for a
// peer that needs a group outside those two, or a policy that names its own: "system" does.
inline constexpr const char* kKeyExchangeVariable = "PAYDEMO_KEY_EXCHANGE";

// The value of kKeyExchangeVariable: "" when it is not set, else as set.
inline std::string_view KeyExchangeSetting() {
  const char* value = std::getenv(kKeyExchangeVariable);
  return value ? value : "";
}

// Whether the groups are the machine's choice rather than kKeyExchangeGroups.
inline bool SystemKeyExchange() { return KeyExchangeSetting() == "system"; }

}  // namespace paydemo
