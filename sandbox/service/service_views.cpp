// What the service shows: the payer's page and what its card form answers, the dashboard, and
// the request log's views.

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/form_encode.h"
#include "core/service_protocol.h"
#include "sandbox/pages/dashboard_json.h"
#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"
#include "sandbox/pages/report_views.h"
#include "sandbox/pages/request_views.h"
#include "sandbox/pages/scenario_page.h"
#include "sandbox/pages/status_pages.h"
#include "sandbox/service/ops/clock_control.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/service_replies.h"
#include "sandbox/store/request_filter.h"
#include "sandbox/upstream/upstream_client.h"

namespace paydemo::sandbox {
namespace {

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

std::string AttemptsLeft(int left) {
  return std::to_string(left) + (left == 1 ? " attempt left." : " attempts left.");
}

}  // namespace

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

}  // namespace paydemo::sandbox
