#pragma once
// The control API (JSON, for scripts) and the scenario page with its forms (for people): where
// failure scenarios are armed, the test clock is moved and the payer is played. Both change what
// every client of the sandbox is answered, so both want a secret (the demo password or the
// control token), and both refuse what a browser sends on behalf of another site.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "sandbox/exchange/exchange.h"
#include "sandbox/pages/payer_card_form.h"
#include "sandbox/service/login_limiter.h"
#include "sandbox/service/routes.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/service/service_config.h"
#include "sandbox/store/request_log.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

// One payer's attempt, from the card form or the control API: the form's checks, then the
// store, which wakes the checks held on the session.
struct PayerAttempt {
  std::optional<SessionView> session;           // before the attempt; nullopt: unknown or expired
  std::string refused;                          // why the form's checks refused the card
  std::optional<SessionStore::PayResult> paid;  // when the attempt reached the store
};
PayerAttempt TryCard(SessionStore& store, const std::string& sessionId, const PayerCardForm& form);

class ScenarioControl {
 public:
  // Acts on the service's own parts, which outlive it.
  // `clearReport` empties the integration report on a reset, and says how many findings went
  // (and, in `error`, why the database still holds them).
  ScenarioControl(const ServiceConfig& config, SessionStore& store, LoginLimiter& logins,
                  ScenarioBook& scenarios, RequestLog& requestLog,
                  std::function<std::size_t(std::string* error)> clearReport = {});

  // The control routes and /scenarios.
  Outcome Control(RouteId id, const HttpAsk& ask);

  // The refusal of a control request (JSON, its secret as "Authorization: Bearer SECRET") that
  // may not act, or nullopt: for the control routes kept elsewhere.
  std::optional<HttpAnswer> RefuseJsonControl(const HttpAsk& ask);

 private:
  std::optional<HttpAnswer> RefuseControl(const HttpAsk& ask, bool json, const std::string& secret);
  bool IsServedOrigin(const std::string& origin) const;
  // `confirmMinutes` above 0: the page asks to confirm a move of the clock by that much.
  HttpAnswer ScenariosPageAnswer(int status, const std::string& notice, bool isError,
                                 long long confirmMinutes = 0) const;
  HttpAnswer ScenarioForm(const HttpAsk& ask);
  HttpAnswer ControlPayer(RouteId id, const std::string& sessionId, const nlohmann::json& body);

  const ServiceConfig& config_;
  SessionStore& store_;
  LoginLimiter& logins_;
  ScenarioBook& scenarios_;
  RequestLog& requestLog_;
  std::function<std::size_t(std::string* error)> clearReport_;
  std::string formToken_;  // the scenario form's CSRF token, drawn at start
};

}  // namespace paydemo::sandbox
