#include "sandbox/service/routes.h"

#include <optional>

#include "core/service_protocol.h"

namespace paydemo::sandbox {
namespace {

constexpr Route kRoutes[] = {
    {"/", RouteId::kDashboard, true, false},
    {"/dashboard.json", RouteId::kDashboardJson, true, false},
    {kCreateSessionPath, RouteId::kCreateSession, false, true},
    {kSendSessionPath, RouteId::kSendSession, false, true},
    {kCheckSessionPath, RouteId::kCheckSession, false, true},
    {kCancelSessionPath, RouteId::kCancelSession, false, true},
    {kShowSessionPath, RouteId::kShowSession, true, true},
    {"/control/scenarios", RouteId::kControlScenarios, true, true},
    {"/control/scenarios/clear", RouteId::kControlClear, false, true},
    {"/control/clock", RouteId::kControlClock, true, true},
    {"/control/reset", RouteId::kControlReset, false, true},
    {"/control/sessions/*/pay", RouteId::kControlPay, false, true},
    {"/control/sessions/*/abandon", RouteId::kControlAbandon, false, true},
    {"/scenarios", RouteId::kScenariosPage, true, true},
    {"/requests", RouteId::kRequests, true, false},
    {"/requests.json", RouteId::kRequestsJson, true, false},
    {"/requests.har", RouteId::kRequestsHar, true, false},
    {"/healthz", RouteId::kHealthz, true, false},
    {"/metrics", RouteId::kMetrics, true, false},
    {"/report", RouteId::kReport, true, false},
    {"/report.json", RouteId::kReportJson, true, false},
    {"/control/report/clear", RouteId::kControlReportClear, false, true},
    {"/ca.pem", RouteId::kCaCertificate, true, false},
};

// The part of `path` that the "*" of `pattern` covers: a non-empty run without "/".
std::optional<std::string_view> Segment(std::string_view pattern, std::string_view path) {
  // A pattern without "*" must equal the whole path, and its match is an empty segment, distinct
  // from the nullopt of no match.
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) {
    return pattern == path ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  }
  const auto head = pattern.substr(0, star);
  const auto tail = pattern.substr(star + 1);
  // "<=" demands at least one character for the "*" and keeps head and tail from overlapping:
  // "/control/sessions//pay" has exactly the 18 + 4 characters of both and is refused.
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail))
    return std::nullopt;
  const auto segment = path.substr(head.size(), path.size() - head.size() - tail.size());
  // One segment only, so "/control/sessions/a/b/pay" matches no route.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

}  // namespace

const Route* FindRoute(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (Segment(r.path, path)) return &r;
  }
  return nullptr;
}

std::string_view RouteSegment(const Route& route, std::string_view path) {
  return Segment(route.path, path).value_or(std::string_view());
}

bool MethodAllowed(const Route& route, std::string_view method) {
  return ((method == "GET" || method == "HEAD") && route.get) || (method == "POST" && route.post);
}

std::string OperationOf(const Route* route, std::string_view method) {
  if (!route) return "";
  switch (route->id) {
    case RouteId::kCreateSession:
      return "CreateSession";
    case RouteId::kSendSession:
      return "SendSession";
    case RouteId::kCheckSession:
      return "CheckSession";
    case RouteId::kCancelSession:
      return "CancelSession";
    case RouteId::kShowSession:
      return method == "POST" ? "PayerCardForm" : "ShowSession";
    case RouteId::kDashboard:
      return "Dashboard";
    case RouteId::kDashboardJson:
      return "DashboardJson";
    case RouteId::kRequests:
      return "Requests";
    case RouteId::kRequestsJson:
      return "RequestsJson";
    case RouteId::kRequestsHar:
      return "RequestsHar";
    case RouteId::kControlPay:
      return "ControlPay";
    case RouteId::kControlAbandon:
      return "ControlAbandon";
    case RouteId::kReport:
      return "Report";
    case RouteId::kReportJson:
      return "ReportJson";
    default:
      break;
  }
  return std::string(route->path);
}

std::string AllowedMethods(const Route& route) {
  if (route.get && route.post) return "GET, HEAD, POST";
  return route.get ? "GET, HEAD" : "POST";
}

RequestKind KindOf(const Route* route, std::string_view method) {
  RequestKind kind;
  kind.operation = OperationOf(route, method);
  if (!route) return kind;
  if (MethodAllowed(*route, method)) kind.route = route->id;
  kind.browserForm = route->id == RouteId::kShowSession;
  kind.ownView = route->id == RouteId::kRequests || route->id == RouteId::kRequestsJson ||
                 route->id == RouteId::kRequestsHar || route->id == RouteId::kReport ||
                 route->id == RouteId::kReportJson;
  return kind;
}

RequestKind LoggedKindOf(std::string_view path, std::string_view method) {
  return KindOf(FindRoute(path), method);
}

}  // namespace paydemo::sandbox
