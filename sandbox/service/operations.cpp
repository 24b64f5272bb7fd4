// The four operations as the service answers them: the account check, then each operation's
// fields, and the failure scenarios that stand in front of them.

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <optional>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "core/service_protocol.h"
#include "sandbox/pages/pages.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/service_replies.h"

namespace paydemo::sandbox {
namespace {

// The first field of `names` whose value is longer than a session keeps, for the refusal.
std::optional<std::string> TooLong(const std::map<std::string, std::string>& form,
                                   std::initializer_list<const char*> names) {
  // Names are tried in the caller's order, so with several overlong fields the refusal names the
  // first one listed, not the first one posted. A missing field passes, and a value of exactly
  // kMaxFieldLength bytes still fits.
  for (const char* name : names) {
    const auto it = form.find(name);
    if (it != form.end() && it->second.size() > kMaxFieldLength) return std::string(name);
  }
  return std::nullopt;
}

Outcome FieldTooLong(const std::string& name) {
  return Answered(XmlReply("FAIL", "The field " + name + " is longer than " +
                                       std::to_string(kMaxFieldLength) + " bytes"));
}

// Client IDs come from the request: only a short run of printable ASCII goes into a log line.
std::string ForLog(std::string_view text) {
  std::string out;
  // The double quote is replaced as well because CheckAccount puts the result between quotes. A
  // line break becomes "?", so a client ID cannot start a log line of its own. Bytes from 0x80 up
  // fail the test whether char is signed or not.
  for (char c : text.substr(0, 32)) out += (c >= 0x20 && c < 0x7F && c != '"') ? c : '?';
  if (text.size() > 32) out += "...";
  return out;
}

bool SameId(const std::string& text, std::int32_t expected) {
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text has to be the number: with 1032 expected, "01032" matches, while "1032x", "
  // 1032" and "+1032" do not. A number past 32 bits is read to its end but leaves value at 0, so
  // ec is tested as well as ptr; otherwise it would match an expected ID of 0.
  return !text.empty() && ec == std::errc() && ptr == end && value == expected;
}

// The full datablock of a check, in the order clients know it from the service. A session that
// has not been tried has no card fields.
ReplyFields CheckDatablock(const SessionView& s) {
  const bool approved = s.state == SessionState::kApproved;
  const bool completed = IsFinished(s.state);
  // Stands in for the missing attempt of an untried session, so the fields below need no null
  // test. It is a named local because the reference on the next line has to stay valid until the
  // return.
  const Attempt none;
  const Attempt& a = s.lastAttempt ? *s.lastAttempt : none;
  std::string declinestr = a.declinestr;
  // A cancellation replaces whatever reason the last attempt left, while a decline that can be
  // retried adds to it.
  if (s.state == SessionState::kCancelled) declinestr = "Cancelled by the merchant";
  if (s.state == SessionState::kDeclined) declinestr += "; the payer may try again";
  // What an approval alone earns is blank in other states, or "0.00" for the amount. The card
  // fields come from the last attempt whatever its result, so a declined card still shows its type
  // and last digits.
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

}  // namespace

SandboxService::Form SandboxService::DecodeForm(const std::string& body) const {
  // emplace leaves a key that is already there alone; assigning through form[key] would let the
  // last repeat win instead.
  Form form;
  // The first of repeated keys counts.
  for (auto& [key, value] : DecodeFormFields(body, &config_.codePage)) form.emplace(key, value);
  return form;
}

// The order is lockout, then client ID and password together, then site and price. A caller
// therefore learns which of the site or price IDs is wrong only after the password has matched.
std::string SandboxService::CheckAccount(const Form& form, bool withSiteAndPrice,
                                         const std::string& peer) {
  const std::string clientText = FormValue(form, "clientid");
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
    // Milliseconds are rounded up to whole seconds, so a lockout with 1 ms left is logged as 1 s
    // and not 0, and 1500 ms as 2 s.
    config_.Log("login refused " + who + ": locked out for " +
                std::to_string((locked.count() + 999) / 1000) + " s more");
    // These texts have to stay identical to those of the ordinary refusal below, or the reply
    // would show that a lockout is in force.
    return knownClient ? "Invalid password for this client ID" : "Unknown client ID";
  }
  const std::string password = FormValue(form, "password");
  const std::string& expected = config_.account.password;
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; a shorter password would be read past its end.
  const bool passwordMatches =
      password.size() == expected.size() &&
      CRYPTO_memcmp(password.data(), expected.data(), expected.size()) == 0;
  if (!knownClient || !passwordMatches) {
    // With the limiter's default options the first five failures in a row cost nothing and the
    // line ends after the count; the sixth adds a lockout of 1 s.
    const auto failure = logins_.Failed(clientKey, peer);
    std::string line = "failed login " + who + " (" + std::to_string(failure.inARow) + " in a row)";
    if (failure.lockout.count() > 0) {
      line += "; locked out for " + std::to_string((failure.lockout.count() + 999) / 1000) + " s";
    }
    config_.Log(line);
    return knownClient ? "Invalid password for this client ID" : "Unknown client ID";
  }
  // Reported before the site and price are looked at, so a wrong site ID under the right password
  // does not count as a failed login.
  logins_.Succeeded(clientKey, peer);
  if (withSiteAndPrice) {
    if (!SameId(FormValue(form, "siteid"), config_.account.siteid)) {
      return "Unknown site ID for this client";
    }
    if (!SameId(FormValue(form, "priceid"), config_.account.priceid)) {
      return "Unknown price ID for this site";
    }
  }
  return "";
}

// The first check that fails gives the answer: account, field lengths, amount, transtype, then the
// amount's fault. On success the outcome returned holds no reply yet, just `later`, which starts
// the save and answers through a callback.
Outcome SandboxService::CreateSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, true, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  // transtype is in this list and is checked before use, which bounds the text quoted back in the
  // refusal of an unsupported one.
  if (auto name = TooLong(
          form, {"formname", "transtype", "amount", "first_name", "last_name", "address", "city",
                 "state", "zip", "phone", "email", "client_transref", "MyCustomField"})) {
    return FieldTooLong(*name);
  }
  const auto cents = ParseAmount(FormValue(form, "amount"));
  if (!cents) return Answered(XmlReply("FAIL", "Invalid amount"));
  const std::string transtype = FormValue(form, "transtype");
  // The comparison is exact, so "sale" is refused, and so is a missing transtype.
  if (transtype != "SALE") {
    return Answered(XmlReply("FAIL", "Unsupported transtype \"" + transtype + "\": only SALE"));
  }
  // A magic amount picks a failure scenario for this session; the ones that replace the answer
  // leave no session behind, as a service that failed would.
  std::optional<Scenario> magic;
  if (const auto fault = FaultForAmount(*cents)) {
    metrics_.FaultFired(*fault);
    magic.emplace();
    magic->fault = *fault;
    // The trickle has a duration of its own; the other faults are given the delay's.
    magic->seconds = *fault == Fault::kTrickle ? kMagicTrickleSeconds : kMagicDelaySeconds;
    magic->description = std::string(kMagicFailDescription);
    // Returns before an order is put together, so the store is not touched. The fault's name is
    // set here because the code that sets it for a created session is not reached.
    if (auto replaced = ReplacementAnswer(*magic)) {
      Outcome outcome = Answered(std::move(*replaced));
      outcome.fault = FaultName(*fault);
      return outcome;
    }
  }
  NewSession order;
  order.amountCents = *cents;
  order.transtype = transtype;
  order.formname = FormValue(form, "formname");
  order.first_name = FormValue(form, "first_name");
  order.last_name = FormValue(form, "last_name");
  order.address = FormValue(form, "address");
  order.city = FormValue(form, "city");
  order.state = FormValue(form, "state");
  order.zip = FormValue(form, "zip");
  order.phone = FormValue(form, "phone");
  order.email = FormValue(form, "email");
  order.client_transref = FormValue(form, "client_transref");
  order.MyCustomField = FormValue(form, "MyCustomField");
  Outcome created;
  if (magic) {
    created.delivery = DeliveryFor(*magic);
    created.fault = FaultName(magic->fault);
  }
  // The expiry cannot happen yet, as the session has no ID until the store has made it. The flag
  // is carried into the store's callback instead.
  const bool expireNow = magic && magic->fault == Fault::kExpireNow;
  // Answered once the session is saved, while this thread goes on to other requests; sessions
  // created meanwhile share the commit.
  created.later = [this, order = std::move(order),
                   expireNow](std::function<void(AnswerMaker)> answer) mutable {
    // The order is moved out of the lambda, which is why it is mutable and why `later` can be run
    // just once. Both lambdas hold a bare `this`, so the service has to outlive a save still under
    // way.
    store_.Create(std::move(order), [this, expireNow,
                                     answer = std::move(answer)](SessionStore::Created created) {
      // Done before the answer is passed on, so the expiry has been asked for by the time the
      // client can learn the ID.
      if (created.id && expireNow) store_.Expire(*created.id);
      // The reply is built by whoever runs this maker, not in the store's callback. The ID and the
      // flag are captured by value because `created` is gone once the callback returns.
      answer([id = std::move(created.id), full = created.storeFull] {
        if (full) {
          return ErrorReply(
              "The sandbox's session store is full: every session in it is open, or finished "
              "and not yet checked by its merchant or ended less than 10 minutes ago; try again "
              "later");
        }
        if (!id) return ErrorReply("The sandbox could not create the session (its log says why)");
        const ReplyFields datablock{{"sessionid", *id}};
        return XmlReply("Success", "Session created", &datablock);
      });
    });
  };
  return created;
}

