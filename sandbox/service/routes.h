#pragma once
// Every address the sandbox serves and the methods each takes. The one table from which both
// the service's dispatch and its 404 and 405 answers follow.

#include <string>
#include <string_view>

#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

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

// What a request is, found as it starts and carried with its exchange to the log and the
// metrics; `route` is set only when the route takes `method`.
RequestKind KindOf(const Route* route, std::string_view method);

// The same by path, for what comes without it: a request refused before it was routed, and the
// entries the request log reads back (RequestLog::Options::kindOf).
RequestKind LoggedKindOf(std::string_view path, std::string_view method);

}  // namespace paydemo::sandbox
