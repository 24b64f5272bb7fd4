#include "sandbox/service/sandbox_service.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "sandbox/pages/dashboard_json.h"
#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"
#include "sandbox/pages/report_views.h"
#include "sandbox/pages/request_views.h"
#include "sandbox/pages/scenario_page.h"
#include "sandbox/pages/status_pages.h"
#include "sandbox/service/ops/clock_control.h"
#include "sandbox/service/ops/health.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/report_routes.h"
#include "sandbox/store/request_filter.h"
#include "sandbox/store/state_db.h"
#include "sandbox/upstream/upstream_client.h"

namespace paydemo::sandbox {
namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kHtml = kHtmlType;

using Fields = std::vector<std::pair<const char*, std::string>>;

// The reply document. Empty elements are written with a full end tag, so that a client looking
// for the literal start tags ("<datablock>", "<approved>") finds them.
std::string Reply(std::string_view response, std::string_view description,
                  const Fields* datablock = nullptr) {
  MarkupWriter w(true, true);
  w.Start("reply");
  w.Element("response", response);
  w.Element("description", description);
  if (datablock) {
    w.Start("datablock");
    for (const auto& [name, value] : *datablock) w.Element(name, value);
    w.End();
  }
  w.End();
  if (auto text = w.Finish()) return *text;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply><response>Error</response>"
         "<description>The sandbox could not write its reply</description></reply>\n";
}

HttpAnswer XmlAnswer(std::string body) { return {200, kXml, std::move(body), {}}; }

HttpAnswer HtmlAnswer(int status, std::string body) { return {status, kHtml, std::move(body), {}}; }

HttpAnswer ErrorReply(std::string_view description) {
  return XmlAnswer(Reply("Error", description));
}

Outcome Answered(HttpAnswer answer) { return {std::move(answer), std::nullopt}; }

// The first field of `names` whose value is longer than a session keeps, for the refusal.
std::optional<std::string> TooLong(const std::map<std::string, std::string>& form,
                                   std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto it = form.find(name);
    if (it != form.end() && it->second.size() > kMaxFieldLength) return std::string(name);
  }
  return std::nullopt;
}

Outcome FieldTooLong(const std::string& name) {
  return Answered(XmlAnswer(Reply("FAIL", "The field " + name + " is longer than " +
                                              std::to_string(kMaxFieldLength) + " bytes")));
}

// Client IDs come from the request: only a short run of printable ASCII goes into a log line.
std::string ForLog(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 32)) out += (c >= 0x20 && c < 0x7F && c != '"') ? c : '?';
  if (text.size() > 32) out += "...";
  return out;
}

// Page numbers of the dashboard count from 1; anything else there is not a page.
std::optional<std::size_t> PageNumber(const std::multimap<std::string, std::string>& query) {
  const auto it = query.find("page");
  if (it == query.end()) return 1;
  std::size_t page = 0;
  const auto& text = it->second;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || page == 0) {
    return std::nullopt;
  }
  return page;
}

constexpr const char* kBadPage = "page must be a whole number from 1 on";

bool IsJsonView(RouteId id) {
  return id == RouteId::kDashboardJson || id == RouteId::kRequestsJson ||
         id == RouteId::kRequestsHar;
}

// A JSON view's refusal is JSON too, so that a script reading it meets no page of markup.
HttpAnswer JsonStatus(int status, const std::string& why) {
  return {status,
          "application/json",
          nlohmann::json{{"error", why}}.dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace) +
              "\n",
          {}};
}