// Each channel asked for becomes an outbox entry. The fields of both channels are checked before
// the first entry is added, so a good e-mail address with an empty phone number leaves nothing
// behind when both were asked for.
Outcome SandboxService::SendSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  if (auto name = TooLong(form, {"message", "email", "phone"})) return FieldTooLong(*name);
  const std::string id = FormValue(form, "sessionid");
  // Existence is all that is asked here; the session's state is not looked at.
  if (!store_.Find(id)) return Answered(ErrorReply("Unknown session ID"));
  // Exactly "1" turns a channel on; "yes", "true" or a missing field leaves it off.
  const bool byEmail = FormValue(form, "send_email") == "1";
  const bool bySms = FormValue(form, "send_sms") == "1";
  const std::string email = FormValue(form, "email");
  const std::string phone = FormValue(form, "phone");
  if (!byEmail && !bySms) {
    return Answered(XmlReply("FAIL",
                             "Nothing to send: ask for send_email=1 with an e-mail "
                             "address or send_sms=1 with a phone number"));
  }
  if (byEmail && email.empty()) {
    return Answered(XmlReply("FAIL", "The e-mail address is empty"));
  }
  if (bySms && phone.empty()) return Answered(XmlReply("FAIL", "The phone number is empty"));
  const std::string link = SessionPageAddress(config_.baseUrl + std::string(kShowSessionPath), id);
  const std::string message = FormValue(form, "message");
  // The || stops at the first failure, so when the e-mail entry is not kept, no SMS entry is
  // tried.
  if ((byEmail && !store_.AddToOutbox({0, "E-mail", email, message, link, id})) ||
      (bySms && !store_.AddToOutbox({0, "SMS", phone, message, link, id}))) {
    return Answered(
        ErrorReply("The sandbox could not keep the link in its outbox (its log says why)"));
  }
  // At least one channel is on by now, so the last branch means SMS alone.
  const char* how = byEmail && bySms ? "e-mail and SMS" : byEmail ? "e-mail" : "SMS";
  // The operator reads this in the terminal's box: it says where to find the link to pay with.
  return Answered(XmlReply("Success", std::string("Link sent by ") + how +
                                          " (kept in the outbox on the sandbox's dashboard)"));
}

