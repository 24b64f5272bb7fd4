#pragma once
// The pairs of a form body or a query string, decoded.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi_code_page.h"

namespace paydemo::sandbox {

// "a=1&b=2" to its pairs as they travel, still encoded; empty pairs are skipped and a pair
// without "=" has an empty value. The views point into `text`.
std::vector<std::pair<std::string_view, std::string_view>> SplitFormPairs(std::string_view text);

// "a=1&b=2" to its pairs, each key and value through FormDecode: in `codePage` (what the
// merchant's programs send), or as UTF-8 bytes when it is null (what a browser sends from a
// page in that encoding). Empty pairs are skipped; a pair without "=" has an empty value.
std::multimap<std::string, std::string> DecodeFormFields(std::string_view text,
                                                         const AnsiCodePage* codePage);

}  // namespace paydemo::sandbox