std::string Get(const std::map<std::string, std::string>& form, const std::string& key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

bool SameId(const std::string& text, std::int32_t expected) {
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end && value == expected;
}

// The full datablock of a check, in the order clients know it from the service. A session that
// has not been tried has no card fields.
Fields CheckDatablock(const SessionView& s) {
  const bool approved = s.state == SessionState::kApproved;
  const bool completed = IsFinished(s.state);
  const Attempt none;
  const Attempt& a = s.lastAttempt ? *s.lastAttempt : none;
  std::string declinestr = a.declinestr;
  if (s.state == SessionState::kCancelled) declinestr = "Cancelled by the merchant";
  if (s.state == SessionState::kDeclined) declinestr += "; the payer may try again";
  return {
      {"sessionid", s.id},
      {"gateid", a.gateid},
      {"completed", completed ? "yes" : "no"},
      {"approved", approved ? "Y" : "N"},
      {"authcode", approved ? a.authcode : ""},
      {"declinestr", approved ? "" : declinestr},
      {"avsreply", approved ? "Y" : ""},
      {"cvv2reply", approved ? "M" : ""},
      {"corporatecardindicator", s.lastAttempt ? "N" : ""},
      {"invoiceno", s.invoiceno},
      {"approvedamt", approved ? FormatAmount(s.order.amountCents) : "0.00"},
      {"bal", "0.00"},
      {"transtype", s.order.transtype},
      {"cardtype", a.cardtype},
      {"cardname", a.cardname},
      {"last4", a.last4},
      {"tip", "0.00"},
      {"keyed", s.lastAttempt ? "Y" : ""},
      {"expmonth", a.expmonth},
      {"expyear", a.expyear},
      {"MyCustomField", s.order.MyCustomField},
  };
}

std::string AttemptsLeft(int left) {
  return std::to_string(left) + (left == 1 ? " attempt left." : " attempts left.");
}

FindingLog::Options FindingOptions(const ServiceConfig& config, SessionStore& store) {
  FindingLog::Options options;
  options.keep = config.maxFindings;
  options.secrets = {config.account.password, config.controlToken};
  options.codePage = config.codePage;
  if (config.store.db) {
    options.withDb = [&store](const std::function<void(StateDb&)>& write) {
      store.WithDatabase(write);
    };
  }
  return options;
}

IntegrationChecks::Options CheckOptions(const ServiceConfig& config, SessionStore& store) {
  IntegrationChecks::Options options;
  options.codePage = config.codePage;
  options.maxWait = config.maxWait;
  options.clockOffsetMs = [&store] { return store.ClockOffset().count(); };
  // A recording sandbox's sessions live at the service: it knows none of them, and a session it
  // does not know would read as one that has ended. Its rules go by the exchanges alone.
  if (config.upstream) return options;
  options.sessionState = [&store](const std::string& id) -> std::optional<SessionState> {
    if (auto s = store.Find(id)) return s->state;
    return std::nullopt;
  };
  return options;
}

RequestLog::Options RequestLogOptions(const ServiceConfig& config, SessionStore& store,
                                      IntegrationChecks& checks) {
  RequestLog::Options options;
  // A replay answers from a recording: what its client does is the recording's, not news.
  if (config.checks && !config.replay) {
    options.answered = [&checks](const LoggedRequest& entry, const RequestRecord& record) {
      checks.Observe(entry, record);
    };
  }
  options.password = config.account.password;
  options.controlToken = config.controlToken;
  options.codePage = config.codePage;
  options.kindOf = LoggedKindOf;
  if (config.store.db) {
    options.withDb = [&store](const std::function<void(StateDb&)>& write) {
      store.WithDatabase(write);
    };
  }
  return options;
}

}  // namespace

SandboxService::SandboxService(ServiceConfig config)
    : config_(std::move(config)),
      store_(config_.store),
      logins_(config_.logins),
      scenarios_(config_.seed),
      control_(config_, store_, logins_, scenarios_, requestLog_,
               [this](std::string* error) {
                 checks_.Forget();
                 const std::size_t had = findings_.size();
                 *error = findings_.Clear();
                 return had;
               }),
      findings_(FindingOptions(config_, store_)),
      checks_(CheckOptions(config_, store_), findings_),
      requestLog_(RequestLogOptions(config_, store_, checks_)) {}

SandboxService::Form SandboxService::DecodeForm(const std::string& body) const {
  Form form;
  // The first of repeated keys counts.
  for (auto& [key, value] : DecodeFormFields(body, &config_.codePage)) form.emplace(key, value);
  return form;
}

std::string SandboxService::CheckAccount(const Form& form, bool withSiteAndPrice,
                                         const std::string& peer) {
  const std::string clientText = Get(form, "clientid");
  const bool knownClient = SameId(clientText, config_.account.clientid);
  // Failures of the demo account count against it wherever they come from; made-up client IDs
  // count only against the address, so that they cannot fill the limiter's memory.
  // The key is the account's own number, so that "01032" and "1032" count as one.
  const std::string clientKey =
      knownClient ? std::to_string(config_.account.clientid) : std::string();
  const std::string who = "from " + (peer.empty() ? std::string("an unknown address") : peer) +
                          " for client ID \"" + ForLog(clientText) + "\"";
  // While locked out the password is not even compared: the answer is the usual refusal, so
  // a guesser learns nothing and a client needs no new case.
  if (const auto locked = logins_.LockedFor(clientKey, peer); locked.count() > 0) {
    config_.Log("login refused " + who + ": locked out for " +
                std::to_string((locked.count() + 999) / 1000) + " s more");
    return knownClient ? "Invalid password for this client ID" : "Unknown client ID";
  }
  const std::string password = Get(form, "password");
  const std::string& expected = config_.account.password;
  const bool passwordMatches =
      password.size() == expected.size() &&
      CRYPTO_memcmp(password.data(), expected.data(), expected.size()) == 0;
  if (!knownClient || !passwordMatches) {
    const auto failure = logins_.Failed(clientKey, peer);
    std::string line = "failed login " + who + " (" + std::to_string(failure.inARow) + " in a row)";
    if (failure.lockout.count() > 0) {
      line += "; locked out for " + std::to_string((failure.lockout.count() + 999) / 1000) + " s";
    }
    config_.Log(line);
    return knownClient ? "Invalid password for this client ID" : "Unknown client ID";
  }
  logins_.Succeeded(clientKey, peer);
  if (withSiteAndPrice) {
    if (!SameId(Get(form, "siteid"), config_.account.siteid)) {
      return "Unknown site ID for this client";
    }
    if (!SameId(Get(form, "priceid"), config_.account.priceid)) {
      return "Unknown price ID for this site";
    }
  }
  return "";
}

