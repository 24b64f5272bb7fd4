#pragma once
// The pairs of a form body or a query string, decoded.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_encode.h"

namespace paydemo::sandbox {

// "a=1&b=2" to its pairs, each key and value through FormDecode: in `codePage` (what the
// merchant's programs send), or as UTF-8 bytes when it is null (what a browser sends from a
// page in that encoding). Empty pairs are skipped; a pair without "=" has an empty value.
std::multimap<std::string, std::string> DecodeFormFields(std::string_view text,
                                                         const AnsiCodePage* codePage);

}  // namespace paydemo::sandbox
