/*
 * Turns one page of findings into HTML or compact JSON, and writes the short paragraph that links
 * to them. The caller has already picked the findings and worked out the paging; nothing here
 * filters or counts. The HTML goes through a writer whose Start and End calls must pair up,
 * between BeginPage and EndPage, while the JSON is built as a tree and dumped once at the end.
 * Both views take the same two inputs, so they agree on findings, total and page numbers.
 */
#include "sandbox/pages/report_views.h"

#include <nlohmann/json.hpp>

#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"

namespace paydemo::sandbox {
namespace {

using nlohmann::json;

void Link(MarkupWriter& w, std::string_view href, std::string_view text) {
  w.Start("a");
  w.Attribute("href", href);
  w.Text(text);
  w.End();
}

// Carries the filters along so that paging stays within the filtered list: "severity=error" and
// page 2 give "/report?severity=error&page=2", and no filters give "/report?page=2".
std::string PageLink(const ReportPaging& paging, std::size_t page) {
  return "/report?" + (paging.filters.empty() ? "" : paging.filters + "&") +
         "page=" + std::to_string(page);
}

}  // namespace

// Three findings with one error read "3 findings, 1 error". The error part is left out at zero,
// but the link is written even when there are no findings.
void ReportSummary(MarkupWriter& w, std::size_t findings, std::size_t errors) {
  w.Start("p");
  w.Attribute("class", "report");
  w.Text("What your client did wrong: ");
  Link(
      w, "/report",
      "Integration report (" + std::to_string(findings) +
          (findings == 1 ? " finding" : " findings") +
          (errors > 0 ? ", " + std::to_string(errors) + (errors == 1 ? " error" : " errors") : "") +
          ")");
  w.Text(".");
  w.End();
}

std::string ReportPage(const FindingLog::Page& report, const ReportPaging& paging) {
  MarkupWriter w(false, false);
  BeginPage(w, "Integration report");
  w.Element("h1", "Integration report (" + std::to_string(report.total) + ")");
  w.Start("p");
  w.Text(
      "What the sandbox found your client did wrong, newest first: each finding says what "
      "happened, in which requests, and what a correct client does instead (docs/checks.md "
      "has every check). An error puts money or a payment's outcome at risk; a warning is "
      "load, latency or a fragile habit. As JSON: ");
  Link(w, "/report.json", "/report.json");
  w.Text(" (in CI, ");
  w.Start("code");
  w.Text("curl -f .../report.json?fail_on=error");
  w.End();
  w.Text(" fails the step while an error is reported). ");
  Link(w, "/", "Back to the dashboard");
  w.Text(".");
  w.End();
  if (report.dropped > 0) {
    w.Element("p", std::to_string(report.dropped) +
                       " older findings were dropped to keep the report within its bound.");
  }
  // Goes by the findings on this page, not by the total in the heading.
  if (report.findings.empty()) w.Element("p", "Nothing found.");
  for (const Finding& f : report.findings) {
    w.Start("section");
    w.Attribute("class", std::string("finding ") + SeverityName(f.severity));
    w.Element("h2", std::string(SeverityName(f.severity)) + ": " + f.check +
                        (f.sessionId.empty() ? "" : ", session " + f.sessionId));
    w.Element("p", f.message);
    w.Start("ul");
    for (const Evidence& e : f.evidence) {
      w.Start("li");
      // The time and the text come from the evidence itself, so the line still reads in full when
      // the log no longer holds the request.
      Link(w, "/requests?request=" + std::to_string(e.request),
           "request " + std::to_string(e.request));
      w.Text(" at " + FormatTime(e.timeMs) + ": " + e.what);
      w.End();
    }
    w.End();
    w.Element("p", "Found " + FormatTime(f.timeMs) + " (finding " + std::to_string(f.seq) + ").");
    w.End();
  }
  // Page 2 of 3 gets both links with a blank between them; page 1 has no "Newer" and the last page
  // no "Older".
  if (paging.pages > 1) {
    w.Start("p");
    w.Text("Page " + std::to_string(paging.page) + " of " + std::to_string(paging.pages) + ". ");
    if (paging.page > 1) Link(w, PageLink(paging, paging.page - 1), "Newer");
    if (paging.page > 1 && paging.page < paging.pages) w.Text(" ");
    if (paging.page < paging.pages) Link(w, PageLink(paging, paging.page + 1), "Older");
    w.End();
  }
  w.Element("p",
            "The request log keeps its newest 1,000 entries; evidence older than that is named "
            "by its number only.");
  return EndPage(w);
}

std::string ReportJson(const FindingLog::Page& report, const ReportPaging& paging,
                       std::optional<Severity> failOn, bool failed) {
  json list = json::array();
  for (const Finding& f : report.findings) {
    json evidence = json::array();
    for (const Evidence& e : f.evidence) {
      evidence.push_back({{"request", e.request}, {"time_ms", e.timeMs}, {"what", e.what}});
    }
    list.push_back({{"seq", f.seq},
                    {"time_ms", f.timeMs},
                    {"check", f.check},
                    {"severity", SeverityName(f.severity)},
                    {"session", f.sessionId},
                    {"message", f.message},
                    {"evidence", std::move(evidence)}});
  }
  json doc{{"findings", std::move(list)},
           {"total", report.total},
           {"dropped", report.dropped},
           {"page", paging.page},
           {"pages", paging.pages}};
  // `failed` is the caller's verdict and is ignored without a threshold; a script tells "not
  // asked" from "passed" by whether the keys are there.
  if (failOn) {
    doc["fail_on"] = SeverityName(*failOn);
    doc["failed"] = failed;
  }
  // -1 keeps the document on one line. With the default handler, text that is not valid UTF-8
  // would make dump throw; `replace` writes U+FFFD in its place.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace paydemo::sandbox
