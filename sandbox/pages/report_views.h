#pragma once
// The integration report as a page (/report) and as JSON (/report.json), one page of findings
// each, newest first.

#include <cstddef>
#include <optional>
#include <string>

#include "sandbox/store/findings.h"

namespace paydemo::sandbox {

class MarkupWriter;

// Findings on one page of each view.
inline constexpr std::size_t kReportPageSize = 100;

struct ReportPaging {
  std::size_t page = 1;  // from 1
  std::size_t pages = 1;
  // The query string of the filters, without page ("session=...&severity=error"), for links.
  std::string filters;
};

// The dashboard's line on the report: how many findings, how many of them errors, and a link.
void ReportSummary(MarkupWriter& w, std::size_t findings, std::size_t errors);

// Each finding with its message and its evidence, linked to the request log's entries.
std::string ReportPage(const FindingLog::Page& report, const ReportPaging& paging);

// {"findings": [...], "total", "dropped", "page", "pages"}; with "fail_on" and "failed" when the
// request asked for a verdict.
std::string ReportJson(const FindingLog::Page& report, const ReportPaging& paging,
                       std::optional<Severity> failOn = std::nullopt, bool failed = false);

}  // namespace paydemo::sandbox
