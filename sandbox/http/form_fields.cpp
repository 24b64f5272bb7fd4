/*
 * Collects the decoded pairs from DecodeFormPairs into a multimap, so that a repeated name keeps
 * each of its values, in order of arrival.
 */
#include "sandbox/http/form_fields.h"

#include "core/form_encode.h"

namespace paydemo::sandbox {

std::multimap<std::string, std::string> DecodeFormFields(std::string_view text,
                                                         const AnsiCodePage* codePage) {
  std::multimap<std::string, std::string> fields;
  for (auto& [name, value] : DecodeFormPairs(text, codePage)) {
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace paydemo::sandbox