Outcome SandboxService::CreateSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, true, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  if (auto name = TooLong(
          form, {"formname", "transtype", "amount", "first_name", "last_name", "address", "city",
                 "state", "zip", "phone", "email", "client_transref", "MyCustomField"})) {
    return FieldTooLong(*name);
  }
  const auto cents = ParseAmount(Get(form, "amount"));
  if (!cents) return Answered(XmlAnswer(Reply("FAIL", "Invalid amount")));
  const std::string transtype = Get(form, "transtype");
  if (transtype != "SALE") {
    return Answered(
        XmlAnswer(Reply("FAIL", "Unsupported transtype \"" + transtype + "\": only SALE")));
  }
  // A magic amount picks a failure scenario for this session; the ones that replace the answer
  // leave no session behind, as a service that failed would.
  std::optional<Scenario> magic;
  if (const auto fault = FaultForAmount(*cents)) {
    metrics_.FaultFired(*fault);
    magic.emplace();
    magic->fault = *fault;
    magic->seconds = *fault == Fault::kTrickle ? kMagicTrickleSeconds : kMagicDelaySeconds;
    magic->description = std::string(kMagicFailDescription);
    if (auto replaced = ReplacementAnswer(*magic)) {
      Outcome outcome = Answered(std::move(*replaced));
      outcome.fault = FaultName(*fault);
      return outcome;
    }
  }
  NewSession order;
  order.amountCents = *cents;
  order.transtype = transtype;
  order.formname = Get(form, "formname");
  order.first_name = Get(form, "first_name");
  order.last_name = Get(form, "last_name");
  order.address = Get(form, "address");
  order.city = Get(form, "city");
  order.state = Get(form, "state");
  order.zip = Get(form, "zip");
  order.phone = Get(form, "phone");
  order.email = Get(form, "email");
  order.client_transref = Get(form, "client_transref");
  order.MyCustomField = Get(form, "MyCustomField");
  Outcome created;
  if (magic) {
    created.delivery = DeliveryFor(*magic);
    created.fault = FaultName(magic->fault);
  }
  const bool expireNow = magic && magic->fault == Fault::kExpireNow;
  // Answered once the session is saved, while this thread goes on to other requests; sessions
  // created meanwhile share the commit.
  created.later = [this, order = std::move(order),
                   expireNow](std::function<void(AnswerMaker)> answer) mutable {
    store_.Create(std::move(order), [this, expireNow,
                                     answer = std::move(answer)](SessionStore::Created created) {
      if (created.id && expireNow) store_.Expire(*created.id);
      answer([id = std::move(created.id), full = created.storeFull] {
        if (full) {
          return ErrorReply(
              "The sandbox's session store is full: every session in it is open, or finished "
              "and not yet checked by its merchant or ended less than 10 minutes ago; try again "
              "later");
        }
        if (!id) return ErrorReply("The sandbox could not create the session (its log says why)");
        const Fields datablock{{"sessionid", *id}};
        return XmlAnswer(Reply("Success", "Session created", &datablock));
      });
    });
  };
  return created;
}

