// A JSON content type cannot be sent cross-site without a preflight the sandbox never grants,
// and the scenario form carries a token that only a same-origin page can have read.

#include "sandbox/service/scenario_control.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "core/random_text.h"
#include "sandbox/pages/scenario_page.h"
#include "sandbox/service/ops/clock_control.h"
#include "sandbox/service/ops/sandbox_reset.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/routes.h"

namespace paydemo::sandbox {
namespace {

// How long a session lives, in whole minutes.
long long LifeMinutes(const ServiceConfig& config) {
  // The cast drops a started minute: a lifetime of 90 seconds gives 1.
  return std::chrono::duration_cast<std::chrono::minutes>(config.store.lifetime).count();
}

// Also compared with a lowered content type in RefuseControl, so it has to stay in lower case.
constexpr const char* kJsonType = "application/json";

// An empty expected secret matches nothing, so an unset control token is not met by an empty one.
// The sizes are compared first because CRYPTO_memcmp reads the full length from both; it then
// takes the same time wherever the first difference lies.
bool SameSecret(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// An absent header and an empty one both give "", and callers treat them alike. They pass the
// names in lower case.
std::string Header(const HttpAsk& ask, const char* name) {
  const auto it = ask.headers.find(name);
  return it == ask.headers.end() ? std::string() : it->second;
}

std::string Dump(const nlohmann::json& j) {
  // Text from a request can end up in a reply, and dump throws on invalid UTF-8 by default; with
  // `replace` the bad bytes become U+FFFD and the reply still goes out.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpAnswer JsonAnswer(int status, const std::string& body) {
  return {status, kJsonType, body + "\n", {}};
}

HttpAnswer JsonError(int status, const std::string& why) {
  HttpAnswer a = JsonAnswer(status, Dump({{"error", why}}));
  // HTTP requires a 401 to name the scheme to authenticate with, here the one RefuseJsonControl
  // reads.
  if (status == 401) a.headers.emplace("WWW-Authenticate", "Bearer realm=\"paydemo sandbox\"");
  return a;
}

// A whole number from JSON or from a form field; nullopt when it is neither.
std::optional<long long> WholeNumber(const nlohmann::json& j) {
  // Goes by the JSON type, not the value: 5 is taken, while 5.0 and "5" are not.
  if (j.is_number_integer()) return j.get<long long>();
  return std::nullopt;
}
std::optional<long long> WholeNumber(const std::string& text) {
  // Twelve digits at most, so the largest value is 999999999999 and the sum below cannot overflow.
  // Only digits pass, so "-1" and "+1" are refused, while "007" gives 7.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The fields of a scenario from name/value lookups shared by the JSON and the form.
// A chance from JSON or from a form field: {valid, value}, absent being valid.
std::pair<bool, std::optional<double>> Fraction(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return {true, std::nullopt};
  // A null is present but no number, so it is invalid rather than absent. A whole number is
  // accepted and widened, 1 becoming 1.0.
  if (!it->is_number()) return {false, std::nullopt};
  return {true, it->get<double>()};
}
std::pair<bool, std::optional<double>> Fraction(const std::string& text) {
  if (text.empty()) return {true, std::nullopt};
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: in "0.1x" parsing stops at the x, and in "0,5" at the comma
  // whatever the locale, so both are refused.
  if (ec != std::errc() || end != text.data() + text.size()) return {false, std::nullopt};
  return {true, v};
}

// Builds a scenario without arming it. `text` gives nullopt for an absent field; `number` and
// `fraction` give {valid, value}, so a malformed value is reported while an absent one keeps the
// default in Scenario. The result holds either a scenario or the reason there is none, the same
// shape that Arm returns.
template <typename GetText, typename GetNumber, typename GetFraction>
ScenarioBook::Armed ScenarioFrom(GetText text, GetNumber number, GetFraction fraction) {
  Scenario s;
  const auto fault = FaultByName(text("fault").value_or(""));
  if (!fault) {
    std::string names;
    for (Fault f : kAllFaults) names.append(names.empty() ? "" : ", ").append(FaultName(f));
    return {std::nullopt, "unknown or missing fault; one of: " + names};
  }
  s.fault = *fault;
  s.operation = text("operation").value_or("");
  s.sessionId = text("sessionid").value_or("");
  s.from = text("from").value_or("");
  // An empty description, as an untouched form field sends, keeps the default text.
  if (auto d = text("description"); d && !d->empty()) s.description = *d;
  for (const auto& [name, field] : {std::pair{"count", &s.remaining},
                                    {"seconds", &s.seconds},
                                    {"seconds_max", &s.secondsMax}}) {
    const auto n = number(name);
    if (!n.first) return {std::nullopt, std::string(name) + " must be a whole number"};
    // Clamped while still a long long, so the cast to int cannot change the value: 5000000 becomes
    // 1048576 and -7 becomes -1. Negative numbers can come only from JSON, since the form's parser
    // takes digits alone.
    if (n.second) *field = static_cast<int>(std::clamp<long long>(*n.second, -1, 1 << 20));
  }
  const auto seed = number("seed");
  // A negative seed is refused rather than clamped, because the cast to unsigned would turn -1
  // into the largest 64-bit value.
  if (!seed.first || (seed.second && *seed.second < 0)) {
    return {std::nullopt, "seed must be a whole number from 0 on"};
  }
  if (seed.second) s.seed = static_cast<std::uint64_t>(*seed.second);
  const auto p = fraction("probability");
  if (!p.first) return {std::nullopt, "probability must be a number, such as 0.1"};
  if (p.second) s.probability = *p.second;
  return {s, ""};
}

}  // namespace

// How far the attempt got shows in what is set: no session when the ID is unknown, a session alone
// when it had already finished, `refused` when the card form does not hold up, and `paid` once the
// store was asked. A refused card never reaches Pay, so it uses up no attempt.
PayerAttempt TryCard(SessionStore& store, const std::string& sessionId, const PayerCardForm& form) {
  PayerAttempt attempt;
  attempt.session = store.Find(sessionId);
  if (!attempt.session || IsFinished(attempt.session->state)) return attempt;
  const auto [year, month] = CurrentYearAndMonth();
  auto check = CheckPayerCard(form, year, month);
  if (!check.card) {
    attempt.refused = std::move(check.error);
    return attempt;
  }
  // Other threads may have changed the session since the Find above, so Pay reports its own status
  // and callers must read that, not the earlier state.
  attempt.paid = store.Pay(sessionId, ChargeCard(*check.card));
  return attempt;
}

// The form token is drawn once per instance, so a page loaded before a restart no longer matches.
// If no random text can be had the token is empty, and SameSecret then refuses every posted form
// instead of accepting a blank field.
ScenarioControl::ScenarioControl(const ServiceConfig& config, SessionStore& store,
                                 LoginLimiter& logins, ScenarioBook& scenarios,
                                 RequestLog& requestLog,
                                 std::function<std::size_t(std::string* error)> clearReport)
    : config_(config),
      store_(store),
      logins_(logins),
      scenarios_(scenarios),
      requestLog_(requestLog),
      clearReport_(std::move(clearReport)),
      formToken_(RandomText(32, kLettersAndDigits).value_or("")) {}

// Returns the refusal, or nullopt when the caller may go on. The order matters: origin and content
// type are judged before the login limiter is touched, so a request turned away there never counts
// as a failed login.
std::optional<HttpAnswer> ScenarioControl::RefuseControl(const HttpAsk& ask, bool json,
                                                         const std::string& secret) {
  // One set of rules, two kinds of reply: a JSON error for programs, the scenarios page with a
  // notice for the form.
  const auto refuse = [&](int status, const std::string& why) {
    return json ? JsonError(status, why) : ScenariosPageAnswer(status, why, true);
  };
  // Browsers name the site a request comes from; whatever another site's page sends is refused
  // before its secret is even looked at.
  const std::string site = AsciiLowered(Header(ask, "sec-fetch-site"));
  // An absent header passes, since clients other than browsers do not send it. "none" is a request
  // the user started, such as a typed address. "same-site" is refused, because another host under
  // the same domain is not this sandbox.
  if (!site.empty() && site != "same-origin" && site != "none") {
    return refuse(403, "Requests from other sites are refused");
  }
  // Against what the sandbox serves, never the request's own Host: a forged Host would match a
  // forged Origin.
  const std::string origin = Header(ask, "origin");
  if (!origin.empty() && !IsServedOrigin(origin)) {
    return refuse(403, "Requests from other sites are refused");
  }
  if (json) {
    const std::string type = AsciiLowered(Header(ask, "content-type"));
    // Parameters are cut off first, so "application/json; charset=utf-8" passes. The form is
    // exempt, as it proves its source with its token instead.
    if (type.substr(0, type.find(';')) != kJsonType) {
      return refuse(415, "Send the request as application/json");
    }
  }
  // Wrong secrets lock out the address they come from, with its failed logins, and not the
  // right secret from another address. A secret of the demo password's length may be a guess
  // at the password, so it counts against the account too, as a failed login does: the
  // password is as well kept from guesses from many addresses here as there. No other secret
  // can be the password, so the account's lockout does not keep out the control token.
  const bool maybePassword = secret.size() == config_.account.password.size();
  const std::string account =
      maybePassword ? std::to_string(config_.account.clientid) : std::string();
  // Asked before the secret is compared, so during a lockout even the right one is refused and the
  // answer does not tell whether a guess was right. The refused request is not reported as another
  // failure.
  if (const auto locked = logins_.LockedFor(account, ask.peer); locked.count() > 0) {
    config_.Log("control request refused from " + ask.peer + ": locked out");
    // Milliseconds are rounded up to seconds: 1 gives 1 and 1500 gives (1500 + 999) / 1000 = 2.
    // Rounding down could tell the client to retry at once or too early.
    return refuse(429, "Too many wrong secrets: try again in " +
                           std::to_string((locked.count() + 999) / 1000) + " s");
  }
  if (!SameSecret(secret, config_.controlToken) && !SameSecret(secret, config_.account.password)) {
    const auto failure = logins_.Failed(account, ask.peer);
    config_.Log("failed control login from " +
                (ask.peer.empty() ? std::string("an unknown address") : ask.peer) + " (" +
                std::to_string(failure.inARow) + " in a row)");
    return refuse(401, json ? "Give the demo password or the control token as "
                              "\"Authorization: Bearer SECRET\""
                            : "Wrong password or control token");
  }
  // Reported under the same account and address as a failure would be, so a control token whose
  // length differs from the password's names no account here.
  logins_.Succeeded(account, ask.peer);
  return std::nullopt;
}

std::optional<HttpAnswer> ScenarioControl::RefuseJsonControl(const HttpAsk& ask) {
  std::string auth = Header(ask, "authorization");
  const std::string bearer = "bearer ";
  // The scheme is compared without regard to case, and the secret keeps its own: "BEARER aBc"
  // gives "aBc". A missing header or another scheme leaves an empty secret, which RefuseControl
  // then handles as a wrong one.
  auth = AsciiLowered(auth.substr(0, bearer.size())) == bearer ? auth.substr(bearer.size()) : "";
  return RefuseControl(ask, true, auth);
}

bool ScenarioControl::IsServedOrigin(const std::string& origin) const {
  const std::string asked = AsciiLowered(origin);
  // Until served origins are set, the base URL stands in as the only one. It is compared whole, so
  // it matches an Origin only if it has no path or trailing slash.
  if (config_.servedOrigins.empty()) return asked == AsciiLowered(config_.baseUrl);
  return std::any_of(config_.servedOrigins.begin(), config_.servedOrigins.end(),
                     [&](const std::string& served) { return AsciiLowered(served) == asked; });
}

// Reading the page, the scenarios and the clock needs no secret and is answered first.
// ScenarioForm makes its own checks; everything below RefuseJsonControl has passed that one and
// has a JSON object for a body.
Outcome ScenarioControl::Control(RouteId id, const HttpAsk& ask) {
  const auto done = [](HttpAnswer a) { return Outcome{std::move(a), std::nullopt, {}}; };
  if (id == RouteId::kScenariosPage) {
    if (ask.method == "POST") return done(ScenarioForm(ask));
    return done(ScenariosPageAnswer(200, "", false));
  }
  if (id == RouteId::kControlScenarios && ask.method != "POST") {
    return done(JsonAnswer(200, ScenariosJson(scenarios_.List(), store_.ClockOffset())));
  }
  if (id == RouteId::kControlClock && ask.method != "POST") {
    return done(JsonAnswer(200, ClockJson(store_.Clock())));
  }
  if (auto refused = RefuseJsonControl(ask)) return done(std::move(*refused));

  // With exceptions off, malformed JSON gives a discarded value, which is no object and so meets
  // the same 400 as an array would. An empty body counts as {}, so calls whose fields are all
  // optional need none.
  const nlohmann::json body = nlohmann::json::parse(ask.body.empty() ? "{}" : ask.body, nullptr,
                                                    /*allow_exceptions=*/false);
  if (!body.is_object()) return done(JsonError(400, "The body must be a JSON object"));
  if (id == RouteId::kControlClock || id == RouteId::kControlReset) {
    const JsonReply reply = id == RouteId::kControlClock
                                ? ChangeClock(store_, body)
                                : ResetSandbox(store_, requestLog_, scenarios_, body, clearReport_);
    return done(JsonAnswer(reply.status, reply.body));
  }
  if (id == RouteId::kControlPay || id == RouteId::kControlAbandon) {
    // Only the route's ID was passed in, so the route is found again to learn which segment of the
    // path is the session ID.
    const Route* route = FindRoute(ask.path);
    return done(ControlPayer(id, std::string(route ? RouteSegment(*route, ask.path) : ""), body));
  }
  if (id == RouteId::kControlClear) {
    std::uint64_t which = 0;
    if (body.contains("id")) {
      const auto n = WholeNumber(body["id"]);
      // An explicit 0 is refused because 0 is what Clear receives when no ID was given; otherwise
      // a mistaken ID would be taken for a request without one.
      if (!n || *n < 1) return done(JsonError(400, "id must be a scenario's number"));
      which = static_cast<std::uint64_t>(*n);
    }
    return done(JsonAnswer(200, Dump({{"cleared", scenarios_.Clear(which)}})));
  }
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = body.find(name);
    // A value of another type reads as absent here, whereas `number` below reports it as invalid.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // {valid, value}: absent is valid and leaves the default.
  const auto number = [&](const char* name) -> std::pair<bool, std::optional<long long>> {
    const auto it = body.find(name);
    if (it == body.end()) return {true, std::nullopt};
    const auto n = WholeNumber(*it);
    return {n.has_value(), n};
  };
  auto armed = ScenarioFrom(text, number, [&](const char* name) { return Fraction(body, name); });
  // Arm can refuse a scenario that was read without error. Its result replaces the first one, so a
  // single test below covers both, and the reply shows the scenario as Arm returned it.
  if (armed.scenario) armed = scenarios_.Arm(*armed.scenario);
  if (!armed.scenario) return done(JsonError(400, armed.error));
  return done(JsonAnswer(201, ScenarioJson(*armed.scenario)));
}

// Plays the payer for a session without the page. Unknown sessions give 404, finished ones 409
// with their state, and a card that fails the form's checks 422. An attempt that was made gives
// 200 even when declined; `approved` tells which.
HttpAnswer ScenarioControl::ControlPayer(RouteId id, const std::string& sessionId,
                                         const nlohmann::json& body) {
  const auto session = store_.Find(sessionId);
  if (!session) return JsonError(404, "Unknown session ID");
  const auto state = [](const SessionView& s) {
    return nlohmann::json{{"sessionid", s.id},
                          {"state", StateName(s.state)},
                          {"attempts", s.attempts},
                          {"declinestr", s.lastAttempt ? s.lastAttempt->declinestr : ""}};
  };
  const auto finished = [&](const SessionView& s) {
    nlohmann::json j = state(s);
    j["error"] = std::string("The session is already ") + StateName(s.state);
    return JsonAnswer(409, Dump(j));
  };
  if (IsFinished(session->state)) return finished(*session);
  // The payer closes the page: nothing changes, and the session waits for its hour to pass, as
  // it would for a person who walked away.
  if (id == RouteId::kControlAbandon) return JsonAnswer(200, Dump(state(*session)));

  // An absent field takes the fallback, and nullopt is left to mean a value that is not a string,
  // which becomes a 400 below.
  const auto text = [&](const char* name, std::string fallback) -> std::optional<std::string> {
    const auto it = body.find(name);
    if (it == body.end()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto card = text("card", std::string(kApprovingTestCard));
  const auto name = text("name_on_card", "Test Payer");
  if (!card || !name) return JsonError(400, "card and name_on_card must be strings");
  // The rest of the card form is what any valid card has: an expiry three years ahead and a
  // security code of the length its brand wants.
  const auto [year, month] = CurrentYearAndMonth();
  // American Express numbers start with 34 or 37 and carry a four-digit code; with three digits
  // the form check could refuse the card before it is charged.
  const bool amex = card->starts_with("34") || card->starts_with("37");
  const auto attempt = TryCard(
      store_, sessionId, {*card, "12", std::to_string(year + 3), amex ? "1234" : "123", *name});
  // TryCard looks the session up again, and it may have gone since the check at the top.
  if (!attempt.session) return JsonError(404, "Unknown session ID");
  if (!attempt.refused.empty()) return JsonError(422, attempt.refused);
  if (!attempt.paid || !attempt.paid->session) return JsonError(404, "Unknown session ID");
  const SessionView& after = *attempt.paid->session;
  switch (attempt.paid->status) {
    case SessionStore::PayStatus::kApproved:
    case SessionStore::PayStatus::kDeclined:
    case SessionStore::PayStatus::kFailed: {
      nlohmann::json j = state(after);
      j["approved"] = attempt.paid->status == SessionStore::PayStatus::kApproved;
      // With three attempts allowed and one made this gives 2; it never falls below 0.
      j["attempts_left"] = std::max(0, config_.store.attemptsAllowed - after.attempts);
      return JsonAnswer(200, Dump(j));
    }
    case SessionStore::PayStatus::kNotPayable:
      // The session ended between the first look and the payment, so the reply is the same 409 as
      // for one that was finished from the start.
      return finished(after);
    case SessionStore::PayStatus::kUnknown:
    case SessionStore::PayStatus::kNotSaved:
      break;
  }
  return JsonError(503, "The sandbox could not save this attempt, so it did not count");
}

HttpAnswer ScenarioControl::ScenarioForm(const HttpAsk& ask) {
  // The page is UTF-8, so is what its forms send.
  const auto fields = DecodeFormFields(ask.body, nullptr);
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  // Checked before the password, so a stale page costs no failed login. Without a token field the
  // value is empty, which never matches.
  if (!SameSecret(field("csrf").value_or(""), formToken_)) {
    return ScenariosPageAnswer(403,
                               "The form is out of date or comes from another site: "
                               "reload this page and send it again",
                               true);
  }
  if (auto refused = RefuseControl(ask, false, field("password").value_or(""))) return *refused;
  const std::string action = field("action").value_or("");
  std::string notice;
  if (action == "clock" || action == "clock_set" || action == "clock_freeze" ||
      action == "clock_unfreeze") {
    // One click past a session's life ends every session in the sandbox; the page asks first.
    const auto minutes = WholeNumber(field("minutes").value_or(""));
    // With a lifetime of 60 minutes, 59 goes straight through and 60 asks first. Above
    // kMaxClockMinutes no confirmation is offered: the value goes on to ClockForm. The question
    // comes back with a 200 and carries the minutes, so that the page can offer the same step
    // again.
    if (action == "clock" && minutes && *minutes >= LifeMinutes(config_) &&
        *minutes <= kMaxClockMinutes && field("confirm").value_or("") != "yes") {
      return ScenariosPageAnswer(
          200,
          "Advancing the clock by " + std::to_string(*minutes) +
              " minutes takes every session past its " + std::to_string(LifeMinutes(config_)) +
              " minutes: each one open now expires at once. Confirm below, or give fewer "
              "minutes.",
          true, *minutes);
    }
    // Filled in by ClockForm and read only when it returns an error text; an empty text means that
    // the clock was changed.
    int status = 0;
    if (auto e = ClockForm(store_, action, field("minutes").value_or(""), &status); !e.empty()) {
      return ScenariosPageAnswer(status, e, true);
    }
  } else if (action == "clear") {
    scenarios_.Clear();
  } else if (action == "arm") {
    const auto number = [&](const char* name) -> std::pair<bool, std::optional<long long>> {
      const auto v = field(name).value_or("");
      // Browsers send an untouched text field as an empty string, so empty means absent here and
      // the scenario's default stays.
      if (v.empty()) return {true, std::nullopt};
      const auto n = WholeNumber(v);
      return {n.has_value(), n};
    };
    // `field` serves as the text lookup as it stands, so the form and the JSON call share one set
    // of rules and messages.
    auto armed = ScenarioFrom(field, number,
                              [&](const char* name) { return Fraction(field(name).value_or("")); });
    if (armed.scenario) armed = scenarios_.Arm(*armed.scenario);
    if (!armed.scenario) return ScenariosPageAnswer(400, "Not armed: " + armed.error, true);
  } else {
    return ScenariosPageAnswer(400, "Unknown action", true);
  }
  // After a change, the page is fetched afresh, so that reloading it does not send it again.
  HttpAnswer moved{303, kHtmlType, "", {}};
  // A browser follows a 303 with a GET, whatever the method of the request that led to it.
  moved.headers.emplace("Location", "/scenarios");
  return moved;
}

// Draws the page for a plain view, a refusal and the clock question alike. The form token goes
// into each one, so the form can be sent again from an error page without a reload.
HttpAnswer ScenarioControl::ScenariosPageAnswer(int status, const std::string& notice, bool isError,
                                                long long confirmMinutes) const {
  ScenarioPageView view;
  view.csrf = formToken_;
  view.beyondLoopback = config_.beyondLoopback;
  view.notice = notice;
  view.noticeIsError = isError;
  view.confirmMinutes = confirmMinutes;
  for (const Scenario& s : scenarios_.List()) {
    // The description is shown only for kFail, though a scenario with another fault may hold one
    // too.
    view.armed.push_back({.id = s.id,
                          .fault = std::string(FaultName(s.fault)),
                          .operation = s.operation,
                          .sessionId = s.sessionId,
                          .from = s.from,
                          .remaining = s.remaining,
                          .seconds = s.seconds,
                          .secondsMax = s.secondsMax,
                          .probability = s.probability,
                          .description = s.fault == Fault::kFail ? s.description : ""});
  }
  for (Fault f : kAllFaults) {
    // The bare name is what the form sends back, and FaultByName must recognize it; the longer
    // text is only for reading.
    view.faults.emplace_back(FaultName(f),
                             std::string(FaultName(f)) + ": " + std::string(FaultSummary(f)));
  }
  for (auto op : kOperations) view.operations.emplace_back(op);
  view.clock = ClockShown(store_.Clock());
  view.lifeMinutes = LifeMinutes(config_);
  for (const auto& m : kMagicAmounts) {
    view.magicAmounts.push_back(
        {m.cents, std::string(FaultName(m.fault)), std::string(FaultSummary(m.fault))});
  }
  for (const auto& c : kDecliningCards) {
    view.decliningCards.push_back({std::string(c.number), std::string(c.declinestr)});
  }
  return {status, kHtmlType, ScenariosPage(view), {}};
}

}  // namespace paydemo::sandbox
