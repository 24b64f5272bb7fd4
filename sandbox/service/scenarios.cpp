/*
 * Keeps the armed failure scenarios, decides which request or connection each one hits, and turns
 * a hit into a replacement answer or a way of delivering the real one. Arm checks a scenario and
 * stores it beside its own random generator; Take and TakeConnection scan the list in arming order
 * and leave chance, duration and use count to Hits, which hands out a copy. ReplacementAnswer,
 * DeliveryFor and Length work on such a copy alone, without the book or its lock. The list, its
 * generators and the count of connection faults are one shared state, changed together under the
 * mutex. FaultForAmount stands apart: it maps an amount to a fault with nothing armed.
 */
#include "sandbox/service/scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

// Each Fault needs a row here, since TextOf falls back to the first row and a fault left out would
// be reported as "delay". The names are matched by FaultByName and written by ScenarioJson, so
// changing one changes what clients of the JSON send and read.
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
    {Fault::kTlsUntrusted, "tls_untrusted",
     "a connection's certificate is for the right name but from a CA the settings do not trust"},
    {Fault::kTlsExpired, "tls_expired", "a connection's certificate expired yesterday"},
    {Fault::kTlsNotYetValid, "tls_not_yet_valid",
     "a connection's certificate is valid from tomorrow"},
    {Fault::kTlsWrongName, "tls_wrong_name",
     "a connection's certificate is for wrong.invalid, not for the sandbox's address"},
    {Fault::kTlsSelfSigned, "tls_self_signed", "a connection's certificate is self-signed"},
    {Fault::kTlsOldProtocol, "tls_old_protocol", "a connection is offered only TLS 1.0 and 1.1"},
    {Fault::kTlsStall, "tls_stall",
     "a connection's ClientHello is read and nothing is sent back for N seconds"},
    {Fault::kTcpReset, "tcp_reset", "a connection is reset at once after it is accepted"},
    {Fault::kTlsCut, "tls_cut", "a connection is closed in the middle of the TLS handshake"},
};

struct CertificateFaultText {
  Fault fault;
  std::string_view problem;
};

// Membership in this table is what makes a fault a certificate fault: IsCertificateFault tests for
// a text here, and the ScenarioBook constructor marks those faults unavailable. The TLS faults
// that present no bad certificate, such as tls_stall, stay out of it.
constexpr CertificateFaultText kCertificateProblems[] = {
    {Fault::kTlsUntrusted, "its CA is not one the client was told to trust"},
    {Fault::kTlsExpired, "it has expired"},
    {Fault::kTlsNotYetValid, "it is not valid yet"},
    {Fault::kTlsWrongName, "it is for wrong.invalid, not for the address the client asked for"},
    {Fault::kTlsSelfSigned, "it is self-signed"},
};

// The address as the HTTP layer gives a peer's, or "" when `text` is none.
std::string CanonicalAddress(const std::string& text) {
  // Sized for the 16 bytes of an IPv6 address; an IPv4 one fills only the first 4.
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return ::inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // A v4-mapped address is served as the IPv4 one.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), bytes)) {
      return ::inet_ntop(AF_INET, bytes + 12, out, sizeof out) ? out : "";
    }
    // Printing the parsed bytes again settles on one spelling: "0:0:0:0:0:0:0:1" comes back as
    // "::1".
    return ::inet_ntop(AF_INET6, bytes, out, sizeof out) ? out : "";
  }
  return "";
}

const FaultText& TextOf(Fault fault) {
  for (const auto& t : kFaultTexts)
    if (t.fault == fault) return t;
  return kFaultTexts[0];
}

// The match is exact and case-sensitive, in the lower-case spelling of kOperations; an empty name
// passes because it stands for any operation.
bool KnownOperation(std::string_view op) {
  return op.empty() ||
         std::find(std::begin(kOperations), std::end(kOperations), op) != std::end(kOperations);
}

HttpAnswer Page(int status, std::string_view title, std::string_view text) {
  return {status, kHtmlType, MessagePage(title, title, {std::string(text)}), {}};
}

}  // namespace

std::string_view FaultName(Fault fault) { return TextOf(fault).name; }

// Take and TakeConnection split the armed list by this test, so a new fault not listed here is
// treated as one of a request and is never looked at when a connection is accepted.
bool IsConnectionFault(Fault fault) {
  switch (fault) {
    case Fault::kTlsUntrusted:
    case Fault::kTlsExpired:
    case Fault::kTlsNotYetValid:
    case Fault::kTlsWrongName:
    case Fault::kTlsSelfSigned:
    case Fault::kTlsOldProtocol:
    case Fault::kTlsStall:
    case Fault::kTcpReset:
    case Fault::kTlsCut:
      return true;
    default:
      return false;
  }
}