Outcome SandboxService::SendSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  if (auto name = TooLong(form, {"message", "email", "phone"})) return FieldTooLong(*name);
  const std::string id = Get(form, "sessionid");
  if (!store_.Find(id)) return Answered(ErrorReply("Unknown session ID"));
  const bool byEmail = Get(form, "send_email") == "1";
  const bool bySms = Get(form, "send_sms") == "1";
  const std::string email = Get(form, "email");
  const std::string phone = Get(form, "phone");
  if (!byEmail && !bySms) {
    return Answered(XmlAnswer(Reply("FAIL",
                                    "Nothing to send: ask for send_email=1 with an e-mail "
                                    "address or send_sms=1 with a phone number")));
  }
  if (byEmail && email.empty()) {
    return Answered(XmlAnswer(Reply("FAIL", "The e-mail address is empty")));
  }
  if (bySms && phone.empty())
    return Answered(XmlAnswer(Reply("FAIL", "The phone number is empty")));
  const std::string link = SessionPageAddress(config_.baseUrl + std::string(kShowSessionPath), id);
  const std::string message = Get(form, "message");
  if ((byEmail && !store_.AddToOutbox({0, "E-mail", email, message, link, id})) ||
      (bySms && !store_.AddToOutbox({0, "SMS", phone, message, link, id}))) {
    return Answered(
        ErrorReply("The sandbox could not keep the link in its outbox (its log says why)"));
  }
  const char* how = byEmail && bySms ? "e-mail and SMS" : byEmail ? "e-mail" : "SMS";
  // The operator reads this in the terminal's box: it says where to find the link to pay with.
  return Answered(
      XmlAnswer(Reply("Success", std::string("Link sent by ") + how +
                                     " (kept in the outbox on the sandbox's dashboard)")));
}

Outcome SandboxService::CheckSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  // A whole number of seconds and nothing else: "1e9", " 30" and "30.5" are refused rather than
  // read as some other hold, and so is a number past what a 32-bit client can mean. A negative
  // wait answers at once; a longer one than the sandbox holds is held for its longest.
  const std::string waitText = Get(form, "wait");
  std::int32_t waitSeconds = 0;
  if (!waitText.empty()) {
    const auto [end, ec] =
        std::from_chars(waitText.data(), waitText.data() + waitText.size(), waitSeconds);
    if (ec != std::errc() || end != waitText.data() + waitText.size()) {
      return Answered(ErrorReply("Invalid wait: give a whole number of seconds"));
    }
  }
  const auto wait = std::clamp<std::chrono::steady_clock::duration>(
      std::chrono::seconds(waitSeconds), std::chrono::seconds(0), config_.maxWait);
  HeldCheck held;
  held.sessionId = Get(form, "sessionid");
  held.waitForCompleted = AsciiEqualsIgnoringCase(Get(form, "waitforcompleted"), "yes");
  held.deadline = std::chrono::steady_clock::now() + wait;
  return {{}, std::move(held)};
}

HttpAnswer SandboxService::AnswerCheck(const SessionStore::CheckResult& result,
                                       bool waitForCompleted) const {
  if (result.reset) return ErrorReply("The sandbox was reset: every session is gone");
  if (!result.session) return ErrorReply("Unknown session ID");
  const SessionView& s = *result.session;
  const Fields datablock = CheckDatablock(s);
  switch (s.state) {
    case SessionState::kApproved:
      return XmlAnswer(Reply("Success", "Approved", &datablock));
    case SessionState::kFailed:
      return XmlAnswer(Reply("FAIL", "Declined on the last attempt allowed", &datablock));
    case SessionState::kCancelled:
      return XmlAnswer(Reply("Cancel", "The session was cancelled", &datablock));
    case SessionState::kDeclined:
      if (!waitForCompleted) {
        return XmlAnswer(Reply("FAIL", "Declined; the payer may try again", &datablock));
      }
      break;
    case SessionState::kOpen:
      break;
  }
  if (result.shuttingDown) return ErrorReply("The sandbox is stopping");
  return XmlAnswer(Reply("TIMEOUT", "The payer has not finished yet"));
}

SandboxService::WatchedCheck SandboxService::WatchCheck(const HeldCheck& check,
                                                        std::function<void(AnswerMaker)> onNews) {
  const bool waitForCompleted = check.waitForCompleted;
  auto watch = store_.Watch(
      check.sessionId, waitForCompleted,
      [this, waitForCompleted, onNews = std::move(onNews)](SessionStore::CheckResult result) {
        onNews([this, waitForCompleted, result = std::move(result)] {
          return AnswerCheck(result, waitForCompleted);
        });
      });
  if (watch.now) return {AnswerCheck(*watch.now, waitForCompleted), 0};
  return {std::nullopt, watch.token};
}

std::optional<HttpAnswer> SandboxService::UnwatchCheck(std::uint64_t token, bool waitForCompleted) {
  auto result = store_.Unwatch(token);
  if (!result) return std::nullopt;
  return AnswerCheck(*result, waitForCompleted);
}

