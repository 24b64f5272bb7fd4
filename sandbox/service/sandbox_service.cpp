/*
 * Turns a parsed request into an Outcome: its route is looked up, checked for method and body
 * size, and switched on by ID to the part that answers. An Outcome carries a ready answer, a check
 * held until the store has news, or an answer to be made later; Handle waits out the last two. The
 * record of the answered request then comes back through HandOver and Record, which count it for
 * the metrics and keep it in the request log, from where the integration checks can observe it.
 * The store is shared by these parts and has to be built before them.
 */
#include "sandbox/service/sandbox_service.h"

#include <sys/stat.h>

#include <future>
#include <utility>

#include "core/plain_text.h"
#include "sandbox/pages/status_pages.h"
#include "sandbox/service/ops/health.h"
#include "sandbox/service/report_routes.h"
#include "sandbox/service/service_replies.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {
namespace {

// Decides the form of a 405 in Dispatch: a program reading one of these views gets JSON, other
// routes get the status page.
bool IsJsonView(RouteId id) {
  return id == RouteId::kDashboardJson || id == RouteId::kRequestsJson ||
         id == RouteId::kRequestsHar;
}

// The callback keeps a reference to the store, so the store must outlive the log made from these
// options. Without a database `withDb` stays unset. Both secrets are handed over along with the
// limit on findings.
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
  // Asked anew at each call rather than copied, since the sandbox's clock can be moved while it
  // runs.
  options.clockOffsetMs = [&store] { return store.ClockOffset().count(); };
  // A recording sandbox's sessions live at the service: it knows none of them, and a session it
  // does not know would read as one that has ended. Its rules go by the exchanges alone.
  if (config.upstream) return options;
  // nullopt says that the store does not know the session, which differs from any state of a known
  // one.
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
    // The link by which logged exchanges reach the checks. It holds a reference to `checks`, which
    // is therefore declared before the request log and destroyed after it.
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

// Members are built in the order the header declares them, so the later ones can read `config_`
// and `store_`. `control_` is built before `findings_`, `checks_` and `requestLog_`: it may keep
// the reference and the callback given here, but must not use either while being constructed.
SandboxService::SandboxService(ServiceConfig config)
    : config_(std::move(config)),
      store_(config_.store),
      logins_(config_.logins),
      scenarios_(config_.seed),
      control_(config_, store_, logins_, scenarios_, requestLog_,
               [this](std::string* error) {
                 checks_.Forget();
                 // Counted before Clear empties the log, since the caller is told how many
                 // findings there were.
                 const std::size_t had = findings_.size();
                 *error = findings_.Clear();
                 return had;
               }),
      findings_(FindingOptions(config_, store_)),
      checks_(CheckOptions(config_, store_), findings_),
      requestLog_(RequestLogOptions(config_, store_, checks_)) {}

Outcome SandboxService::Start(const HttpAsk& ask) {
  const Route* route = FindRoute(ask.path);
  Outcome outcome = Dispatch(route, ask);
  // Set here for whatever Dispatch returned, so a 404, 405 or 413 carries its kind just as a
  // served request does.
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
  // A body of exactly 65536 bytes still passes; 65537 gets the 413. This stands ahead of the
  // switch, so no handler has to parse a longer one.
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
      // Clearing changes state, so it goes through the same secret check as the JSON control
      // calls; reading the report just above does not.
      if (auto refused = control_.RefuseJsonControl(ask)) return Answered(std::move(*refused));
      return Answered(ClearReport(findings_));
    case RouteId::kCaCertificate:
      // Without a configured certificate the address answers as if nothing were served there.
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
  // The switch has no default, so a compiler can warn of a route ID without a case; at run time
  // such an ID ends here.
  return Answered(StatusAnswer(404));
}

Outcome SandboxService::AcceptedBadCertificate(const HttpAsk& ask, Fault fault) {
  config_.Log("a client at " + (ask.peer.empty() ? std::string("an unknown address") : ask.peer) +
              " sent " + ask.method + " " + ask.path +
              " over a certificate it should have refused (" + std::string(FaultName(fault)) + ")");
  // Dispatch is never called on this path, which is what keeps the request from having any effect.
  // The kind is looked up from the path, for the log and metrics only.
  Outcome outcome = Answered(ErrorReply(
      std::string(kAcceptedBadCertificate) + ": " + std::string(CertificateProblem(fault)) +
      " (failure scenario " + std::string(FaultName(fault)) + ")"));
  outcome.fault = FaultName(fault);
  outcome.kind = LoggedKindOf(ask.path, ask.method);
  return outcome;
}

// The callback only passes the maker over; the maker itself runs on the waiting thread, after
// get() returns it. `later` must call back exactly once: without a call this blocks for good, and
// a second set_value would throw.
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

namespace {

// The label of a control call in the metrics. Where one address both reads and changes, the method
// tells them apart: POST on the clock is "clock", GET is "clock_read". The default stands for
// abandon, as Count passes in control routes only.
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

namespace {

// A record's kind, looked up by its path for one refused before it was routed.
const RequestKind& KindOfRecord(RequestRecord& record) {
  if (!record.kind) {
    // The query is cut off before the lookup: "/healthz?x=1" is looked up as "/healthz". Without a
    // "?" find gives npos and substr keeps the whole target.
    const std::string_view target = record.target;
    record.kind = LoggedKindOf(target.substr(0, target.find('?')), record.method);
  }
  return *record.kind;
}

bool IsProbe(const RequestKind& kind) {
  return kind.route == RouteId::kHealthz || kind.route == RouteId::kMetrics;
}

}  // namespace

// Safe to repeat: the flag lets only the first call count and number the record. Count must run
// before IsProbe, because it fills in the kind that is dereferenced there.
void SandboxService::HandOver(RequestRecord& record) {
  if (record.handedOver) return;
  record.handedOver = true;
  Count(record);
  if (!IsProbe(*record.kind)) record.logSeq = requestLog_.Number();
}

void SandboxService::Record(RequestRecord record) {
  // A record that was never handed over is counted here, which also sets its kind for the next
  // line. One that was has its kind already, and counting it again would double it.
  if (!record.handedOver) Count(record);
  if (IsProbe(*record.kind)) return;
  requestLog_.Add(record);
}

void SandboxService::Count(RequestRecord& record) {
  metrics_.Answered(record.status);
  if (const std::optional<RouteId> route = KindOfRecord(record).route) {
    switch (*route) {
      case RouteId::kCreateSession:
      case RouteId::kSendSession:
      case RouteId::kCheckSession:
      case RouteId::kCancelSession:
        // Operations are counted by name and by result, the result being derived from the status
        // and the reply, so that an error sent with a 200 can be told from a success.
        metrics_.Operation(AsciiLowered(record.kind->operation),
                           ResponseLabel(record.status, record.response, record.replyBody));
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
        // Only a sent form counts as a control call; viewing the page adds to the overall answers
        // alone.
        if (record.method == "POST") metrics_.Control("scenario_form", record.status);
        break;
      default:
        break;
    }
  }
}

HttpAnswer SandboxService::Metrics() {
  ServiceMetrics::Now now;
  now.heldChecks = store_.HeldChecks();
  // A page of zero entries is asked for because only the total is wanted; the request log is asked
  // the same way below.
  now.sessions = store_.Page(0, 0).total;
  now.logEntries = requestLog_.Newest(0, 0).total;
  for (const auto& [check, n] : findings_.CountsByCheck())
    now.findingsByCheck.emplace_back(check, n);
  store_.WithDatabase([&](StateDb& db) {
    const auto size = [](const std::string& path) {
      struct stat st {};
      // A file that cannot be statted counts as 0 bytes, as when there is no write-ahead log
      // beside the database at the moment.
      return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    now.stateDbBytes = size(db.path());
    now.walBytes = size(db.path() + "-wal");
  });
  return {200, kMetricsType, metrics_.Exposition(now), {}};
}

}  // namespace paydemo::sandbox
