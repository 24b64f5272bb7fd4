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
#include "sandbox/pages/status_pages.h"
#include "sandbox/service/login_limiter.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/routes.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/request_log.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

class MarkupWriter;
class Replay;

inline constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Longest value of one field that a session or an outbox entry keeps, in bytes of UTF-8.
inline constexpr std::size_t kMaxFieldLength = 4 * 1024;
// Sessions on one page of the dashboard and of /dashboard.json; entries of the outbox shown.
inline constexpr std::size_t kDashboardPageSize = 200;

struct ServiceConfig {
  ServiceCredentials account;
  std::string baseUrl;  // where the sandbox is reached; links in the outbox start with it
  AnsiCodePage codePage = AnsiCodePage::Default();
  SessionStore::Options store;
  LoginLimiter::Options logins;
  std::chrono::milliseconds maxWait = std::chrono::seconds(300);
  // One line for the operator (failed logins); empty: standard error.
  std::function<void(const std::string&)> log;
  // The control API's and the scenario form's secret besides the demo password; empty: only
  // the password.
  std::string controlToken;
  // Listening on an address other machines can reach: every page says so.
  bool beyondLoopback = false;
  // The origins a page of the sandbox can have ("https://127.0.0.1:8443", "https://localhost:8443"
  // ...), which alone may send control requests; empty: the base URL's.
  std::vector<std::string> servedOrigins;
  // Set: the operations and the payer's page are answered from this recording, not the store.
  std::shared_ptr<Replay> replay = nullptr;
};

struct HttpAsk {
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::multimap<std::string, std::string> query;  // already decoded
  std::string body;                               // as it came
  std::string peer;                               // the client's address
  // The few headers the control API looks at, by lower-case name: host, origin,
  // sec-fetch-site, content-type, authorization.
  std::map<std::string, std::string> headers = {};
};

// A check that waits for news: the HTTP layer holds it with SessionStore::Watch and a timer,
// and answers it with SandboxService::AnswerCheck.
struct HeldCheck {
  std::string sessionId;
  bool waitForCompleted = false;
  std::chrono::steady_clock::time_point deadline;
};

// An answer that waits for the store's write of what it reports: the HTTP layer calls it once
// with a function that it then calls, from any thread, with what makes the answer. That maker
// is meant to run on the connection's own thread, so that the store's writer only hands over.
using AnswerMaker = std::function<HttpAnswer()>;
using LaterAnswer = std::function<void(std::function<void(AnswerMaker)>)>;

// Waits on this thread for a later answer, and makes it here.
HttpAnswer AwaitAnswer(const LaterAnswer& later);

struct Outcome {
  HttpAnswer answer;              // when neither `held` nor `later` is set
  std::optional<HeldCheck> held;  // a check to hold
  Delivery delivery = {};         // how the answer travels, when a scenario says so
  LaterAnswer later = {};         // an answer that comes once a write is saved
};

class SandboxService {
 public:
  explicit SandboxService(ServiceConfig config);

  // Never waits for a client or a timer (a create may write what is queued for the database
  // on this thread; a payment or a cancellation waits for its own write). The route must have
  // been found and the method allowed (the HTTP layer answers 404 and 405 from the same table);
  // a request that fails either is answered so here.
  Outcome Start(const HttpAsk& ask);

  // The answer to a held check once the store has news, the session went, or its time ran out.
  HttpAnswer AnswerCheck(const SessionStore::CheckResult& result, bool waitForCompleted) const;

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
  // Every answered request goes here (the HTTP layer adds them once they are sent).
  RequestLog& requestLog() { return requestLog_; }
  const ServiceConfig& config() const { return config_; }

 private:
  using Form = std::map<std::string, std::string>;
  Form DecodeForm(const std::string& body) const;
  // "" when the account matches; otherwise what is wrong, for the reply's description.
  std::string CheckAccount(const Form& form, bool withSiteAndPrice, const std::string& peer);
  void Log(const std::string& line) const;

  Outcome CreateSession(const Form& form, const std::string& peer);
  Outcome SendSession(const Form& form, const std::string& peer);
  Outcome CheckSession(const Form& form, const std::string& peer);
  Outcome CancelSession(const Form& form, const std::string& peer);
  HttpAnswer ShowSession(const std::string& sessionId);
  HttpAnswer PaySession(const std::string& body);
  // One payer's attempt, from the card form or the control API: the form's checks, then the
  // store, which wakes the checks held on the session.
  struct PayerAttempt {
    std::optional<SessionView> session;           // before the attempt; nullopt: unknown or expired
    std::string refused;                          // why the form's checks refused the card
    std::optional<SessionStore::PayResult> paid;  // when the attempt reached the store
  };
  PayerAttempt TryCard(const std::string& sessionId, const PayerCardForm& form);
  HttpAnswer Dashboard(const HttpAsk& ask, bool asJson);
  HttpAnswer Requests(const HttpAsk& ask, RouteId view);

  // The four operations, with the failure scenarios that apply to them.
  Outcome Operation(RouteId id, const HttpAsk& ask);
  // The control API (scenario_control.cpp): JSON for scripts, and the form page for people.
  Outcome Control(RouteId id, const HttpAsk& ask);
  std::optional<HttpAnswer> RefuseControl(const HttpAsk& ask, bool json, const std::string& secret);
  bool IsServedOrigin(const std::string& origin) const;
  HttpAnswer ScenariosPageAnswer(int status, const std::string& notice, bool isError);
  HttpAnswer ScenarioForm(const HttpAsk& ask);
  HttpAnswer ControlPayer(RouteId id, const std::string& sessionId, const nlohmann::json& body);
  void DashboardControls(MarkupWriter& w);
  void BeyondLoopbackNotice(MarkupWriter& w) const;

  // The same from the recording, when replaying.
  Outcome ReplayOperation(const Route& route, const HttpAsk& ask);
  HttpAnswer ReplayPage(const HttpAsk& ask);
  void ReplayControls(MarkupWriter& w);
  void ReplayJson(nlohmann::json& doc) const;

  ServiceConfig config_;
  SessionStore store_;
  LoginLimiter logins_;
  ScenarioBook scenarios_;
  std::string formToken_;  // the scenario form's CSRF token, drawn at start
  RequestLog requestLog_;  // after the store, whose database it writes through
};

}  // namespace paydemo::sandbox
