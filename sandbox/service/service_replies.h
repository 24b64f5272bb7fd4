#pragma once
// The answers that the service's units share: the operations' XML reply, an HTML page or a JSON
// refusal as an answer, and an answer that needs no wait.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

// A reply's datablock, its elements in the order written.
using ReplyFields = std::vector<std::pair<const char*, std::string>>;

// The reply document. Empty elements are written with a full end tag, so that a client looking
// for the literal start tags ("<datablock>", "<approved>") finds them.
std::string Reply(std::string_view response, std::string_view description,
                  const ReplyFields* datablock = nullptr);

HttpAnswer XmlAnswer(std::string body);
// Reply's document as an answer that names its response word.
HttpAnswer XmlReply(std::string_view response, std::string_view description,
                    const ReplyFields* datablock = nullptr);
HttpAnswer ErrorReply(std::string_view description);  // a reply of response Error
HttpAnswer HtmlAnswer(int status, std::string body);

// A JSON view's refusal is JSON too, so that a script reading it meets no page of markup.
HttpAnswer JsonStatus(int status, const std::string& why);

inline Outcome Answered(HttpAnswer answer) { return {std::move(answer), std::nullopt}; }

// A field of a decoded form; "" when the form has none.
std::string FormValue(const std::map<std::string, std::string>& form, const std::string& key);

}  // namespace paydemo::sandbox
