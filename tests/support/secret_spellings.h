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

// kAwkwardPassword as each encoding the wire can carry gives it, with Windows-1252 as the
// merchant's code page.
inline std::vector<SecretSpelling> AwkwardPasswordSpellings() {
  return {
      {"as typed", kAwkwardPassword},
      {"form-encoded", FormEncode(kAwkwardPassword, AnsiCodePage::Default())},
      {"form-encoded in lower case", "p%40ss+word%2b%e9%26%3cx"},
      {"form-encoded with %20", "p%40ss%20word%2B%E9%26%3Cx"},
      {"UTF-8 percent-encoded", "p%40ss%20word%2B%C3%A9%26%3Cx"},
      {"UTF-8 percent-encoded in lower case, with +", "p%40ss+word%2b%c3%a9%26%3cx"},
      {"percent-encoded but for what a URL leaves", "p@ss%20word+%C3%A9&%3Cx"},
      {"XML-escaped", "p@ss word+\xC3\xA9&amp;&lt;x"},
      {"HTML-escaped by name", "p@ss word+&eacute;&amp;&lt;x"},
      {"numeric character references", "p&#64;ss&#32;word+&#233;&#38;&#x3C;x"},
      {"JSON-escaped", "p@ss word+\\u00e9&\\u003cx"},
      {"raw Windows-1252 bytes", "p@ss word+\xE9&<x"},
      {"raw Windows-1252 bytes, XML-escaped", "p@ss word+\xE9&amp;&lt;x"},
      {"raw Windows-1252 bytes read as UTF-8", "p@ss word+\xEF\xBF\xBD&<x"},
  };
}

// A password in kana with a hangul letter that code page 932 lacks, and what a service on 932
// decodes from its form: both bytes of each kana, and "?" for the letter it cannot encode.
inline constexpr const char* kKanaPassword =
    "\xE3\x81\x82\xE3\x81\x84\xED\x95\x9C pw&1";  // "あい한 pw&1"

inline std::vector<SecretSpelling> KanaPasswordSpellings(const AnsiCodePage& cp932) {
  const std::string sent = FormDecode(FormEncode(kKanaPassword, cp932));
  return {
      {"as typed", kKanaPassword},
      {"form-encoded in 932", FormEncode(kKanaPassword, cp932)},
      {"percent-encoded in 932 by hand", "%82%a0%82%a2%3f+pw%261"},
      {"what the service decoded", cp932.ToUtf8(sent)},
      {"those bytes raw", sent},
  };
}

}  // namespace paydemo::testing
