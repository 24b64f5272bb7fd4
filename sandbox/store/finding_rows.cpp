// The state database's findings table, beside the sessions (state_change.cpp) and the
// request log (request_rows.cpp).

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {
namespace {

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, where the default
// one would throw; `what` may quote what a client sent. No evidence gives "[]".
std::string EvidenceJson(const std::vector<Evidence>& evidence) {
  nlohmann::json list = nlohmann::json::array();
  for (const Evidence& e : evidence) {
    list.push_back({{"request", e.request}, {"time_ms", e.timeMs}, {"what", e.what}});
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads leniently what EvidenceJson wrote: text that does not parse, or is no array, gives no
// evidence, entries that are not objects are skipped, and a missing key takes its default.
std::vector<Evidence> EvidenceOf(const std::string& text) {
  std::vector<Evidence> evidence;
  const auto list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return evidence;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    Evidence e;
    e.request = item.value("request", std::uint64_t{0});
    e.timeMs = item.value("time_ms", std::int64_t{0});
    e.what = item.value("what", std::string());
    evidence.push_back(std::move(e));
  }
  return evidence;
}

}  // namespace

void StateDb::SubmitFindings(std::vector<Finding> findings, std::size_t keep, std::uint64_t dropped,
                             Done done) {
  StateChange change;
  // The step owns the findings, since it may run after this call has returned; the first statement
  // to fail ends it with its reason.
  change.steps_.push_back([findings = std::move(findings), keep, dropped](StateDb& db) {
    for (const Finding& f : findings) {
      if (auto e = db.insertFinding_->Run(f.seq, f.timeMs, f.check, static_cast<int>(f.severity),
                                          f.sessionId, f.message, EvidenceJson(f.evidence));
          !e.empty()) {
        return e;
      }
    }
    // With nothing dropped, neither the prune nor the count is needed; the check for empty guards
    // back() below.
    if (dropped == 0 || findings.empty()) return std::string();
    // Findings are rare beside requests, so the oldest go as they pass the bound.
    const std::uint64_t last = findings.back().seq;
    // Keeps the unsigned subtraction from wrapping. With keep 10000 and a newest number of 10003,
    // the prune is given 3.
    if (last > keep) {
      if (auto e = db.pruneFindings_->Run(last - keep); !e.empty()) return e;
    }
    return db.setMeta_->Run(kFindingsDroppedKey, dropped);
  });
  Submit(std::move(change), std::move(done));
}

std::string StateDb::ClearFindings() {
  StateChange change;
  change.steps_.push_back([](StateDb& db) {
    // The largest signed 64-bit value is also SQLite's largest integer, so no stored number lies
    // above this bound.
    if (auto e = db.pruneFindings_->Run(std::numeric_limits<std::int64_t>::max()); !e.empty()) {
      return e;
    }
    return db.setMeta_->Run(kFindingsDroppedKey, 0);
  });
  return Write(std::move(change));
}

std::string StateDb::ReadFindings(std::size_t keep, FindingsRead* out) {
  const std::lock_guard lock(readMutex_);
  // Filled here and moved to `out` only at the end, so that a failed read leaves the caller's
  // value as it was.
  FindingsRead read;
  std::string error;
  {
    Statement meta(reader_.get(), "SELECT value FROM meta WHERE key = ?1");
    if (error = meta.Start(kFindingsDroppedKey); !error.empty()) return error;
    if (meta.Step(&error)) {
      read.dropped = static_cast<std::uint64_t>(meta.Int(0));
      meta.Step(&error);
    }
    if (!error.empty()) return error;
  }
  // The inner query picks the newest `keep`; the outer one turns them oldest first, the order
  // FindingLog holds them in.
  Statement rows(reader_.get(),
                 "SELECT seq, time_ms, check_id, severity, session_id, message, evidence FROM"
                 " (SELECT * FROM findings ORDER BY seq DESC LIMIT ?1) ORDER BY seq");
  if (error = rows.Start(static_cast<std::uint64_t>(keep)); !error.empty()) return error;
  while (rows.Step(&error)) {
    Finding f;
    f.seq = static_cast<std::uint64_t>(rows.Int(0));
    f.timeMs = rows.Int(1);
    f.check = rows.Text(2);
    f.severity =
        rows.Int(3) == static_cast<int>(Severity::kError) ? Severity::kError : Severity::kWarning;
    f.sessionId = rows.Text(4);
    f.message = rows.Text(5);
    f.evidence = EvidenceOf(rows.Text(6));
    read.lastSeq = std::max(read.lastSeq, f.seq);
    read.findings.push_back(std::move(f));
  }
  if (!error.empty()) return error;
  *out = std::move(read);
  return "";
}

}  // namespace paydemo::sandbox
