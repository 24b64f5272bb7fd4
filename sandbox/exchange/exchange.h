#pragma once
// What the HTTP layer hands the service for each request and what it gets back: the one room
// below every other room of the sandbox, so that the HTTP layer, the service, the pages and the
// store speak of a request and its answer without including each other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paydemo::sandbox {

inline constexpr const char* kHtmlType = "text/html; charset=utf-8";

// Each phase of a recording sandbox's call to the service, in milliseconds as a HAR's timings
// has them; -1 for a phase that did not happen (a kept connection looks nothing up).
struct UpstreamTimings {
  double dns = -1, connect = -1, ssl = -1, send = -1, wait = -1, receive = -1;
  double total = 0;
};

// What a recording sandbox's call to the service for one request came to.
struct UpstreamLeg {
  std::string url;      // where the request went
  int status = 0;       // the service's; 0 when it did not answer
  std::string failure;  // why not, in one line; "" when it answered
  UpstreamTimings timings;
};

// Every address the sandbox serves; service/routes.h has their paths and methods.
enum class RouteId {
  kDashboard,
  kDashboardJson,
  kCreateSession,
  kSendSession,
  kCheckSession,
  kCancelSession,
  kShowSession,       // GET: the payer's page; POST: the payer's card form
  kControlScenarios,  // GET: the armed scenarios; POST: arm one (JSON)
  kControlClear,      // POST: disarm one or all (JSON)
  kControlClock,      // GET: the test clock; POST: move, set, freeze or unfreeze it (JSON)
  kControlReset,      // POST: everything back to a fresh start (JSON)
  kControlPay,        // POST /control/sessions/ID/pay: the payer pays (JSON)
  kControlAbandon,    // POST /control/sessions/ID/abandon: the payer leaves (JSON)
  kScenariosPage,     // GET: the scenario and clock forms; POST: what they send
  kRequests,          // the request log, as a page
  kRequestsJson,
  kRequestsHar,
  kHealthz,             // GET: whether the sandbox can serve and save (no secret, not logged)
  kMetrics,             // GET: counters and gauges in Prometheus' text format (not logged)
  kReport,              // the integration report, as a page
  kReportJson,          // ... as JSON, with fail_on for CI
  kControlReportClear,  // POST: empty the report (JSON)
  kCaCertificate,       // GET /ca.pem: the CA certificate clients trust
};

// What the service's routes make of a request, looked up once as it starts and carried with the
// exchange to the request log and the metrics.
struct RequestKind {
  // The route that served it; nullopt when none is at its path or it does not take the method.
  std::optional<RouteId> route;
  std::string operation;     // LoggedRequest::operation
  bool browserForm = false;  // its form comes from a browser, in UTF-8, not the merchant's
  // One of the log's own views (the report's too, which quotes it), whose reply the log does not
  // keep.
  bool ownView = false;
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

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::multimap<std::string, std::string> headers;
  // Why a replaying sandbox did not find the request in its recording, for the request log.
  // Never sent.
  std::string difference = {};
  // A recording sandbox's call to the service that this answer came from, for the request log.
  std::optional<UpstreamLeg> upstream = {};
  // The response word of a reply that the service wrote itself, for its metrics; "" when only
  // the body can tell (a reply from a recording, or from the service a recording sandbox calls).
  std::string response = {};
};

// Pages are built from what clients sent: these keep a browser from loading or running anything
// from them, from guessing another type, and from keeping them. Every answer carries them; the
// HTTP layer writes them from the table, without a copy per answer.
struct StandardHeader {
  std::string_view name, value;
};
std::span<const StandardHeader> StandardHeaders();
void AddStandardHeaders(HttpAnswer& answer);

// How the HTTP layer sends an answer; the default is at once and whole.
struct Delivery {
  enum class Cut { kNone, kAfterHeaders, kMidBody };
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds trickleOver{0};  // > 0: a byte at a time over this long
  Cut cut = Cut::kNone;
};

// A check that waits for news: the HTTP layer holds it with SandboxService::WatchCheck and a
// timer, and the service makes its answer.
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

struct Outcome {
  HttpAnswer answer;              // when neither `held` nor `later` is set
  std::optional<HeldCheck> held;  // a check to hold
  Delivery delivery = {};         // how the answer travels, when a scenario says so
  LaterAnswer later = {};         // an answer that comes once a write is saved
  std::string fault = {};         // the failure scenario that hit the request, for the log
  // With `later`: the latest the answer may come (default: the write limit), and what ends the
  // work behind it when the client leaves first.
  std::chrono::steady_clock::time_point laterBy = {};
  std::function<void()> cancel = {};
  RequestKind kind = {};  // what the routes made of the request
};

// What an HTTP exchange gives the request log, before masking.
struct RequestRecord {
  std::chrono::system_clock::time_point arrived;
  std::chrono::steady_clock::duration took{};
  std::string peer, method, target, requestType, requestBody;
  int status = 0;
  std::string replyType, replyBody;
  std::string response;  // HttpAnswer::response
  std::string difference;
  std::string fault;  // LoggedRequest::fault
  // The answer did not reach the client whole: a failure scenario cut it, or the client left
  // while it was delayed or on its way; with status 0, while the request was held, before there
  // was any answer.
  bool incomplete = false;
  std::optional<UpstreamLeg> upstream = {};
  // The request's Outcome::kind; nullopt for one refused before it was routed, which the log
  // looks up by its target.
  std::optional<RequestKind> kind = {};
  // The answer was counted for /metrics and numbered for the request log as it was handed over
  // (SandboxService::HandOver); one that never was is counted and numbered as it is logged.
  bool handedOver = false;
  std::uint64_t logSeq = 0;  // RequestLog::Number's; 0 for a probe, which is not logged
};

}  // namespace paydemo::sandbox
