// The state database's request log table, beside the sessions (state_change.cpp) and the
// report's findings (finding_rows.cpp).

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

namespace {

// Request log entries past the newest `keep` that may wait before they are deleted together:
// as many as are kept, at most this many.
constexpr std::uint64_t kRequestPruneSlack = 512;

}  // namespace

StateChange StateDb::RequestsChange(std::vector<std::shared_ptr<const LoggedRequest>> entries,
                                    std::size_t keep) {
  StateChange append;
  append.steps_.push_back([entries = std::move(entries), keep](StateDb& db) {
    for (const auto& entry : entries) {
      const LoggedRequest& r = *entry;
      if (auto e = db.insertRequest_->Run(
              r.seq, r.timeMs, r.peer, r.method, r.target, r.operation, r.status, r.durationMs,
              r.requestType, r.requestBody, static_cast<std::uint64_t>(r.requestSize), r.replyType,
              r.replyBody, static_cast<std::uint64_t>(r.replySize), r.fault);
          !e.empty()) {
        return e;
      }
    }
    // The oldest go a few hundred at a time: pruned with every append, each transaction
    // rewrote the table's first pages besides its last. The views show only the newest `keep`.
    const std::uint64_t last = entries.empty() ? 0 : entries.back()->seq;
    const std::uint64_t slack = std::min<std::uint64_t>(kRequestPruneSlack, keep);
    if (last > keep && last - keep >= db.requestsPrunedTo_ + slack) {
      if (auto e = db.pruneRequests_->Run(last - keep); !e.empty()) return e;
      db.requestsPrunedTo_ = last - keep;
    }
    return std::string();
  });
  return append;
}

std::string StateDb::AppendRequests(std::vector<std::shared_ptr<const LoggedRequest>> entries,
                                    std::size_t keep) {
  return Write(RequestsChange(std::move(entries), keep));
}

void StateDb::SubmitRequests(std::vector<std::shared_ptr<const LoggedRequest>> entries,
                             std::size_t keep, Done done) {
  Submit(RequestsChange(std::move(entries), keep), std::move(done));
}

std::string StateDb::ReadRequests(std::size_t offset, std::size_t limit, std::size_t keep,
                                  RequestsRead* out) {
  const std::lock_guard lock(readMutex_);
  RequestsRead read;
  std::string error;
  {
    Statement count(reader_.get(), "SELECT COUNT(*), IFNULL(MAX(seq), 0) FROM requests");
    if (error = count.Start(); !error.empty()) return error;
    if (!count.Step(&error)) return error.empty() ? "no count of the request log" : error;
    read.total = std::min(static_cast<std::size_t>(count.Int(0)), keep);
    read.lastSeq = static_cast<std::uint64_t>(count.Int(1));
    count.Step(&error);
  }
  // Beyond the newest `keep` are only entries waiting to be pruned.
  limit = offset >= keep ? 0 : std::min(limit, keep - offset);
  if (limit > 0) {
    Statement rows(reader_.get(),
                   "SELECT seq, time_ms, peer, method, target, operation, status, duration_ms,"
                   " request_type, request_body, request_size, reply_type, reply_body, reply_size,"
                   " fault FROM requests ORDER BY seq DESC LIMIT ?1 OFFSET ?2");
    if (error = rows.Start(static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset));
        !error.empty()) {
      return error;
    }
    while (rows.Step(&error)) {
      LoggedRequest r;
      r.seq = static_cast<std::uint64_t>(rows.Int(0));
      r.timeMs = rows.Int(1);
      r.peer = rows.Text(2);
      r.method = rows.Text(3);
      r.target = rows.Text(4);
      r.operation = rows.Text(5);
      r.status = static_cast<int>(rows.Int(6));
      r.durationMs = rows.Real(7);
      r.requestType = rows.Text(8);
      r.requestBody = rows.Text(9);
      r.requestSize = static_cast<std::size_t>(rows.Int(10));
      r.replyType = rows.Text(11);
      r.replyBody = rows.Text(12);
      r.replySize = static_cast<std::size_t>(rows.Int(13));
      r.fault = rows.Text(14);
      read.entries.push_back(std::move(r));
    }
    if (!error.empty()) return error;
  }
  *out = std::move(read);
  return "";
}
}  // namespace paydemo::sandbox
