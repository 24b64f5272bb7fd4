// The service's side of a recording sandbox: the four operations go to the real service as they
// came, its answers come back as they were, and the payer is sent to the service's own page.
// The failure scenarios still stand in front: one that replaces the answer is answered here and
// nothing goes out; one that changes how the answer travels (a delay, a cut) applies to the
// service's answer.

#include <algorithm>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/service_protocol.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/service_replies.h"
#include "sandbox/upstream/upstream_client.h"

namespace paydemo::sandbox {
namespace {

// The longest limit the programs give any exchange.
constexpr long long kLongestLimitSeconds = 600;

// A check's limit from the wait it asks for, as the programs give it (the wait and 23 s, the
// longer of their two), bounded as theirs is.
std::chrono::seconds CheckLimit(const std::string& wait) {
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), seconds);
  if (wait.empty() || ec != std::errc() || end != wait.data() + wait.size()) seconds = 0;
  long long limit = seconds + 23;
  if (limit < 0) limit = kLongestLimitSeconds;
  return std::chrono::seconds(std::clamp<long long>(limit, 1, kLongestLimitSeconds));
}

std::chrono::seconds LimitFor(RouteId id, const std::string& wait) {
  switch (id) {
    case RouteId::kCreateSession:
      return std::chrono::seconds(kCreateSessionLimitSeconds);
    case RouteId::kSendSession:
      return std::chrono::seconds(kSendSessionLimitSeconds);
    case RouteId::kCheckSession:
      return CheckLimit(wait);
    default:
      return std::chrono::seconds(kCancelSessionLimitSeconds);
  }
}

HttpAnswer ForwardedAnswer(UpstreamReply reply, const std::string& url) {
  HttpAnswer answer{reply.status, std::move(reply.contentType), std::move(reply.body), {}};
  if (!reply.location.empty()) answer.headers.emplace("Location", reply.location);
  answer.upstream = UpstreamLeg{url, reply.failure.empty() ? reply.status : 0,
                                std::move(reply.failure), reply.timings};
  return answer;
}

}  // namespace

Outcome SandboxService::ForwardOperation(const Route& route, const HttpAsk& ask) {
  const Form form = DecodeForm(ask.body);
  const std::string sessionId = FormValue(form, "sessionid");
  auto [scenario, replaced] = TakeScenario(route.id, sessionId, ask.peer);
  if (replaced) return std::move(*replaced);
  const std::shared_ptr<UpstreamClient> upstream = config_.upstream;
  const auto limit = LimitFor(route.id, FormValue(form, "wait"));
  const auto type = ask.headers.find("content-type");
  std::string url = upstream->origin().origin + ask.path;
  // The call's cancel, known once the HTTP layer has started it.
  auto cancel = std::make_shared<std::function<void()>>();
  Outcome outcome;
  outcome.later = [upstream, path = ask.path, body = ask.body, limit, cancel, url,
                   type = type == ask.headers.end() ? std::string() : type->second](
                      std::function<void(AnswerMaker)> deliver) {
    *cancel = upstream->Post(
        path, type, body, limit, [deliver = std::move(deliver), url](UpstreamReply reply) {
          auto shared = std::make_shared<UpstreamReply>(std::move(reply));
          deliver([shared, url] { return ForwardedAnswer(std::move(*shared), url); });
        });
  };
  outcome.cancel = [cancel] {
    if (*cancel) (*cancel)();
  };
  // The HTTP layer's own bound, past the call's: the call ends itself before it.
  outcome.laterBy =
      std::chrono::steady_clock::now() + kUpstreamConnectLimit + limit + std::chrono::seconds(2);
  if (scenario) {
    outcome.delivery = DeliveryFor(*scenario);
    outcome.fault = FaultName(scenario->fault);
  }
  return outcome;
}

// The payer pays on the service's own page: a browser that opens the session's address here is
// sent there, with the ID as it came.
HttpAnswer SandboxService::ForwardPage(const HttpAsk& ask) {
  const std::string page = config_.upstream->origin().origin + std::string(kShowSessionPath);
  std::string to = page;
  if (ask.method != "POST") {
    const auto it = ask.query.find("sessionid");
    to = SessionPageAddress(page, it == ask.query.end() ? std::string() : it->second);
  }
  // A card form posted here goes there again as a POST (307); a page asked for is looked up
  // there (302).
  HttpAnswer answer{ask.method == "POST" ? 307 : 302,
                    "text/plain; charset=utf-8",
                    "The payer's page is on the service: " + to + "\n",
                    {}};
  answer.headers.emplace("Location", to);
  return answer;
}

void SandboxService::RecordingJson(nlohmann::json& doc) const {
  doc["recording_from"] = config_.upstream->origin().origin;
}

}  // namespace paydemo::sandbox