bool IsCertificateFault(Fault fault) { return !CertificateProblem(fault).empty(); }

std::string_view CertificateProblem(Fault fault) {
  for (const auto& c : kCertificateProblems)
    if (c.fault == fault) return c.problem;
  return {};
}
std::string_view FaultSummary(Fault fault) { return TextOf(fault).summary; }

std::optional<Fault> FaultByName(std::string_view name) {
  for (const auto& t : kFaultTexts)
    if (t.name == name) return t.fault;
  return std::nullopt;
}

// Without a seed, one value from std::random_device starts the generator; with one, the scenarios
// armed without their own seed get the same generators in each run, provided they are armed in the
// same order.
ScenarioBook::ScenarioBook(std::optional<std::uint64_t> seed)
    : seeds_(seed ? *seed : std::random_device{}()) {
  for (Fault f : kAllFaults) {
    if (IsCertificateFault(f))
      unavailable_.emplace_back(f, "this sandbox has no certificate for it");
  }
}

// Checks run from the cheapest and stop at the first failure, so the caller gets one reason at a
// time. Those on the scenario alone need no lock; the ones against the book's state come last,
// under it. On success the returned scenario carries its new id and the canonical address.
ScenarioBook::Armed ScenarioBook::Arm(Scenario s) {
  if (!KnownOperation(s.operation))
    return {std::nullopt, "unknown operation \"" + s.operation + "\""};
  if (s.remaining < 1 || s.remaining > kMaxScenarioCount)
    return {std::nullopt, "count must be 1 to " + std::to_string(kMaxScenarioCount)};
  if (s.seconds < 0 || s.seconds > kMaxScenarioSeconds)
    return {std::nullopt, "seconds must be 0 to " + std::to_string(kMaxScenarioSeconds)};
  // 0 means a fixed time. With seconds 10, a seconds_max of 5 is refused and 10 is accepted, which
  // Hits treats as fixed because it is not above seconds.
  if (s.secondsMax != 0 && (s.secondsMax < s.seconds || s.secondsMax > kMaxScenarioSeconds))
    return {std::nullopt,
            "seconds_max must be from seconds to " + std::to_string(kMaxScenarioSeconds)};
  // Written so that NaN fails it too.
  if (!(s.probability > 0 && s.probability <= 1))
    return {std::nullopt, "probability must be more than 0 and at most 1"};
  if (s.sessionId.size() > 64) return {std::nullopt, "the session ID is too long"};
  if (s.description.size() > 1024) return {std::nullopt, "the description is too long"};
  // Only an explicit createsession is refused. Armed for any operation, the scenario is accepted
  // and Take passes over it when a session is being created; check_timeout below is handled the
  // same way for operations other than checksession.
  if (s.fault == Fault::kExpireNow && s.operation == "createsession")
    return {std::nullopt, "expire_now applies to an existing session, not to createsession"};
  if (s.fault == Fault::kCheckTimeout && !s.operation.empty() && s.operation != "checksession")
    return {std::nullopt, "check_timeout applies to checksession only"};
  // TakeConnection looks at the address alone, so an operation or session given here would
  // silently have no effect; refusing it tells the caller.
  if (IsConnectionFault(s.fault) && (!s.operation.empty() || !s.sessionId.empty())) {
    return {std::nullopt, std::string(FaultName(s.fault)) +
                              " applies to connections, which come before any operation or "
                              "session: give no operation or sessionid"};
  }
  if (!s.from.empty()) {
    const std::string address = CanonicalAddress(s.from);
    if (address.empty()) return {std::nullopt, "from must be an IP address, such as 127.0.0.1"};
    s.from = address;
  }
  // Held from the availability check to the insertion, so a fault cannot become unavailable, nor
  // the list pass its limit, in between.
  std::lock_guard lock(mutex_);
  for (const auto& [fault, why] : unavailable_) {
    if (fault == s.fault) return {std::nullopt, std::string(FaultName(fault)) + ": " + why};
  }
  if (armed_.size() >= kMaxScenarios)
    return {std::nullopt, "already " + std::to_string(kMaxScenarios) + " scenarios armed"};
  // Ids start at 1 and are not reused, which leaves 0 free to mean every scenario in Clear.
  s.id = nextId_++;
  armed_.push_back(s);
  // Pushed in step with armed_, because Hits finds a scenario's generator by the same index.
  // seeds_ advances only for a scenario without its own seed, so arming a seeded one leaves the
  // generators of later ones as they were.
  draws_.emplace_back(s.seed ? *s.seed : seeds_());
  CountConnectionFaults();
  return {s, ""};
}

