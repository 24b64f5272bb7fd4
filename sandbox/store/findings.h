#pragma once
// The integration report's findings: what the sandbox found a client did wrong, each with the
// requests that show it. Kept apart from the request log, which holds only its newest thousand
// entries, so that a finding outlives the requests it names.
//
// With a state database every finding is written there as it is added (without waiting for the
// disk) and Load() brings them back after a restart; without one they live in memory. Either
// way the newest `keep` are kept and the number dropped to make room is counted.
//
// Adding a finding: call FindingLog::Add with a Finding whose `check`, `severity`, `sessionId`,
// `message` and `evidence` are filled; the log numbers and times it. Any part of the sandbox that
// judges a client may do so, from any thread:
//
//   Finding f;
//   f.check = "accepted-bad-certificate";
//   f.severity = Severity::kError;
//   f.message = "The client sent a request on a connection whose certificate ...";
//   f.evidence.push_back({entry.seq, entry.timeMs, "CreateSession, answered Error"});
//   service.findings().Add(std::move(f));

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/secret_mask.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

class StateDb;

class FindingLog {
 public:
  struct Options {
    std::size_t keep = 10000;
    // Masked in every text of a finding, in every spelling, as the request log masks them.
    std::vector<std::string> secrets;
    AnsiCodePage codePage = AnsiCodePage::Default();
    // Runs a write or a read on the state database (the session store's). Empty: memory only.
    std::function<void(const std::function<void(StateDb&)>&)> withDb;
    // Milliseconds since the epoch; empty: the system clock.
    std::function<std::int64_t()> nowMs;
  };

  FindingLog() : FindingLog(Options{}) {}
  explicit FindingLog(Options options);
  ~FindingLog();  // waits for the findings on their way to the database
  FindingLog(const FindingLog&) = delete;
  FindingLog& operator=(const FindingLog&) = delete;

  // Takes in what an earlier run left in the database. Call once, before the log is used.
  // "" on success (also without a database), else the reason.
  [[nodiscard]] std::string Load();

  // Numbers, times, masks and keeps one finding; the oldest goes when the log is full. Never
  // waits for the disk.
  void Add(Finding finding);

  // Which findings a view shows; an empty field lets every finding through.
  struct Query {
    std::string session;
    std::int64_t sinceMs = 0;               // found at or after this
    std::optional<Severity> severity = {};  // exactly this severity
    bool Matches(const Finding& f) const;
  };
  struct Page {
    std::vector<Finding> findings;  // newest first
    std::size_t total = 0;          // of those the query matches
    std::uint64_t dropped = 0;      // in all, since the log was last cleared
  };
  // At most `limit` of the findings the query matches, newest first, from the `offset`-th on.
  Page Newest(const Query& query, std::size_t offset, std::size_t limit) const;

  // Whether any finding the query matches is of `severity` or worse.
  bool AnyAtLeast(Severity severity, const Query& query) const;

  std::size_t size() const;
  std::uint64_t dropped() const;
  // How many of the kept findings each check made, by its id.
  std::map<std::string, std::size_t> CountsByCheck() const;

  // Empties the log and its count of dropped findings. "" on success, else the reason (the
  // database's; memory is emptied anyway).
  [[nodiscard]] std::string Clear();

 private:
  std::int64_t Now() const;

  Options options_;
  SecretMask secrets_;
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::size_t writing_ = 0;   // findings queued for the database whose write has not come back
  std::deque<Finding> kept_;  // oldest first
  std::uint64_t nextSeq_ = 1;
  std::uint64_t dropped_ = 0;
  bool failing_ = false;  // the last write could not be made, and that was said
};

}  // namespace paydemo::sandbox
