#pragma once
// The one escaping that the system applies to outgoing request values.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi_code_page.h"

namespace paydemo {

// Encodes one request value (UTF-8) for a form body: ASCII letters and digits kept, space as
// "+", every other UTF-16 code unit as its one or two bytes in `codePage`, each as "%" and two
// upper-case hex digits (at most six characters per unit). Invalid UTF-8 is read as U+FFFD.
// Pure, reentrant, never fails.
std::string FormEncode(std::string_view value, const AnsiCodePage& codePage);

// The reverse, for the sandbox: "+" to space, "%XY" to byte XY, then the bytes through
// `codePage` to UTF-8. A "%" not followed by two hex digits stays as it is.
std::string FormDecode(std::string_view encoded, const AnsiCodePage& codePage);

// The bytes alone, for forms whose values are UTF-8 already (what a browser posts from a page
// in that encoding).
std::string FormDecode(std::string_view encoded);

// One of the two, as a form's reader knows it: through `codePage`, or the bytes alone when it is
// null. Text that decodes to ASCII skips the conversion, since it reads the same in every code
// page the merchant's programs use.
std::string FormDecode(std::string_view encoded, const AnsiCodePage* codePage);

// "a=1&b=2" to its pairs as they travel, still encoded; empty pairs are skipped and a pair
// without "=" has an empty value. The views point into `form`.
std::vector<std::pair<std::string_view, std::string_view>> SplitFormPairs(std::string_view form);

// The pairs of a form body or a query string in their order, each name and value through
// FormDecode: in `codePage`, or as UTF-8 bytes when it is null. Empty pairs are skipped; a pair
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> DecodeFormPairs(std::string_view form,
                                                                 const AnsiCodePage* codePage);

// The same pairs by name, for the sandbox, which looks fields up rather than walking them.
std::multimap<std::string, std::string> DecodeFormFields(std::string_view form,
                                                         const AnsiCodePage* codePage);

}  // namespace paydemo
