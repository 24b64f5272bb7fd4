/*
 * Cuts form text at its separators first and decodes the pieces afterwards, so an encoded "&" or
 * "=" inside a value cannot be mistaken for a separator.
 */
#include "sandbox/form_fields.h"

#include "core/form_encode.h"

namespace paydemo::sandbox {

std::vector<std::pair<std::string_view, std::string_view>> SplitFormPairs(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Only the first "=" divides: "a=b=c" gives "a" and "b=c". Without one, eq is npos and the
    // whole pair becomes the key.
    pairs.emplace_back(pair.substr(0, eq),
                       eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return pairs;
}

std::multimap<std::string, std::string> DecodeFormFields(std::string_view text,
                                                         const AnsiCodePage* codePage) {
  const auto decode = [codePage](std::string_view part) {
    return codePage ? FormDecode(part, *codePage) : FormDecode(part);
  };
  std::multimap<std::string, std::string> fields;
  // emplace on a multimap keeps repeats: "a=1&a=2" leaves both values, in that order.
  for (const auto& [key, value] : SplitFormPairs(text)) fields.emplace(decode(key), decode(value));
  return fields;
}

}  // namespace paydemo::sandbox