Outcome SandboxService::CancelSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  SessionState finished = SessionState::kOpen;
  switch (store_.Cancel(Get(form, "sessionid"), &finished)) {
    case SessionStore::CancelStatus::kUnknown:
      return Answered(ErrorReply("Unknown session ID"));
    case SessionStore::CancelStatus::kAlreadyFinished:
      return Answered(XmlAnswer(Reply("FAIL", finished == SessionState::kCancelled
                                                  ? "The session is already cancelled"
                                                  : "The session is already completed")));
    case SessionStore::CancelStatus::kNotSaved:
      return Answered(ErrorReply("The sandbox could not save the cancellation (its log says why)"));
    case SessionStore::CancelStatus::kCancelled:
      break;
  }
  return Answered(XmlAnswer(Reply("Success", "The session is cancelled")));
}

HttpAnswer SandboxService::ShowSession(const std::string& sessionId) {
  const auto session = store_.Find(sessionId);
  if (!session) {
    return HtmlAnswer(404, MessagePage("Unknown session", "Unknown session",
                                       {"There is no payment session with this address. It may "
                                        "have expired: sessions last one hour."}));
  }
  const std::string amount = FormatAmount(session->order.amountCents);
  switch (session->state) {
    case SessionState::kApproved:
      return HtmlAnswer(200, MessagePage("Session completed", "This payment is complete",
                                         {amount + " was paid. There is nothing more to do."}));
    case SessionState::kFailed:
      return HtmlAnswer(200, MessagePage("Payment declined", "Payment declined",
                                         {"The payment of " + amount +
                                          " was declined on the last attempt allowed."}));
    case SessionState::kCancelled:
      return HtmlAnswer(200, MessagePage("Session cancelled", "Session cancelled",
                                         {"The merchant cancelled this payment of " + amount +
                                          ". Nothing was charged."}));
    case SessionState::kDeclined:
      return HtmlAnswer(
          200, PayerPage(*session, config_.account.clientid,
                         {"The last attempt was declined. You may try again: " +
                              AttemptsLeft(config_.store.attemptsAllowed - session->attempts),
                          true,
                          {}}));
    case SessionState::kOpen:
      break;
  }
  return HtmlAnswer(200, PayerPage(*session, config_.account.clientid, {}));
}

