#pragma once
// A password that every encoding changes, and the spellings in which a service, a proxy or a
// page can hand it back: what the recorder and the request log must find and mask, each alike.

#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_encode.h"

namespace paydemo::testing {

// A space, "+", "&", "<" and a letter outside ASCII.
inline constexpr const char* kAwkwardPassword = "p@ss word+\xC3\xA9&<x";

struct SecretSpelling {
  const char* how;
  std::string text;
};

// kAwkwardPassword in every spelling the masking promises to find, with Windows-1252 as the
// merchant's code page: what the encodings on the wire give, and what the decoders that read
// them (a server's percent-decoding, HTML's character references, JSON) take for it.
inline std::vector<SecretSpelling> AwkwardPasswordSpellings() {
  return {
      {"as typed", kAwkwardPassword},
      {"form-encoded", FormEncode(kAwkwardPassword, AnsiCodePage::Default())},
      {"form-encoded in lower case", "p%40ss+word%2b%e9%26%3cx"},
      {"form-encoded with %20", "p%40ss%20word%2B%E9%26%3Cx"},
      {"form-encoded twice", "p%2540ss%2Bword%252B%25E9%2526%253Cx"},
      {"form-encoded three times, in lower case",
       "p%252540ss%252bword%25252b%2525e9%252526%25253cx"},
      {"percent-encoded, then its \"%\" signs again", "p%%34%30ss word+%%45%39&<x"},
      {"UTF-8 percent-encoded", "p%40ss%20word%2B%C3%A9%26%3Cx"},
      {"UTF-8 percent-encoded in lower case, with +", "p%40ss+word%2b%c3%a9%26%3cx"},
      {"UTF-8 percent-encoded twice", "p%2540ss%2520word%252B%25C3%25A9%2526%253Cx"},
      {"percent-encoded but for what a URL leaves", "p@ss%20word+%C3%A9&%3Cx"},
      {"XML-escaped", "p@ss word+\xC3\xA9&amp;&lt;x"},
      {"HTML-escaped by name", "p@ss word+&eacute;&amp;&lt;x"},
      {"HTML names that only HTML5 has, in either case where it has both",
       "p&commat;ss&#32;word&plus;&eacute;&AMP;&LT;x"},
      {"HTML's old names without \";\"", "p@ss word+&eacute&amp&ltx"},
      {"numeric character references", "p&#64;ss&#32;word+&#233;&#38;&#x3C;x"},
      {"numeric character references without \";\"", "p&#64ss&#32word&#43&#233&#38&#x3Cx"},
      {"hexadecimal references with many leading zeros",
       "p&#x000000000040;ss word+&#X00000000000E9;&amp;&#x00003c;x"},
      {"references, percent-encoded", "p%26%2364%3Bss word+%26eacute%3B%26amp%3B%26lt%3Bx"},
      {"JSON-escaped", "p@ss word+\\u00e9&\\u003cx"},
      {"JSON-escaped, every character",
       "\\u0070\\u0040\\u0073\\u0073\\u0020\\u0077\\u006F"
       "\\u0072\\u0064\\u002B\\u00E9\\u0026\\u003C\\u0078"},
      {"raw Windows-1252 bytes", "p@ss word+\xE9&<x"},
      {"raw Windows-1252 bytes, XML-escaped", "p@ss word+\xE9&amp;&lt;x"},
      {"raw Windows-1252 bytes read as UTF-8", "p@ss word+\xEF\xBF\xBD&<x"},
  };
}

// A password with letters of another code page, and its spellings: what FormEncode sends (both
// bytes of a double-byte character, "?" for one the code page lacks), what a service decodes
// from that, the characters percent-encoded by hand once and twice, and the raw bytes.
struct CodePagePassword {
  int codePage;
  const char* password;
  const char* bytes;     // the password in the code page, percent-encoded
  const char* rawBytes;  // the same, raw
};

inline const std::vector<CodePagePassword>& CodePagePasswords() {
  static const std::vector<CodePagePassword> passwords = {
      // "あい한 pw&1": 932 has no hangul.
      {932, "\xE3\x81\x82\xE3\x81\x84\xED\x95\x9C pw&1", "%82%a0%82%a2%3f+pw%261",
       "\x82\xA0\x82\xA2? pw&1"},
      {936, "\xE5\xAF\x86\xE7\xA0\x81 pw&1", "%C3%DC%C2%EB+pw%261", "\xC3\xDC\xC2\xEB pw&1"},
      {1251, "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C pw&1", "%EF%E0%F0%EE%EB%FC+pw%261",
       "\xEF\xE0\xF0\xEE\xEB\xFC pw&1"},
  };
  return passwords;
}

// "%" as "%25": what a second percent-encoding makes of an encoded text.
inline std::string EncodedAgain(std::string_view encoded) {
  std::string out;
  for (const char c : encoded) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

inline std::vector<SecretSpelling> CodePagePasswordSpellings(const CodePagePassword& p,
                                                             const AnsiCodePage& codePage) {
  const std::string formEncoded = FormEncode(p.password, codePage);
  const std::string sent = FormDecode(formEncoded);
  return {
      {"as typed", p.password},
      {"form-encoded", formEncoded},
      {"form-encoded twice", EncodedAgain(formEncoded)},
      {"what the service decoded", codePage.ToUtf8(sent)},
      {"those bytes raw", sent},
      {"percent-encoded in the code page", p.bytes},
      {"percent-encoded in the code page, twice", EncodedAgain(p.bytes)},
      {"raw bytes of the code page", p.rawBytes},
  };
}

// Every byte of `text` as "%XY", in upper or lower case.
inline std::string PercentEncodedWhole(std::string_view text, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// An ASCII secret such as the control token as a client or a page can send it on: plain, every
// byte percent-encoded in either case, that again, and as character references.
inline std::vector<SecretSpelling> AsciiSecretSpellings(const std::string& secret) {
  std::string references;
  for (const char c : secret) references += "&#" + std::to_string(static_cast<int>(c)) + ";";
  return {
      {"plain", secret},
      {"percent-encoded", PercentEncodedWhole(secret, true)},
      {"percent-encoded in lower case", PercentEncodedWhole(secret, false)},
      {"percent-encoded twice", EncodedAgain(PercentEncodedWhole(secret, true))},
      {"numeric character references", references},
  };
}

}  // namespace paydemo::testing