// A valid request gets no reply here but a HeldCheck, even with a wait of zero. An unknown session
// ID is not noticed at this point either; AnswerCheck reports it from the store's result.
Outcome SandboxService::CheckSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  // A whole number of seconds and nothing else: "1e9", " 30" and "30.5" are refused rather than
  // read as some other hold, and so is a number past what a 32-bit client can mean. A negative
  // wait answers at once; a longer one than the sandbox holds is held for its longest.
  const std::string waitText = FormValue(form, "wait");
  // Stays 0 when the field is missing or empty, which means an answer without holding.
  std::int32_t waitSeconds = 0;
  if (!waitText.empty()) {
    const auto [end, ec] =
        std::from_chars(waitText.data(), waitText.data() + waitText.size(), waitSeconds);
    // Both tests are needed: "30.5" gives 30 without an error but stops at the dot, while
    // "3000000000" is read to its end and sets ec.
    if (ec != std::errc() || end != waitText.data() + waitText.size()) {
      return Answered(ErrorReply("Invalid wait: give a whole number of seconds"));
    }
  }
  // With the default maxWait of 300 s, a wait of 600 becomes 300 s and -5 becomes 0. maxWait must
  // not be negative, as std::clamp needs its lower bound to be no larger than its upper one.
  const auto wait = std::clamp<std::chrono::steady_clock::duration>(
      std::chrono::seconds(waitSeconds), std::chrono::seconds(0), config_.maxWait);
  HeldCheck held;
  held.sessionId = FormValue(form, "sessionid");
  held.waitForCompleted = AsciiEqualsIgnoringCase(FormValue(form, "waitforcompleted"), "yes");
  // Kept as a point in time, so whatever passes before the check is really held comes off its
  // wait.
  held.deadline = std::chrono::steady_clock::now() + wait;
  return {{}, std::move(held)};
}

