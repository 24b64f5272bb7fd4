#pragma once
// The payment-session service as the sandbox plays it: the four posted operations, the payer's
// page and the dashboard. It knows nothing of sockets: the HTTP layer hands it one request at a
// time, and tests call it directly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "sandbox/checks/integration_checks.h"
#include "sandbox/exchange/exchange.h"
#include "sandbox/pages/replay_views.h"
#include "sandbox/service/login_limiter.h"
#include "sandbox/service/ops/service_metrics.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/routes.h"
#include "sandbox/service/scenario_control.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/service/service_config.h"
#include "sandbox/store/findings.h"
#include "sandbox/store/request_log.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

class Replay;

inline constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Longest value of one field that a session or an outbox entry keeps, in bytes of UTF-8.
inline constexpr std::size_t kMaxFieldLength = 4 * 1024;
// Sessions on one page of the dashboard and of /dashboard.json; entries of the outbox shown.
inline constexpr std::size_t kDashboardPageSize = 200;

// Waits on this thread for a later answer, and makes it here.
HttpAnswer AwaitAnswer(const LaterAnswer& later);

class SandboxService {
 public:
  explicit SandboxService(ServiceConfig config);

  // Never waits for a client or a timer (a create may write what is queued for the database
  // on this thread; a payment or a cancellation waits for its own write). The route must have
  // been found and the method allowed (the HTTP layer answers 404 and 405 from the same table);
  // a request that fails either is answered so here.
  Outcome Start(const HttpAsk& ask);

  // A request that came over a connection whose certificate the client should have refused
  // (one of the certificate faults): whatever it asks, it is answered Error, saying so, and
  // nothing it asks is done.
  Outcome AcceptedBadCertificate(const HttpAsk& ask, Fault fault);

  // The answer to a held check once the store has news, the session went, or its time ran out.
  HttpAnswer AnswerCheck(const SessionStore::CheckResult& result, bool waitForCompleted) const;

  // Holds a check without a thread: its answer in `now` when the session already has news (or
  // is unknown, or the sandbox is stopping). Otherwise `onNews` is called once, from whichever
  // thread made the news, with what makes the answer; until then UnwatchCheck withdraws it.
  struct WatchedCheck {
    std::optional<HttpAnswer> now;
    std::uint64_t token = 0;
  };
  WatchedCheck WatchCheck(const HeldCheck& check, std::function<void(AnswerMaker)> onNews);
  // For a held check whose deadline came: the answer as the session stands, or nullopt when
  // `onNews` has been called (or is being called) and answers instead.
  std::optional<HttpAnswer> UnwatchCheck(std::uint64_t token, bool waitForCompleted);
  // For one whose client left: withdrawn, and answered to no one.
  void DropCheck(std::uint64_t token) { store_.Unwatch(token); }

  // Start, then a held check or a later answer waited for on this thread: for tests.
  HttpAnswer Handle(const HttpAsk& ask);

  // Held checks answer at once; later ones do not wait.
  void Shutdown() { store_.Shutdown(); }

  // Before serving only: links in the outbox start with it.
  void SetBaseUrl(std::string baseUrl) { config_.baseUrl = std::move(baseUrl); }
  void SetBeyondLoopback(bool beyond) { config_.beyondLoopback = beyond; }
  void SetServedOrigins(std::vector<std::string> origins) {
    config_.servedOrigins = std::move(origins);
  }

  SessionStore& store() { return store_; }
  ScenarioBook& scenarios() { return scenarios_; }
  // The connection fault that the HTTP layer took for a new connection, for /metrics.
  std::optional<Scenario> TakeConnectionFault(const std::string& peer) {
    auto taken = scenarios_.TakeConnection(peer);
    if (taken) metrics_.FaultFired(taken->fault);
    return taken;
  }
  // Every answered request goes here, through Record.
  RequestLog& requestLog() { return requestLog_; }
  // An answered request, once it has gone: counted for /metrics unless HandOver did, and kept
  // in the request log unless it is a probe of /healthz or /metrics, which would push out what a
  // person wants to see there.
  void Record(RequestRecord record);
  // An answer about to be handed to TLS: counted for /metrics and numbered for the request log
  // now, so that a client that has read it finds it in both, in the order the answers went,
  // whatever order their connections then log them in. Record takes the record after.
  void HandOver(RequestRecord& record);
  // The integration report's findings: FindingLog::Add is how any part adds one.
  FindingLog& findings() { return findings_; }
  IntegrationChecks& checks() { return checks_; }
  const ServiceConfig& config() const { return config_; }

 private:
  void Count(RequestRecord& record);  // for /metrics, once per answer; fills in its kind
  // Start's answer from the route at the request's path (nullptr: none).
  Outcome Dispatch(const Route* route, const HttpAsk& ask);
  HttpAnswer Metrics();

  // The four operations, each after the account check, with the failure scenarios that apply to
  // them (operations.cpp, with the held checks' answers).
  using Form = std::map<std::string, std::string>;
  Form DecodeForm(const std::string& body) const;
  // "" when the account matches; otherwise what is wrong, for the reply's description.
  [[nodiscard]] std::string CheckAccount(const Form& form, bool withSiteAndPrice,
                                         const std::string& peer);
  Outcome Operation(RouteId id, const HttpAsk& ask);
  // The scenario armed for this operation, session and address, taken and counted, with the
  // answer it gives in place of the operation's when it replaces the answer whole; the sandbox's
  // own operations and a recording sandbox's forwarded ones meet the scenarios alike.
  struct TakenScenario {
    std::optional<Scenario> scenario;
    std::optional<Outcome> answer;
  };
  TakenScenario TakeScenario(RouteId id, const std::string& sessionId, const std::string& peer);
  Outcome CreateSession(const Form& form, const std::string& peer);
  Outcome SendSession(const Form& form, const std::string& peer);
  Outcome CheckSession(const Form& form, const std::string& peer);
  Outcome CancelSession(const Form& form, const std::string& peer);

  // The payer's page, the dashboard and the request log's views (service_views.cpp).
  HttpAnswer ShowSession(const std::string& sessionId);
  HttpAnswer PaySession(const std::string& body);
  HttpAnswer Dashboard(const HttpAsk& ask, bool asJson);
  HttpAnswer Requests(const HttpAsk& ask, RouteId view);

  // The same at the real service, when recording (recording_proxy.cpp).
  Outcome ForwardOperation(const Route& route, const HttpAsk& ask);
  HttpAnswer ForwardPage(const HttpAsk& ask);
  void RecordingJson(nlohmann::json& doc) const;

  // The same from the recording, when replaying (replaying.cpp).
  Outcome ReplayOperation(const Route& route, const HttpAsk& ask);
  HttpAnswer ReplayPage(const HttpAsk& ask);
  ReplayingView ReplayShown() const;  // for the dashboard
  void ReplayJson(nlohmann::json& doc) const;

  ServiceConfig config_;
  SessionStore store_;
  LoginLimiter logins_;
  ScenarioBook scenarios_;
  ScenarioControl control_;
  FindingLog findings_;  // after the store, whose database it writes through
  IntegrationChecks checks_;
  RequestLog requestLog_;  // after the store and the checks it feeds
  ServiceMetrics metrics_;
};

}  // namespace paydemo::sandbox