HttpAnswer SandboxService::PaySession(const std::string& body) {
  // A browser posts the card form in the page's own encoding, UTF-8.
  const auto params = DecodeFormFields(body, nullptr);
  const auto param = [&](const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string id = param("sessionid");
  const PayerCardForm cardForm{param("card_number"), param("exp_month"), param("exp_year"),
                               param("cvv"), param("name_on_card")};
  const auto attempt = TryCard(store_, id, cardForm);
  if (!attempt.refused.empty()) {
    return HtmlAnswer(422, PayerPage(*attempt.session, config_.account.clientid,
                                     {attempt.refused, true, cardForm}));
  }
  if (!attempt.paid || !attempt.paid->session) return ShowSession(id);
  const auto& paid = *attempt.paid;
  const SessionView& s = *paid.session;
  const std::string amount = FormatAmount(s.order.amountCents);
  switch (paid.status) {
    case SessionStore::PayStatus::kApproved:
      return HtmlAnswer(200, MessagePage("Payment approved", "Payment approved",
                                         {amount + " was approved (test authorisation " +
                                              s.lastAttempt->authcode + ").",
                                          "You may close this page."}));
    case SessionStore::PayStatus::kFailed:
      return HtmlAnswer(200, MessagePage("Payment declined", "Payment declined",
                                         {"The card was declined on the last attempt allowed.",
                                          "You may close this page."}));
    case SessionStore::PayStatus::kDeclined:
      return HtmlAnswer(200,
                        PayerPage(s, config_.account.clientid,
                                  {"The card was declined. You may try again: " +
                                       AttemptsLeft(config_.store.attemptsAllowed - s.attempts),
                                   true, cardForm}));
    case SessionStore::PayStatus::kUnknown:
    case SessionStore::PayStatus::kNotSaved:
      return HtmlAnswer(503, PayerPage(s, config_.account.clientid,
                                       {"The sandbox could not save this attempt, so it did not "
                                        "count and nothing was charged. Please try again.",
                                        true, cardForm}));
    case SessionStore::PayStatus::kNotPayable:
      break;
  }
  return ShowSession(id);
}

HttpAnswer SandboxService::Dashboard(const HttpAsk& ask, bool asJson) {
  const auto page = PageNumber(ask.query);
  if (!page) return asJson ? JsonStatus(400, kBadPage) : StatusAnswer(400);
  const auto sessions = store_.Page((*page - 1) * kDashboardPageSize, kDashboardPageSize);
  const DashboardPaging paging{
      *page,
      std::max<std::size_t>(1, (sessions.total + kDashboardPageSize - 1) / kDashboardPageSize),
      sessions.total};
  auto outbox = store_.Outbox();
  if (outbox.size() > kDashboardPageSize) outbox.resize(kDashboardPageSize);
  checks_.Sweep();
  const std::size_t findings = findings_.size();
  FindingLog::Query onlyErrors;
  onlyErrors.severity = Severity::kError;
  const std::size_t errors = findings_.Newest(onlyErrors, 0, 0).total;
  if (asJson) {
    std::function<void(nlohmann::json&)> more = [&](nlohmann::json& doc) {
      doc["findings"] = findings;
      doc["finding_errors"] = errors;
      if (config_.replay) ReplayJson(doc);
      if (config_.upstream) RecordingJson(doc);
    };
    return {200, "application/json", DashboardJson(sessions.sessions, outbox, paging, more), {}};
  }
  return HtmlAnswer(
      200, DashboardPage(sessions.sessions, outbox, kShowSessionPath, paging, [&](MarkupWriter& w) {
        ReportSummary(w, findings, errors);
        if (config_.beyondLoopback) BeyondLoopbackNotice(w);
        if (config_.replay) {
          ReplayingNotice(w, ReplayShown());
        } else if (config_.upstream) {
          const UpstreamOrigin& from = config_.upstream->origin();
          RecordingNotice(w, from.host, from.origin);
        } else {
          ScenarioSummary(w, scenarios_.List().size(), ClockShown(store_.Clock()));
        }
      }));
}

HttpAnswer SandboxService::Requests(const HttpAsk& ask, RouteId view) {
  const auto page = PageNumber(ask.query);
  if (!page) return view == RouteId::kRequests ? StatusAnswer(400) : JsonStatus(400, kBadPage);
  RequestFilter filter;
  // One entry by its number, as the integration report links its evidence; in every view.
  if (const auto it = ask.query.find("request"); it != ask.query.end()) {
    const std::string& text = it->second;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), filter.seq);
    if (ec != std::errc() || ptr != text.data() + text.size() || filter.seq == 0) {
      return StatusAnswer(400);
    }
  }
  if (view != RouteId::kRequests) {
    const auto value = [&](const char* name) {
      const auto it = ask.query.find(name);
      return it == ask.query.end() ? std::string() : it->second;
    };
    filter.operation = value("operation");
    filter.session = value("session");
    filter.sessionInPath = [](std::string_view path) {
      const Route* route = FindRoute(path);
      return route ? RouteSegment(*route, path) : std::string_view();
    };
    if (const std::string since = value("since"); !since.empty()) {
      const auto [ptr, ec] =
          std::from_chars(since.data(), since.data() + since.size(), filter.sinceMs);
      if (ec != std::errc() || ptr != since.data() + since.size() || filter.sinceMs < 0) {
        return {400,
                "application/json",
                "{\"error\": \"since must be a time in milliseconds since the epoch\"}\n",
                {}};
      }
    }
  }
  RequestLog::Page log;
  if (filter.Any()) {
    // The log holds a thousand entries at most, so a filter reads it whole and pages what fits.
    auto all = requestLog_.Newest(0, std::numeric_limits<int>::max());
    std::erase_if(all.entries, [&](const LoggedRequest& r) { return !filter.Matches(r); });
    log.total = all.entries.size();
    const std::size_t from = std::min(log.total, (*page - 1) * kRequestsPageSize);
    const std::size_t to = std::min(log.total, from + kRequestsPageSize);
    log.entries.assign(
        std::make_move_iterator(all.entries.begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(all.entries.begin() + static_cast<std::ptrdiff_t>(to)));
  } else {
    log = requestLog_.Newest((*page - 1) * kRequestsPageSize, kRequestsPageSize);
  }
  const RequestsPaging paging{
      *page, std::max<std::size_t>(1, (log.total + kRequestsPageSize - 1) / kRequestsPageSize),
      log.total};
  const std::string replaying = config_.replay ? config_.replay->name() : std::string();
  if (view == RouteId::kRequestsJson) {
    return {200, "application/json", RequestsJson(log, paging, replaying), {}};
  }
  if (view == RouteId::kRequestsHar) {
    HttpAnswer answer{200, "application/json", RequestsHar(log, config_.baseUrl), {}};
    // Saved under a name a HAR viewer's import finds at once.
    answer.headers.emplace("Content-Disposition", "inline; filename=\"paydemo-sandbox.har\"");
    return answer;
  }
  return HtmlAnswer(200, RequestsPage(log, paging, replaying));
}

Outcome SandboxService::Start(const HttpAsk& ask) {
  const Route* route = FindRoute(ask.path);
  Outcome outcome = Dispatch(route, ask);
  outcome.kind = KindOf(route, ask.method);
  return outcome;
}

