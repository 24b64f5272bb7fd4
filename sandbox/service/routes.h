#pragma once
// Every address the sandbox serves and the methods each takes. The one table from which both
// the service's dispatch and its 404 and 405 answers follow.

#include <string>
#include <string_view>

#include "sandbox/store/request_log.h"

namespace paydemo::sandbox {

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

struct Route {
  std::string_view path;
  RouteId id;
  bool get;  // HEAD too
  bool post;
};

// nullptr when nothing is served at `path` (the path alone, without the query). A "*" in a
// route's path stands for one segment of the address, such as a session ID.
const Route* FindRoute(std::string_view path);

// The segment of `path` that stands in for the route's "*"; empty when it has none.
std::string_view RouteSegment(const Route& route, std::string_view path);

bool MethodAllowed(const Route& route, std::string_view method);

// What a request is, by name, in the request log and a replay: "CreateSession", "ShowSession"
// (GET of the payer's page), "PayerCardForm" (what its form posts), "Dashboard", ...; the path
// for the rest, "" without a route.
std::string OperationOf(const Route* route, std::string_view method);

// The Allow header of a 405.
std::string AllowedMethods(const Route& route);

// What the request log is told of a request (RequestLog::Options::kindOf).
RequestKind LoggedKindOf(std::string_view path, std::string_view method);

}  // namespace paydemo::sandbox
