/*
 * Builds the dashboard's JSON from lists that the caller has already fetched. Sessions and outbox
 * entries become two arrays of flat objects and are joined by the paging figures; the caller's
 * optional callback may then add to the document before it is turned into text.
 */
#include "sandbox/pages/dashboard_json.h"

#include <nlohmann/json.hpp>

#include "sandbox/pages/pages.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

std::string DashboardJson(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, const DashboardPaging& paging,
                          const std::function<void(nlohmann::json&)>& more) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sessions) {
    // The amount goes out as text with two decimals, 1250 cents as "12.50", while the times stay
    // plain numbers of milliseconds.
    list.push_back({
        {"sessionid", s.id},
        {"state", StateName(s.state)},
        {"amount", FormatAmount(s.order.amountCents)},
        {"formname", s.order.formname},
        {"client_transref", s.order.client_transref},
        {"MyCustomField", s.order.MyCustomField},
        {"attempts", s.attempts},
        {"created_ms", s.createdMs},
        {"checks_ms", s.checksMs},
    });
  }
  nlohmann::json sent = nlohmann::json::array();
  for (const auto& o : outbox) {
    sent.push_back({{"time_ms", o.timeMs},
                    {"channel", o.channel},
                    {"address", o.address},
                    {"message", o.message},
                    {"link", o.link},
                    {"sessionid", o.sessionId}});
  }
  nlohmann::json doc{{"sessions", std::move(list)},
                     {"outbox", std::move(sent)},
                     {"page", paging.page},
                     {"pages", paging.pages},
                     {"total_sessions", paging.totalSessions}};
  // Runs once the members above are in place, so a callback that reuses one of their names
  // replaces that member. An empty function is skipped, because calling it would throw.
  if (more) more(doc);
  // Values decoded from a code page are valid UTF-8, but a stray byte must not cost the page.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace paydemo::sandbox