Outcome SandboxService::Dispatch(const Route* route, const HttpAsk& ask) {
  if (!route) return Answered(StatusAnswer(404));
  if (!MethodAllowed(*route, ask.method)) {
    HttpAnswer answer =
        IsJsonView(route->id)
            ? JsonStatus(405, ask.method + " is not taken here, only " + AllowedMethods(*route))
            : StatusAnswer(405);
    answer.headers.emplace("Allow", AllowedMethods(*route));
    return Answered(std::move(answer));
  }
  if (ask.body.size() > kMaxRequestBody) return Answered(StatusAnswer(413));
  const bool post = ask.method == "POST";
  switch (route->id) {
    case RouteId::kDashboard:
      return Answered(Dashboard(ask, false));
    case RouteId::kDashboardJson:
      return Answered(Dashboard(ask, true));
    case RouteId::kRequests:
    case RouteId::kRequestsJson:
    case RouteId::kRequestsHar:
      return Answered(Requests(ask, route->id));
    case RouteId::kShowSession: {
      if (config_.replay) return Answered(ReplayPage(ask));
      if (config_.upstream) return Answered(ForwardPage(ask));
      if (post) return Answered(PaySession(ask.body));
      const auto it = ask.query.find("sessionid");
      return Answered(ShowSession(it == ask.query.end() ? std::string() : it->second));
    }
    case RouteId::kCreateSession:
    case RouteId::kSendSession:
    case RouteId::kCheckSession:
    case RouteId::kCancelSession:
      if (config_.upstream) return ForwardOperation(*route, ask);
      return config_.replay ? ReplayOperation(*route, ask) : Operation(route->id, ask);
    case RouteId::kHealthz:
      return Answered(HealthAnswer(store_));
    case RouteId::kMetrics:
      return Answered(Metrics());
    case RouteId::kReport:
    case RouteId::kReportJson:
      return Answered(ReportAnswer(ask, route->id == RouteId::kReportJson, findings_, &checks_));
    case RouteId::kControlReportClear:
      if (auto refused = control_.RefuseJsonControl(ask)) return Answered(std::move(*refused));
      return Answered(ClearReport(findings_));
    case RouteId::kCaCertificate:
      if (config_.caCertificatePem.empty()) return Answered(StatusAnswer(404));
      return Answered({200, "application/x-pem-file", config_.caCertificatePem, {}});
    case RouteId::kControlScenarios:
    case RouteId::kControlClear:
    case RouteId::kControlClock:
    case RouteId::kControlReset:
    case RouteId::kControlPay:
    case RouteId::kControlAbandon:
    case RouteId::kScenariosPage:
      return control_.Control(route->id, ask);
  }
  return Answered(StatusAnswer(404));
}

