/*
 * Keeps the armed failure scenarios and turns each fault into what a client gets to see. Arm
 * validates a scenario and stores it, and Take hands the first match to a request and uses up one
 * of its remaining counts. For the scenario taken, ReplacementAnswer gives the answer that stands
 * in for the operation, if there is one, and DeliveryFor gives how the answer is sent. Arm, Take,
 * List and Clear share one list under a mutex. The table of fault texts ties each fault to the
 * name used in JSON and forms.
 */
#include "sandbox/service/scenarios.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"
#include "sandbox/service/payer_card.h"

namespace paydemo::sandbox {
namespace {

struct FaultText {
  Fault fault;
  std::string_view name;
  std::string_view summary;
};

// The names are part of the control API, so renaming one breaks scripts. ScenarioFrom's error
// message spells out the same names by hand and needs the same change when a fault is added.
constexpr FaultText kFaultTexts[] = {
    {Fault::kDelay, "delay", "the answer comes N seconds late"},
    {Fault::kHttp500, "http_500", "an HTTP 500 error page instead of the operation"},
    {Fault::kHttp503, "http_503", "an HTTP 503 error page instead of the operation"},
    {Fault::kNotXml, "not_xml", "a 200 answer whose body is not XML"},
    {Fault::kMissingElements, "missing_elements", "a reply document with none of its elements"},
    {Fault::kFail, "fail", "response FAIL with the chosen description, instead of the operation"},
    {Fault::kCloseAfterHeaders, "close_after_headers",
     "the operation is done, the connection closes after the answer's headers"},
    {Fault::kCloseMidBody, "close_mid_body",
     "the operation is done, the connection closes halfway through the answer's body"},
    {Fault::kTrickle, "trickle", "the answer is sent a byte at a time, spread over N seconds"},
    {Fault::kCheckTimeout, "check_timeout",
     "CheckSession answers TIMEOUT after its whole wait, whatever the payer did"},
    {Fault::kExpireNow, "expire_now", "the session expires before the request is served"},
};

const FaultText& TextOf(Fault fault) {
  for (const auto& t : kFaultTexts)
    if (t.fault == fault) return t;
  // Reached only by a fault without a row above, which would then be shown as "delay".
  return kFaultTexts[0];
}

// Empty means any operation. Other names must match exactly, letter case included.
bool KnownOperation(std::string_view op) {
  return op.empty() ||
         std::find(std::begin(kOperations), std::end(kOperations), op) != std::end(kOperations);
}

HttpAnswer Page(int status, std::string_view title, std::string_view text) {
  return {status, kHtmlType, MessagePage(title, title, {std::string(text)}), {}};
}

}  // namespace

std::string_view FaultName(Fault fault) { return TextOf(fault).name; }
std::string_view FaultSummary(Fault fault) { return TextOf(fault).summary; }

// Exact match only; an empty name matches no row, which is how a missing fault gets reported.
std::optional<Fault> FaultByName(std::string_view name) {
  for (const auto& t : kFaultTexts)
    if (t.name == name) return t.fault;
  return std::nullopt;
}

// Works on its own copy and returns it with the number assigned, or returns an error and stores
// nothing. The checks on the scenario itself need no lock, as they touch nothing shared.
ScenarioBook::Armed ScenarioBook::Arm(Scenario s) {
  if (!KnownOperation(s.operation))
    return {std::nullopt, "unknown operation \"" + s.operation + "\""};
  if (s.remaining < 1 || s.remaining > kMaxScenarioCount)
    return {std::nullopt, "count must be 1 to " + std::to_string(kMaxScenarioCount)};
  if (s.seconds < 0 || s.seconds > kMaxScenarioSeconds)
    return {std::nullopt, "seconds must be 0 to " + std::to_string(kMaxScenarioSeconds)};
  if (s.sessionId.size() > 64) return {std::nullopt, "the session ID is too long"};
  if (s.description.size() > 1024) return {std::nullopt, "the description is too long"};
  // Take passes over this pair, so such a scenario would never fire and would hold a place in the
  // list for good. The same goes for the check_timeout test below.
  if (s.fault == Fault::kExpireNow && s.operation == "createsession")
    return {std::nullopt, "expire_now applies to an existing session, not to createsession"};
  if (s.fault == Fault::kCheckTimeout && !s.operation.empty() && s.operation != "checksession")
    return {std::nullopt, "check_timeout applies to checksession only"};
  // The size test and the insertion share one lock, so two callers at once cannot both take the
  // last free place.
  std::lock_guard lock(mutex_);
  if (armed_.size() >= kMaxScenarios)
    return {std::nullopt, "already " + std::to_string(kMaxScenarios) + " scenarios armed"};
  s.id = nextId_++;
  armed_.push_back(s);
  return {s, ""};
}

// The oldest matching scenario wins, since Arm appends at the end; a later one that matches too
// waits until the first is used up.
std::optional<Scenario> ScenarioBook::Take(std::string_view operation, std::string_view sessionId) {
  std::lock_guard lock(mutex_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (!it->operation.empty() && it->operation != operation) continue;
    if (!it->sessionId.empty() && it->sessionId != sessionId) continue;
    // A timeout only means something to a check; the other operations pass it by.
    if (it->fault == Fault::kCheckTimeout && operation != "checksession") continue;
    // Nor does expiry to CreateSession, whose session does not exist yet.
    if (it->fault == Fault::kExpireNow && operation == "createsession") continue;
    // Copied before counting down, since erase invalidates the iterator. With a count of 2, the
    // first request gets a copy saying 2 and leaves 1; the second gets a copy saying 1, and the
    // entry is removed.
    Scenario taken = *it;
    if (--it->remaining <= 0) armed_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::vector<Scenario> ScenarioBook::List() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it at leisure without holding the lock.
  return armed_;
}

// Zero clears all, and another id clears the scenario with that number. Returns how many were
// removed, so an unknown id gives 0 and is no error.
std::size_t ScenarioBook::Clear(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto before = armed_.size();
  if (id == 0) {
    armed_.clear();
  } else {
    std::erase_if(armed_, [id](const Scenario& s) { return s.id == id; });
  }
  return before - armed_.size();
}

// Cents from .88 up, rare in amounts people type for a test, each pick one fault.
const std::vector<MagicAmount> kMagicAmounts = {
    {88, Fault::kExpireNow},       {89, Fault::kCheckTimeout}, {90, Fault::kDelay},
    {91, Fault::kHttp500},         {92, Fault::kHttp503},      {93, Fault::kNotXml},
    {94, Fault::kMissingElements}, {95, Fault::kFail},         {96, Fault::kCloseAfterHeaders},
    {97, Fault::kCloseMidBody},    {98, Fault::kTrickle},
};

std::optional<Fault> FaultForAmount(std::int64_t cents) {
  // Only the last two digits count: 1295 leaves 95 and picks fail, while 1200 leaves 0 and picks
  // nothing. The remainder of a negative amount is zero or negative, so it matches no entry.
  const int c = static_cast<int>(cents % 100);
  for (const auto& m : kMagicAmounts)
    if (m.cents == c) return m.fault;
  return std::nullopt;
}

std::optional<HttpAnswer> ReplacementAnswer(const Scenario& s) {
  switch (s.fault) {
    case Fault::kHttp500:
      return Page(500, "Internal server error",
                  "The sandbox was told to fail this request (failure scenario http_500).");
    case Fault::kHttp503:
      return Page(503, "Service unavailable",
                  "The sandbox was told to fail this request (failure scenario http_503).");
    case Fault::kNotXml:
      return HttpAnswer{200,
                        "text/plain; charset=utf-8",
                        "This answer is not XML (failure scenario not_xml of the sandbox).\n",
                        {}};
    // Well-formed XML, unlike not_xml above, so a client's parser succeeds and the trouble shows
    // only when it looks for elements.
    case Fault::kMissingElements:
      return HttpAnswer{200,
                        "text/xml; charset=utf-8",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply></reply>\n",
                        {}};
    // The description is free text from whoever armed the scenario, so the reply goes through
    // MarkupWriter and is not pasted together like the fixed one above.
    case Fault::kFail: {
      MarkupWriter w(true, true);
      w.Start("reply");
      w.Element("response", "FAIL");
      w.Element("description", s.description);
      w.End();
      auto text = w.Finish();
      if (!text) return Page(500, "Internal server error", "The sandbox could not write its reply");
      return HttpAnswer{200, "text/xml; charset=utf-8", std::move(*text), {}};
    }
    default:
      // For the remaining faults nothing replaces the operation's own answer.
      return std::nullopt;
  }
}

// Faults that do not change how an answer is sent get a default Delivery.
Delivery DeliveryFor(const Scenario& s) {
  Delivery d;
  switch (s.fault) {
    case Fault::kDelay:
      d.delay = std::chrono::seconds(s.seconds);
      break;
    case Fault::kTrickle:
      // Arm accepts 0 seconds, so a trickle is spread over at least one second. A delay of 0 is
      // left as it is.
      d.trickleOver = std::chrono::seconds(std::max(1, s.seconds));
      break;
    case Fault::kCloseAfterHeaders:
      d.cut = Delivery::Cut::kAfterHeaders;
      break;
    case Fault::kCloseMidBody:
      d.cut = Delivery::Cut::kMidBody;
      break;
    default:
      break;
  }
  return d;
}

namespace {
nlohmann::json ToJson(const Scenario& s) {
  return {{"id", s.id},
          {"fault", FaultName(s.fault)},
          {"operation", s.operation},
          {"sessionid", s.sessionId},
          {"remaining", s.remaining},
          {"seconds", s.seconds},
          {"description", s.description}};
}
}  // namespace

std::string ScenarioJson(const Scenario& s) {
  return ToJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The offset is given in whole minutes, rounded down, and an empty list is written as [] because
// the value starts out as an array and not as null.
std::string ScenariosJson(const std::vector<Scenario>& scenarios,
                          std::chrono::milliseconds clockOffset) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : scenarios) list.push_back(ToJson(s));
  return nlohmann::json{{"scenarios", list}, {"clock_offset_minutes", clockOffset.count() / 60000}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace paydemo::sandbox