// Shared by checks answered at once, on news and on being unwatched, so the same result reads the
// same in all three cases.
HttpAnswer SandboxService::AnswerCheck(const SessionStore::CheckResult& result,
                                       bool waitForCompleted) const {
  // Tested before the missing session, so a client whose check met a reset is told so and does not
  // read that its ID is unknown.
  if (result.reset) return ErrorReply("The sandbox was reset: every session is gone");
  if (!result.session) return ErrorReply("Unknown session ID");
  const SessionView& s = *result.session;
  const ReplyFields datablock = CheckDatablock(s);
  switch (s.state) {
    case SessionState::kApproved:
      return XmlReply("Success", "Approved", &datablock);
    case SessionState::kFailed:
      return XmlReply("FAIL", "Declined on the last attempt allowed", &datablock);
    case SessionState::kCancelled:
      return XmlReply("Cancel", "The session was cancelled", &datablock);
    case SessionState::kDeclined:
      // A decline is a result for a client that did not ask to wait for completion. For one that
      // did, it counts as unfinished and leaves the switch like an open session.
      if (!waitForCompleted) {
        return XmlReply("FAIL", "Declined; the payer may try again", &datablock);
      }
      break;
    case SessionState::kOpen:
      break;
  }
  // Looked at after the switch, so a session that already has a result reports it even while the
  // sandbox stops.
  if (result.shuttingDown) return ErrorReply("The sandbox is stopping");
  return XmlReply("TIMEOUT", "The payer has not finished yet");
}

// Gives either an answer with token 0, or no answer and a token for UnwatchCheck. In the second
// case onNews gets a maker that owns its copy of the result and builds the reply when run; it also
// holds `this`, so the service must still exist then.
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

// waitForCompleted has to be the value the check was watched with, as the token alone does not
// bring it back: a declined session reads as FAIL with false and as TIMEOUT with true. An empty
// return passes on that the store had no result for this token.
std::optional<HttpAnswer> SandboxService::UnwatchCheck(std::uint64_t token, bool waitForCompleted) {
  auto result = store_.Unwatch(token);
  if (!result) return std::nullopt;
  return AnswerCheck(*result, waitForCompleted);
}

