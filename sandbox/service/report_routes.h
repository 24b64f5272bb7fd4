#pragma once
// The integration report's addresses: GET /report and /report.json (filters, paging, and
// fail_on for CI) and POST /control/report/clear.

#include "sandbox/checks/integration_checks.h"
#include "sandbox/exchange/exchange.h"
#include "sandbox/service/service_config.h"
#include "sandbox/store/findings.h"

namespace paydemo::sandbox {

// ?session=ID, ?since=MS (found at or after, ms since the epoch), ?severity=warning|error,
// ?page=N; and on the JSON view ?fail_on=warning|error, which answers 409 instead of 200 when a
// finding the filters let through is of that severity or worse, so that `curl -f` fails a build
// step. `checks` (may be null) is brought up to date first.
HttpAnswer ReportAnswer(const HttpAsk& ask, bool asJson, const FindingLog& findings,
                        IntegrationChecks* checks);

// Empties the report, once the control API's secret was checked.
HttpAnswer ClearReport(FindingLog& findings);

}  // namespace paydemo::sandbox
