/*
 * Keeps the newest findings in memory and, when there is a database, queues each new one to be
 * written there. Add masks a finding, numbers and stores it under the mutex, then submits the
 * write with the mutex released; the write's callback takes the mutex again to count it as done.
 * Views and counts are answered from memory alone, so the database is read only by Load, which has
 * to come before the first Add.
 */
#include "sandbox/store/findings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

bool FindingLog::Query::Matches(const Finding& f) const {
  return (session.empty() || f.sessionId == session) && f.timeMs >= sinceMs &&
         (!severity || f.severity == *severity);
}

FindingLog::FindingLog(Options options)
    : options_(std::move(options)), secrets_(options_.secrets, options_.codePage) {}

FindingLog::~FindingLog() {
  // The write callbacks use `this`, so the members must outlive the last of them.
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return writing_ == 0; });
}

std::int64_t FindingLog::Now() const {
  if (options_.nowMs) return options_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FindingLog::Load() {
  if (!options_.withDb) return "";
  StateDb::FindingsRead stored;
  std::string error;
  options_.withDb([&](StateDb& db) { error = db.ReadFindings(options_.keep, &stored); });
  if (!error.empty()) return error;
  std::lock_guard lock(mutex_);
  // Replaces what memory holds rather than merging with it.
  kept_.assign(std::make_move_iterator(stored.findings.begin()),
               std::make_move_iterator(stored.findings.end()));
  // Numbering goes on after the stored findings: a last number of 57 makes the next one 58, and an
  // empty table leaves it at 1.
  nextSeq_ = std::max(nextSeq_, stored.lastSeq + 1);
  dropped_ = stored.dropped;
  return "";
}

void FindingLog::Add(Finding f) {
  // A rule builds its message from masked log entries, but a finding from elsewhere may quote
  // what a client sent: masked here once more, so that no finding can hold a secret.
  if (!secrets_.empty()) {
    f.message = secrets_.Masked(f.message);
    f.sessionId = secrets_.Masked(f.sessionId);
    for (auto& e : f.evidence) e.what = secrets_.Masked(e.what);
  }
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    f.seq = nextSeq_++;
    // Runs under the mutex, so a `nowMs` function must not call back into this log.
    f.timeMs = Now();
    kept_.push_back(f);
    // With keep 3 and findings 1 to 3 held, adding the fourth removes number 1 and raises the
    // count by one.
    while (kept_.size() > options_.keep) {
      kept_.pop_front();
      ++dropped_;
    }
    dropped = dropped_;
    // Counted before the write is submitted, so that the destructor cannot miss it.
    if (options_.withDb) ++writing_;
  }
  if (!options_.withDb) return;
  options_.withDb([&](StateDb& db) {
    db.SubmitFindings({std::move(f)}, options_.keep, dropped, [this](const std::string& error) {
      std::lock_guard lock(mutex_);
      // Only the first failure in a row is printed; a write that succeeds arms the message again.
      if (!error.empty() && !failing_) {
        std::fprintf(stderr, "paydemo_sandbox: cannot save a finding of the report: %s\n",
                     error.c_str());
      }
      failing_ = !error.empty();
      --writing_;
      // Under the lock: once it is let go, the log may be gone.
      written_.notify_all();
    });
  });
}

FindingLog::Page FindingLog::Newest(const Query& query, std::size_t offset,
                                    std::size_t limit) const {
  Page page;
  std::lock_guard lock(mutex_);
  page.dropped = dropped_;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (!query.Matches(*it)) continue;
    // Matches are counted past the page's end too: with five matches, offset 2 and limit 2, the
    // page holds the third and fourth newest and the total is 5.
    if (page.total >= offset && page.findings.size() < limit) page.findings.push_back(*it);
    ++page.total;
  }
  return page;
}

bool FindingLog::AnyAtLeast(Severity severity, const Query& query) const {
  std::lock_guard lock(mutex_);
  // Relies on the enum's values rising with severity.
  return std::any_of(kept_.begin(), kept_.end(),
                     [&](const Finding& f) { return f.severity >= severity && query.Matches(f); });
}

std::size_t FindingLog::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::uint64_t FindingLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::map<std::string, std::size_t> FindingLog::CountsByCheck() const {
  std::map<std::string, std::size_t> counts;
  std::lock_guard lock(mutex_);
  for (const Finding& f : kept_) ++counts[f.check];
  return counts;
}

std::string FindingLog::Clear() {
  {
    // The next number is left alone, so findings added after a clear do not reuse numbers within
    // this run.
    std::lock_guard lock(mutex_);
    kept_.clear();
    dropped_ = 0;
  }
  if (!options_.withDb) return "";
  std::string error;
  options_.withDb([&](StateDb& db) { error = db.ClearFindings(); });
  return error;
}

}  // namespace paydemo::sandbox
