/*
 * Checks the whole request first, then clears in a fixed order: the request log, the store, the
 * armed scenarios and last the integration report. The store's step decides whether the reset goes
 * on, since its failure ends the call before scenarios and report are touched. The counts gathered
 * on the way make up the answer.
 */
#include "sandbox/service/ops/sandbox_reset.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

namespace paydemo::sandbox {
namespace {

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* kKeepable[] = {"log", "outbox", "scenarios", "report"};

}  // namespace

JsonReply ResetSandbox(SessionStore& store, RequestLog& log, ScenarioBook& scenarios,
                       const nlohmann::json& body,
                       const std::function<std::size_t(std::string* error)>& clearReport) {
  std::set<std::string> keep;
  if (const auto it = body.find("keep"); it != body.end()) {
    const auto wrong = [] {
      return JsonReply{400, Dump({{"error",
                                   "keep must be a list of \"log\", \"outbox\", "
                                   "\"scenarios\" and \"report\""}})};
    };
    if (!it->is_array()) return wrong();
    for (const auto& part : *it) {
      if (!part.is_string()) return wrong();
      const auto name = part.get<std::string>();
      if (std::find(std::begin(kKeepable), std::end(kKeepable), name) == std::end(kKeepable))
        return wrong();
      // A name given twice counts once, and an empty list keeps nothing.
      keep.insert(name);
    }
  }
  // A misspelt "keep" must not pass as {}, which would clear the very things the caller wanted to
  // leave alone.
  for (const auto& [key, value] : body.items()) {
    if (key != "keep") {
      return {400, Dump({{"error", "Unknown field " + key + ": give {} or {\"keep\": [...]}"}})};
    }
  }

  // Read before the store is reset, because the answer tells which offset and freeze were cleared.
  const auto clockBefore = store.Clock();
  std::size_t requests = 0;
  std::uint64_t requestsUpTo = 0;
  // Clear returns the mark that tells the store how far the requests go, and puts their number in
  // requests. For a kept log both stay 0.
  if (!keep.count("log")) requestsUpTo = log.Clear(&requests);
  const auto counts = store.Reset(keep.count("outbox") > 0, requestsUpTo);
  if (!counts.error.empty()) {
    // The log's entries are still in the database, with the sessions: nothing was reset.
    return {500, Dump({{"error", "The sandbox could not be reset: " + counts.error}})};
  }
  // This waits for the store's success, so after the 500 above the scenarios are still armed.
  const std::size_t armed = keep.count("scenarios") ? 0 : scenarios.Clear();
  std::string reportError;
  // clearReport may be empty, and calling it then would throw; that case counts as 0 findings.
  const std::size_t findings = keep.count("report") || !clearReport ? 0 : clearReport(&reportError);
  if (!reportError.empty()) {
    // The rest is gone; the findings are out of memory but would come back at the next start.
    return {500, Dump({{"error",
                        "The sandbox was reset, but its integration report could not be "
                        "emptied: " +
                            reportError}})};
  }
  return {200, Dump({{"cleared",
                      {{"sessions", counts.sessions},
                       {"held_checks", counts.heldChecks},
                       {"outbox", counts.outbox},
                       {"requests", requests},
                       {"scenarios", armed},
                       {"findings", findings},
                       {"clock_offset_minutes", clockBefore.offset.count() / 60000},
                       {"clock_frozen", clockBefore.frozen}}}})};
}

}  // namespace paydemo::sandbox