// Recounted from the list rather than adjusted, so it must run after each change to armed_, with
// the mutex held. A count left at 0 would make TakeConnection skip scenarios that are armed.
void ScenarioBook::CountConnectionFaults() {
  connectionFaults_ = static_cast<std::size_t>(std::count_if(
      armed_.begin(), armed_.end(), [](const Scenario& s) { return IsConnectionFault(s.fault); }));
}

std::optional<Scenario> ScenarioBook::TakeConnection(std::string_view peer) {
  // Relaxed order is enough because the count only decides whether to take the lock; the list
  // itself is read under the mutex. A connection accepted while a scenario is being armed may miss
  // it.
  if (connectionFaults_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < armed_.size(); ++i) {
    const Scenario& s = armed_[i];
    if (!IsConnectionFault(s.fault)) continue;
    if (!s.from.empty() && s.from != peer) continue;
    Scenario taken;
    // A miss on the chance does not end the search: the next scenario that fits gets its own draw.
    if (Hits(i, taken)) return taken;
  }
  return std::nullopt;
}

// Replaces an earlier reason, so a fault has at most one entry. Scenarios already armed with this
// fault stay armed, since only Arm consults the list.
void ScenarioBook::SetUnavailable(Fault fault, std::string why) {
  std::lock_guard lock(mutex_);
  SetAvailableLocked(fault);
  unavailable_.emplace_back(fault, std::move(why));
}

void ScenarioBook::SetAvailable(Fault fault) {
  std::lock_guard lock(mutex_);
  SetAvailableLocked(fault);
}

// Shared by both public setters, which already hold the mutex; std::mutex is not recursive, so
// locking again here would be an error.
void ScenarioBook::SetAvailableLocked(Fault fault) {
  std::erase_if(unavailable_, [fault](const auto& u) { return u.first == fault; });
}

// An empty filter in the scenario matches anything, and all the filters must fit before a chance
// is drawn, so requests that do not fit use up neither draws nor the count. When several scenarios
// fit, the one armed earliest gets the first draw.
std::optional<Scenario> ScenarioBook::Take(std::string_view operation, std::string_view sessionId,
                                           std::string_view peer) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < armed_.size(); ++i) {
    const Scenario* it = &armed_[i];
    if (IsConnectionFault(it->fault)) continue;
    if (!it->from.empty() && it->from != peer) continue;
    if (!it->operation.empty() && it->operation != operation) continue;
    if (!it->sessionId.empty() && it->sessionId != sessionId) continue;
    // A timeout only means something to a check; the other operations pass it by.
    if (it->fault == Fault::kCheckTimeout && operation != "checksession") continue;
    // Nor does expiry to CreateSession, whose session does not exist yet.
    if (it->fault == Fault::kExpireNow && operation == "createsession") continue;
    Scenario taken;
    if (Hits(i, taken)) return taken;
  }
  return std::nullopt;
}

// The caller must return or stop using its index after a hit, because a used-up scenario is erased
// and those behind it move down one place.
bool ScenarioBook::Hits(std::size_t index, Scenario& taken) {
  Scenario& s = armed_[index];
  std::mt19937_64& draw = draws_[index];
  // A scenario that always hits draws nothing, so arming one with a chance beside it does not
  // change the draws of the other.
  if (s.probability < 1 && std::uniform_real_distribution<double>(0, 1)(draw) >= s.probability) {
    // The draw lies in [0, 1), so with probability 0.25 a draw of 0.1 hits and 0.25 misses. A miss
    // leaves `remaining` alone: the count is of hits, not of tries.
    return false;
  }
  // Copied before the count goes down, so the copy still shows this use among `remaining`, and
  // before the erase below, which ends the life of `s`.
  taken = s;
  taken.length = std::chrono::seconds(s.seconds);
  if (s.secondsMax > s.seconds) {
    // Drawn in milliseconds, both ends included: seconds 2 and secondsMax 5 give a length from
    // 2000 to 5000 ms.
    taken.length = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
        s.seconds * 1000LL, s.secondsMax * 1000LL)(draw));
  }
  if (--s.remaining <= 0) {
    armed_.erase(armed_.begin() + static_cast<std::ptrdiff_t>(index));
    draws_.erase(draws_.begin() + static_cast<std::ptrdiff_t>(index));
    CountConnectionFaults();
  }
  return true;
}

