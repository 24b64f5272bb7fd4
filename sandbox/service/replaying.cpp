// The service's side of a replaying sandbox: the four operations and the payer's pages are
// answered from the recording, and the dashboard says how far it has been played.

#include <nlohmann/json.hpp>

#include "core/form_encode.h"
#include "sandbox/pages/pages.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/service_replies.h"

namespace paydemo::sandbox {

// The login is still the sandbox's own: a replaying sandbox hands out whatever a merchant was
// answered, so it answers only clients that know its password. Everything else is the
// recording's.
Outcome SandboxService::ReplayOperation(const Route& route, const HttpAsk& ask) {
  const Form form = DecodeForm(ask.body);
  if (auto wrong = CheckAccount(form, false, ask.peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  Replay::Played played = config_.replay->Operation(route, ask.body, FormValue(form, "sessionid"));
  if (!played.difference.empty()) {
    HttpAnswer refused = XmlReply("FAIL", played.difference);
    refused.difference = std::move(played.difference);
    return Answered(std::move(refused));
  }
  Outcome outcome = Answered(std::move(played.answer));
  outcome.delivery.delay = played.delay;
  if (played.broken) outcome.delivery.cut = Delivery::Cut::kAfterHeaders;
  return outcome;
}

HttpAnswer SandboxService::ReplayPage(const HttpAsk& ask) {
  const bool post = ask.method == "POST";
  std::string sessionId;
  if (post) {
    const auto fields = DecodeFormFields(ask.body, nullptr);
    if (const auto it = fields.find("sessionid"); it != fields.end()) sessionId = it->second;
  } else if (const auto it = ask.query.find("sessionid"); it != ask.query.end()) {
    sessionId = it->second;
  }
  Replay::Played played = config_.replay->Page(ask.method, sessionId);
  if (played.difference.empty()) return std::move(played.answer);
  HttpAnswer refused =
      HtmlAnswer(404, MessagePage("Not in the recording", "Not in the recording",
                                  {"This sandbox is replaying " + config_.replay->name() +
                                   ", and " + played.difference + "."}));
  refused.difference = std::move(played.difference);
  return refused;
}

void SandboxService::ReplayJson(nlohmann::json& doc) const {
  doc["replaying"] = config_.replay->name();
  nlohmann::json list = nlohmann::json::array();
  // Bounded like the dashboard's sessions: a recording may hold thousands.
  const auto queues = config_.replay->progress();
  doc["replay_total"] = queues.size();
  for (const auto& q : queues) {
    if (list.size() == kDashboardPageSize) break;
    list.push_back({{"request", q.what},
                    {"sessionid", q.sessionId},
                    {"recorded", q.recorded},
                    {"served", q.served}});
  }
  doc["replay"] = std::move(list);
}

ReplayingView SandboxService::ReplayShown() const {
  const Replay& replay = *config_.replay;
  ReplayingView view{.name = replay.name(),
                     .recordedTiming = replay.timing() == ReplayTiming::kRecorded};
  const auto queues = replay.progress();
  view.total = queues.size();
  // Bounded like the dashboard's sessions: a recording may hold thousands.
  for (std::size_t i = 0; i < queues.size() && i < kDashboardPageSize; ++i) {
    view.rows.push_back(
        {queues[i].what, queues[i].sessionId, queues[i].recorded, queues[i].served});
  }
  return view;
}

}  // namespace paydemo::sandbox
