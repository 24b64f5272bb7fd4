#include "sandbox/service/report_routes.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/c_handle.h"
#include "sandbox/pages/report_views.h"
#include "sandbox/pages/status_pages.h"

namespace paydemo::sandbox {
namespace {

constexpr const char* kJson = "application/json";

HttpAnswer JsonError(const std::string& why) {
  return {400, kJson, nlohmann::json{{"error", why}}.dump() + "\n", {}};
}

std::string Value(const HttpAsk& ask, const char* name) {
  const auto it = ask.query.find(name);
  return it == ask.query.end() ? std::string() : it->second;
}

std::optional<std::int64_t> Number(const std::string& text) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

std::string Escaped(const std::string& text) {
  Owned<char, curl_free> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

HttpAnswer ReportAnswer(const HttpAsk& ask, bool asJson, const FindingLog& findings,
                        IntegrationChecks* checks) {
  const auto refuse = [&](const std::string& why) {
    return asJson ? JsonError(why) : StatusAnswer(400);
  };
  FindingLog::Query query;
  ReportPaging paging;
  std::string filters;
  query.session = Value(ask, "session");
  if (!query.session.empty()) filters += "session=" + Escaped(query.session);
  if (const std::string since = Value(ask, "since"); !since.empty()) {
    const auto ms = Number(since);
    if (!ms) return refuse("since must be a time in milliseconds since the epoch");
    query.sinceMs = *ms;
    filters += (filters.empty() ? "" : "&") + std::string("since=") + since;
  }
  if (const std::string severity = Value(ask, "severity"); !severity.empty()) {
    query.severity = SeverityNamed(severity);
    if (!query.severity) return refuse("severity must be warning or error");
    filters += (filters.empty() ? "" : "&") + std::string("severity=") + severity;
  }
  std::optional<Severity> failOn;
  if (const std::string fail = Value(ask, "fail_on"); !fail.empty()) {
    failOn = SeverityNamed(fail);
    if (!failOn || !asJson) return refuse("fail_on must be warning or error, on /report.json");
  }
  if (const std::string page = Value(ask, "page"); !page.empty()) {
    const auto n = Number(page);
    if (!n || *n < 1) return refuse("page must be a page number from 1");
    paging.page = static_cast<std::size_t>(*n);
  }
  paging.filters = std::move(filters);
  if (checks) checks->Sweep();
  const FindingLog::Page report =
      findings.Newest(query, (paging.page - 1) * kReportPageSize, kReportPageSize);
  paging.pages = std::max<std::size_t>(1, (report.total + kReportPageSize - 1) / kReportPageSize);
  if (!asJson) return {200, kHtmlType, ReportPage(report, paging), {}};
  const bool failed = failOn && findings.AnyAtLeast(*failOn, query);
  return {failed ? 409 : 200, kJson, ReportJson(report, paging, failOn, failed) + "\n", {}};
}

HttpAnswer ClearReport(FindingLog& findings) {
  const std::size_t had = findings.size();
  if (auto e = findings.Clear(); !e.empty()) {
    return {500,
            kJson,
            nlohmann::json{{"error", "The report could not be emptied: " + e}}.dump() + "\n",
            {}};
  }
  return {200, kJson, nlohmann::json{{"cleared", had}}.dump() + "\n", {}};
}

}  // namespace paydemo::sandbox
