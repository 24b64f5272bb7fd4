#pragma once
// Keeps secrets out of recordings that users hand to others: the programs' HAR files and the
// sandbox's request log. A secret is found by what it means, not by one spelling of it: in a
// form, by the name of its field; in any other text, in every spelling the wire can give it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ansi_code_page.h"

namespace paydemo {

// What a masked password or token reads.
inline constexpr std::string_view kSecretMask = "********";

// Finds secrets in free text: reply bodies, headers, addresses, error texts. Each character of a
// secret is accepted as typed (UTF-8), as its bytes in the code page, as the U+FFFD that an
// undecodable byte turns into, any of these bytes percent-encoded in either case, a space as "+",
// as an XML or HTML character reference (numeric or named) and as a JSON escape. The text a
// service decodes from the form (a character the code page lacks arrives as "?") is a spelling
// of its own, and so are its raw bytes.
class SecretMask {
 public:
  SecretMask() = default;
  // `secrets` as typed, in UTF-8; empty ones are skipped. `codePage`: the one forms are sent in.
  SecretMask(const std::vector<std::string>& secrets, const AnsiCodePage& codePage);

  bool empty() const { return spellings_.empty(); }

  // `text` with every spelling of every secret replaced by kSecretMask.
  std::string Masked(std::string_view text) const;

 private:
  struct Char {
    char32_t codePoint = 0;  // kRawByte: one byte of a code page's text, no character of its own
    std::string entity;      // its name as an XML or HTML reference, "" for none
    std::vector<std::string> bytes;  // each spelled raw or percent-encoded, byte by byte
  };
  using Spelling = std::vector<Char>;
  void AddSpelling(const std::u32string& codePoints, const AnsiCodePage* codePage);
  // Where the longest match from `at` ends, npos for none; `open` and `next` are scratch space.
  std::size_t MatchEnd(const Spelling& spelling, std::string_view text, std::size_t at,
                       std::vector<std::size_t>& open, std::vector<std::size_t>& next) const;

  std::vector<Spelling> spellings_;
  bool firstByte_[256] = {};  // bytes that can begin a match, to pass over the rest quickly
};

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

// Every run of 12 to 19 digits in `text` masked as MaskCardNumber does, the digits with up to
// three separators between them: space, "-", ".", "/", "_", ",", "*", "+" and the no-break
// space, raw or encoded. A longer run is masked too when separators split it (a card number
// typed with its expiry date), but not a plain run of more than 19 digits (an identifier).
std::string MaskCardNumbersIn(std::string_view text);

}  // namespace paydemo