std::vector<Scenario> ScenarioBook::List() {
  std::lock_guard lock(mutex_);
  return armed_;
}

std::size_t ScenarioBook::Clear(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto before = armed_.size();
  // Runs from the back so that an erase shifts only entries already visited; going forward, the
  // entry after an erased one would be skipped. The test comes before the decrement, so the
  // unsigned index stops properly at 0 and an empty list is not entered.
  for (std::size_t i = armed_.size(); i-- > 0;) {
    if (id == 0 || armed_[i].id == id) {
      armed_.erase(armed_.begin() + static_cast<std::ptrdiff_t>(i));
      draws_.erase(draws_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  CountConnectionFaults();
  return before - armed_.size();
}

// Cents from .88 up, rare in amounts people type for a test, each pick one fault.
const std::vector<MagicAmount> kMagicAmounts = {
    {88, Fault::kExpireNow},       {89, Fault::kCheckTimeout}, {90, Fault::kDelay},
    {91, Fault::kHttp500},         {92, Fault::kHttp503},      {93, Fault::kNotXml},
    {94, Fault::kMissingElements}, {95, Fault::kFail},         {96, Fault::kCloseAfterHeaders},
    {97, Fault::kCloseMidBody},    {98, Fault::kTrickle},
};

// Only the last two digits count: 1291 cents leaves 91 and picks kHttp500, while 1200 leaves 0 and
// picks nothing. A negative amount leaves a remainder of 0 or less, which matches no entry.
std::optional<Fault> FaultForAmount(std::int64_t cents) {
  const int c = static_cast<int>(cents % 100);
  for (const auto& m : kMagicAmounts)
    if (m.cents == c) return m.fault;
  return std::nullopt;
}

// For expire_now and check_timeout this gives nullopt and DeliveryFor gives the default, so their
// effect has to come from the caller.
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
    case Fault::kMissingElements:
      return HttpAnswer{200,
                        "text/xml; charset=utf-8",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply></reply>\n",
                        {}};
    case Fault::kFail: {
      // The description is text chosen by whoever armed the scenario, so the reply goes through
      // the writer rather than being joined from strings; if the writer yields no document, the
      // client gets a 500 page.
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
      return std::nullopt;
  }
}

std::chrono::milliseconds Length(const Scenario& s) {
  // A scenario made by hand (a magic amount) was never taken from the book, so has no length.
  return s.length.count() > 0 ? s.length
                              : std::chrono::milliseconds(std::chrono::seconds(s.seconds));
}

Delivery DeliveryFor(const Scenario& s) {
  Delivery d;
  switch (s.fault) {
    case Fault::kDelay:
      d.delay = Length(s);
      break;
    case Fault::kTrickle:
      // At least one second, so a scenario armed with seconds 0 still trickles.
      d.trickleOver = std::max<std::chrono::milliseconds>(std::chrono::seconds(1), Length(s));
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
// The drawn `length` is left out, as it belongs to a single hit. A scenario without a seed gives
// null, which tells it apart from a seed of 0.
nlohmann::json ToJson(const Scenario& s) {
  return {{"id", s.id},
          {"fault", FaultName(s.fault)},
          {"operation", s.operation},
          {"sessionid", s.sessionId},
          {"from", s.from},
          {"remaining", s.remaining},
          {"seconds", s.seconds},
          {"seconds_max", s.secondsMax},
          {"probability", s.probability},
          {"seed", s.seed ? nlohmann::json(*s.seed) : nlohmann::json()},
          {"description", s.description}};
}
}  // namespace

std::string ScenarioJson(const Scenario& s) {
  // The strings may hold bytes that are not valid UTF-8, on which dump would throw by default; the
  // replace handler writes U+FFFD for them instead.
  return ToJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ScenariosJson(const std::vector<Scenario>& scenarios,
                          std::chrono::milliseconds clockOffset) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : scenarios) list.push_back(ToJson(s));
  // Whole minutes, cut toward zero: an offset of 90,000 ms is given as 1, and -90,000 ms as -1.
  return nlohmann::json{{"scenarios", list}, {"clock_offset_minutes", clockOffset.count() / 60000}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace paydemo::sandbox