Outcome SandboxService::Operation(RouteId id, const HttpAsk& ask) {
  const Form form = DecodeForm(ask.body);
  const std::string sessionId = Get(form, "sessionid");
  const char* name = id == RouteId::kCreateSession  ? "createsession"
                     : id == RouteId::kSendSession  ? "sendsession"
                     : id == RouteId::kCheckSession ? "checksession"
                                                    : "cancelsession";
  const auto scenario = scenarios_.Take(name, sessionId, ask.peer);
  if (scenario) {
    metrics_.FaultFired(scenario->fault);
    if (auto replaced = ReplacementAnswer(*scenario)) {
      Outcome outcome = Answered(std::move(*replaced));
      outcome.fault = FaultName(scenario->fault);
      return outcome;
    }
    if (scenario->fault == Fault::kExpireNow) store_.Expire(sessionId);
  }
  Outcome outcome;
  switch (id) {
    case RouteId::kCreateSession:
      outcome = CreateSession(form, ask.peer);
      break;
    case RouteId::kSendSession:
      outcome = SendSession(form, ask.peer);
      break;
    case RouteId::kCheckSession:
      outcome = CheckSession(form, ask.peer);
      break;
    default:
      outcome = CancelSession(form, ask.peer);
      break;
  }
  if (scenario) {
    outcome.delivery = DeliveryFor(*scenario);
    outcome.fault = FaultName(scenario->fault);
  }
  // A check told to time out waits its whole wait on a timer and hears TIMEOUT; it is not
  // held as a watcher, so nothing the payer does can end it early.
  if (outcome.held) {
    bool timeout = scenario && scenario->fault == Fault::kCheckTimeout;
    if (!timeout) {
      const auto session = store_.Find(sessionId);
      timeout = session && FaultForAmount(session->order.amountCents) == Fault::kCheckTimeout;
      if (timeout) metrics_.FaultFired(Fault::kCheckTimeout);
    }
    if (timeout) {
      const auto left = outcome.held->deadline - std::chrono::steady_clock::now();
      outcome.held.reset();
      outcome.answer = XmlAnswer(Reply("TIMEOUT", "The payer has not finished yet"));
      outcome.delivery.delay +=
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  }
  return outcome;
}

Outcome SandboxService::AcceptedBadCertificate(const HttpAsk& ask, Fault fault) {
  config_.Log("a client at " + (ask.peer.empty() ? std::string("an unknown address") : ask.peer) +
              " sent " + ask.method + " " + ask.path +
              " over a certificate it should have refused (" + std::string(FaultName(fault)) + ")");
  Outcome outcome = Answered(ErrorReply(
      std::string(kAcceptedBadCertificate) + ": " + std::string(CertificateProblem(fault)) +
      " (failure scenario " + std::string(FaultName(fault)) + ")"));
  outcome.fault = FaultName(fault);
  outcome.kind = LoggedKindOf(ask.path, ask.method);
  return outcome;
}

HttpAnswer AwaitAnswer(const LaterAnswer& later) {
  std::promise<AnswerMaker> made;
  auto maker = made.get_future();
  later([&made](AnswerMaker make) { made.set_value(std::move(make)); });
  return maker.get()();
}

HttpAnswer SandboxService::Handle(const HttpAsk& ask) {
  Outcome outcome = Start(ask);
  if (outcome.later) return AwaitAnswer(outcome.later);
  if (!outcome.held) return std::move(outcome.answer);
  const HeldCheck& held = *outcome.held;
  return AnswerCheck(store_.WaitForNews(held.sessionId, held.waitForCompleted, held.deadline),
                     held.waitForCompleted);
}

// The login is still the sandbox's own: a replaying sandbox hands out whatever a merchant was
// answered, so it answers only clients that know its password. Everything else is the
// recording's.
Outcome SandboxService::ReplayOperation(const Route& route, const HttpAsk& ask) {
  const Form form = DecodeForm(ask.body);
  if (auto wrong = CheckAccount(form, false, ask.peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  Replay::Played played = config_.replay->Operation(route, ask.body, Get(form, "sessionid"));
  if (!played.difference.empty()) {
    HttpAnswer refused = XmlAnswer(Reply("FAIL", played.difference));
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

namespace {

const char* ControlCallName(RouteId id, std::string_view method) {
  switch (id) {
    case RouteId::kControlScenarios:
      return method == "POST" ? "arm" : "scenarios";
    case RouteId::kControlClear:
      return "clear";
    case RouteId::kControlClock:
      return method == "POST" ? "clock" : "clock_read";
    case RouteId::kControlReset:
      return "reset";
    case RouteId::kControlPay:
      return "pay";
    default:
      return "abandon";
  }
}

}  // namespace

void SandboxService::Record(RequestRecord record) {
  metrics_.Answered(record.status);
  if (!record.kind) {
    const std::string_view target = record.target;
    record.kind = LoggedKindOf(target.substr(0, target.find('?')), record.method);
  }
  if (const std::optional<RouteId> route = record.kind->route) {
    switch (*route) {
      case RouteId::kHealthz:
      case RouteId::kMetrics:
        return;
      case RouteId::kCreateSession:
      case RouteId::kSendSession:
      case RouteId::kCheckSession:
      case RouteId::kCancelSession:
        metrics_.Operation(AsciiLowered(record.kind->operation),
                           ResponseLabel(record.status, record.replyBody));
        break;
      case RouteId::kControlScenarios:
      case RouteId::kControlClear:
      case RouteId::kControlClock:
      case RouteId::kControlReset:
      case RouteId::kControlPay:
      case RouteId::kControlAbandon:
        metrics_.Control(ControlCallName(*route, record.method), record.status);
        break;
      case RouteId::kScenariosPage:
        if (record.method == "POST") metrics_.Control("scenario_form", record.status);
        break;
      default:
        break;
    }
  }
  requestLog_.Add(record);
}

HttpAnswer SandboxService::Metrics() {
  ServiceMetrics::Now now;
  now.heldChecks = store_.HeldChecks();
  now.sessions = store_.Page(0, 0).total;
  now.logEntries = requestLog_.Newest(0, 0).total;
  for (const auto& [check, n] : findings_.CountsByCheck())
    now.findingsByCheck.emplace_back(check, n);
  store_.WithDatabase([&](StateDb& db) {
    const auto size = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    now.stateDbBytes = size(db.path());
    now.walBytes = size(db.path() + "-wal");
  });
  return {200, kMetricsType, metrics_.Exposition(now), {}};
}

}  // namespace paydemo::sandbox
