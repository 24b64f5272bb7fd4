/*
 * Decides whether one logged request belongs in a view. The plain comparisons come first, and the
 * search for a session, which may decode the query and scan the reply, runs only for entries that
 * pass them.
 */
#include "sandbox/store/request_filter.h"

#include <algorithm>
#include <string_view>

#include "core/form_encode.h"
#include "core/plain_text.h"

namespace paydemo::sandbox {

// Expects `r.form` to be filled already, as RequestLog does when it reads entries.
bool RequestFilter::Matches(const LoggedRequest& r) const {
  if (seq > 0 && r.seq != seq) return false;
  if (r.timeMs < sinceMs) return false;
  if (!operation.empty() && !AsciiEqualsIgnoringCase(r.operation, operation)) return false;
  if (session.empty()) return true;
  const auto named = [&](const auto& pairs) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& field) {
      return field.first == "sessionid" && field.second == session;
    });
  };
  const std::string_view target = r.target;
  const std::size_t question = target.find('?');
  // Without a question mark `question` is npos, and substr then gives the whole target.
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (sessionInPath && sessionInPath(path) == session) return true;
  // A CreateSession names its session only in the reply; the others in the form or the query.
  return named(r.form) || named(DecodeFormFields(query, nullptr)) ||
         r.replyBody.find("<sessionid>" + session + "</sessionid>") != std::string::npos;
}

}  // namespace paydemo::sandbox