Outcome SandboxService::CancelSession(const Form& form, const std::string& peer) {
  if (auto wrong = CheckAccount(form, false, peer); !wrong.empty()) {
    return Answered(ErrorReply(wrong));
  }
  // Used for the wording of kAlreadyFinished, to tell a repeated cancel from one that came after
  // the payment was settled.
  SessionState finished = SessionState::kOpen;
  switch (store_.Cancel(FormValue(form, "sessionid"), &finished)) {
    case SessionStore::CancelStatus::kUnknown:
      return Answered(ErrorReply("Unknown session ID"));
    case SessionStore::CancelStatus::kAlreadyFinished:
      return Answered(XmlReply("FAIL", finished == SessionState::kCancelled
                                           ? "The session is already cancelled"
                                           : "The session is already completed"));
    case SessionStore::CancelStatus::kNotSaved:
      return Answered(ErrorReply("The sandbox could not save the cancellation (its log says why)"));
    case SessionStore::CancelStatus::kCancelled:
      break;
  }
  return Answered(XmlReply("Success", "The session is cancelled"));
}

SandboxService::TakenScenario SandboxService::TakeScenario(RouteId id, const std::string& sessionId,
                                                           const std::string& peer) {
  // An ID other than the first three is named as a cancel, in step with the default case in
  // Operation.
  const char* name = id == RouteId::kCreateSession  ? "createsession"
                     : id == RouteId::kSendSession  ? "sendsession"
                     : id == RouteId::kCheckSession ? "checksession"
                                                    : "cancelsession";
  TakenScenario taken{scenarios_.Take(name, sessionId, peer), std::nullopt};
  if (!taken.scenario) return taken;
  // Counted whether the fault replaces the answer or just alters its delivery. Faults that come
  // from an amount are counted where the amount is read.
  metrics_.FaultFired(taken.scenario->fault);
  if (auto replaced = ReplacementAnswer(*taken.scenario)) {
    taken.answer = Answered(std::move(*replaced));
    taken.answer->fault = FaultName(taken.scenario->fault);
  }
  return taken;
}

// The scenario is taken before the account is checked, so one that replaces the answer does so
// even for a wrong password, and the operation does not run. Otherwise the operation runs and the
// scenario is laid over its outcome.
Outcome SandboxService::Operation(RouteId id, const HttpAsk& ask) {
  const Form form = DecodeForm(ask.body);
  const std::string sessionId = FormValue(form, "sessionid");
  auto [scenario, replaced] = TakeScenario(id, sessionId, ask.peer);
  if (replaced) return std::move(*replaced);
  // Comes before the operation, so that a check or cancel in this same request already meets the
  // expired session.
  if (scenario && scenario->fault == Fault::kExpireNow) store_.Expire(sessionId);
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
    // Everything but the first three is treated as a cancel, so callers must pass just the four
    // posted operations.
    default:
      outcome = CancelSession(form, ask.peer);
      break;
  }
  // Overwrites the delivery and fault name a magic amount may have set in CreateSession, so the
  // scenario wins over the amount. An expiry already captured in `later` still takes place.
  if (scenario) {
    outcome.delivery = DeliveryFor(*scenario);
    outcome.fault = FaultName(scenario->fault);
  }
  // A check told to time out waits its whole wait on a timer and hears TIMEOUT; it is not
  // held as a watcher, so nothing the payer does can end it early.
  if (outcome.held) {
    // The scenario is asked first and the session's amount just when it does not call for a
    // timeout. That is also why the metric is raised in the inner branch alone: TakeScenario has
    // already counted the scenario's fault.
    bool timeout = scenario && scenario->fault == Fault::kCheckTimeout;
    if (!timeout) {
      const auto session = store_.Find(sessionId);
      // FaultForAmount may return nothing, and an empty optional compares unequal to any fault.
      timeout = session && FaultForAmount(session->order.amountCents) == Fault::kCheckTimeout;
      if (timeout) metrics_.FaultFired(Fault::kCheckTimeout);
    }
    if (timeout) {
      // Read before the reset below, which destroys the deadline. Emptying `held` is what makes
      // this an ordinary delayed answer.
      const auto left = outcome.held->deadline - std::chrono::steady_clock::now();
      outcome.held.reset();
      outcome.answer = XmlReply("TIMEOUT", "The payer has not finished yet");
      // Added to any delay the scenario's delivery already has. With wait=30 this is just under
      // 30000 ms; with no wait the deadline has already passed, and the max keeps the negative
      // rest from shortening that delay.
      outcome.delivery.delay +=
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  }
  return outcome;
}

}  // namespace paydemo::sandbox
