#pragma once
// Keeps secrets out of recordings that users hand to others: the programs' HAR files and the
// sandbox's request log. A secret is found by what it means, not by one spelling of it: in a
// form, by the name of its field; in any other text, in every spelling the wire can give it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ansi_code_page.h"

namespace paydemo {
namespace detail {
class LiteralSieve;
}

// What a masked password or token reads.
inline constexpr std::string_view kSecretMask = "********";

// Finds secrets in free text: reply bodies, headers, addresses, error texts, and the values of
// forms and queries where the sandbox searches them. A text is searched twice, in linear time
// whatever the secrets' lengths:
//  - as it stands, for each secret as typed (UTF-8), as its bytes in the code page, with every
//    character outside ASCII as the U+FFFD an undecodable byte turns into, and as what a service
//    decodes from the form (a character the code page lacks arrives as "?"), raw or valid;
//  - as a browser or a server reads it: percent-decoded again and again until nothing changes
//    ("%2532" is "2"), "+" read as a space, then HTML character references decoded by HTML's
//    own rules (every named one, with or without ";" where HTML allows that, numeric ones with
//    any number of leading zeros, without ";", 128 to 159 as Windows-1252) and JSON escapes
//    ("\u00e9", a surrogate pair as one character). The secrets are read the same way, so "+"
//    and a space are one character to the search, and a text is masked when it reads as the
//    secret, whichever of these spellings its characters came in, the code page's bytes
//    included.
// Most texts never get that far: one quick pass, at about the speed of copying them, proves that
// they hold none of the spellings and nothing to decode (core/literal_sieve.h).
class SecretMask {
 public:
  SecretMask() = default;
  // `secrets` as typed, in UTF-8; empty ones are skipped. `codePage`: the one forms are sent in.
  SecretMask(const std::vector<std::string>& secrets, const AnsiCodePage& codePage);

  bool empty() const { return patterns_.empty(); }

  // `text` with every spelling of every secret replaced by kSecretMask.
  std::string Masked(std::string_view text) const;

 private:
  struct Searcher;                     // the patterns of one way of reading, compiled for Hyperscan
  std::vector<std::string> patterns_;  // as the text stands
  std::shared_ptr<const Searcher> asWritten_, asRead_;
  std::shared_ptr<const detail::LiteralSieve> sieve_;  // clears most texts at a copy's speed
};

// What a text reads as once decoded as SecretMask's second search reads it, for tests and for
// the card-number search.
std::string ReadAsDecoded(std::string_view text);

// The one line to print at start when `password` is so short (under 4 characters), or so like a
// word of the service's replies ("Success"), that masking it also masks text that is no
// password; "" when it is neither. `who` begins the line ("paydemo_sandbox"), `recording` names
// what is masked ("the request log").
std::string WeakMaskWarning(std::string_view who, std::string_view password,
                            std::string_view recording);

// For each pair of a form or query ("name=value&..."), `replacement` gets the decoded name and
// the value as sent, and returns what to write instead of the value (in form encoding), or
// nullopt to keep the pair. Everything else stays byte for byte as it came, so that the text
// reads as it was sent. Names are decoded in `codePage`, or as UTF-8 without one.
using FieldReplacement =
    std::function<std::optional<std::string>(const std::string& name, std::string_view value)>;
std::string MaskFormFields(std::string_view form, const AnsiCodePage* codePage,
                           const FieldReplacement& replacement);

// Whether `name` is `field` in any case ("Password", "CVV").
bool IsField(std::string_view name, std::string_view field);

// A card number with every digit but the last four as "*" and its separators kept, so that it
// keeps the shape it was typed in ("**** **** **** 1111"); anything else in it becomes "*".
// Digits and separators may be percent-encoded or character references: they stay so.
std::string MaskCardNumber(std::string_view number);

// Every run of 12 to 19 digits in `text` masked as MaskCardNumber does. Digits are any decimal
// digits Unicode has (full-width ones too), raw or in any spelling the second search of
// SecretMask reads; between them up to eight separators: space, tab, "-", ".", "/", "_", ",",
// "*", "+", ":", "|" and the no-break spaces. A longer run is masked too when separators split
// it (a card number typed with its expiry date), but not a plain run of more than 19 digits (an
// identifier), nor a run split mostly into groups of one or two digits (a date and a time).
std::string MaskCardNumbersIn(std::string_view text);

}  // namespace paydemo
