/*
 * Keeps one constant table of paths with the methods they accept and answers questions about it.
 * FindRoute turns a request path into an entry; the other functions take that entry to test a
 * method, name the operation or list the methods for a refusal.
 */
#include "sandbox/routes.h"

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
    {"/control/clock", RouteId::kControlClock, false, true},
    {"/scenarios", RouteId::kScenariosPage, true, true},
    {"/requests", RouteId::kRequests, true, false},
    {"/requests.json", RouteId::kRequestsJson, true, false},
    {"/requests.har", RouteId::kRequestsHar, true, false},
};

}  // namespace

// Matches the whole path exactly, so "/requests/" is not "/requests". The pointer refers to the
// static table and stays valid.
const Route* FindRoute(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The get flag covers HEAD too; the comparison is case-sensitive, so "get" is refused.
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
    // One path does two jobs: a POST carries the payer's card form, another method shows the page.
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
    // The control and scenario routes have no case and are named by their path, such as
    // "/control/clock".
    default:
      break;
  }
  return std::string(route->path);
}

std::string AllowedMethods(const Route& route) {
  if (route.get && route.post) return "GET, HEAD, POST";
  return route.get ? "GET, HEAD" : "POST";
}

}  // namespace paydemo::sandbox
