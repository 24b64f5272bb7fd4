#pragma once
// The integration report's rules, run on each exchange the sandbox answered as the request log
// takes it (never by reading the log back): what a client did that passes every test against a
// faithful service and fails in production. Each rule is a function of integration_checks.cpp
// over the little each session needs remembered; check_table.h names them and docs/checks.md
// gives their thresholds.
//
// Every rule reports a session at most once, and all that is remembered is bounded, so that a
// client that makes one mistake in a loop costs one finding, not one per request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ansi_code_page.h"
#include "sandbox/store/findings.h"
#include "sandbox/store/records.h"
#include "sandbox/store/request_log.h"

namespace paydemo::sandbox {

class IntegrationChecks {
 public:
  struct Options {
    AnsiCodePage codePage = AnsiCodePage::Default();                // the account's, for its forms
    std::chrono::milliseconds maxWait = std::chrono::seconds(300);  // what a check is held at most
    // The store's test clock (added to the system's for the rules' time windows) and what it
    // knows of a session now (nullopt: unknown or expired). Empty: no offset, nothing known.
    std::function<std::int64_t()> clockOffsetMs;
    std::function<std::optional<SessionState>(const std::string& id)> sessionState;
    // The system clock, ms since the epoch; empty: the real one.
    std::function<std::int64_t()> nowMs;
  };

  // Findings go to `findings`, which outlives this.
  IntegrationChecks(Options options, FindingLog& findings);

  // One answered exchange: its masked log entry, and the record it was made from (whether the
  // answer reached the client whole). Safe from any thread.
  void Observe(const LoggedRequest& entry, const RequestRecord& record);
  // How many exchanges Observe has finished with, for tests that wait for the checks to catch up.
  std::uint64_t observed() const { return observed_.load(std::memory_order_acquire); }

  // Runs the rules that wait for time to pass (a session nobody asked about), as Observe does at
  // most once a second; the report's views call it first, so that they are up to date. Whether
  // a session ended early is asked of the store at most every 5 seconds.
  void Sweep();

  // Forgets every session and client it remembers, as the sandbox's reset does with its own.
  void Forget();

 private:
  struct Call {
    std::uint64_t seq = 0;
    std::int64_t wallMs = 0;             // arrival, on the system's clock (the log's)
    std::int64_t timeMs = 0, endMs = 0;  // arrival and answer, on the store's clock
    std::int64_t waitSeconds = 0;
    std::string response;  // what it was answered, for its evidence
    Evidence Shown() const;
  };
  struct Track {
    std::uint64_t createdSeq = 0;
    std::int64_t createdMs = 0;  // on the store's clock; 0: not created while watched
    std::int64_t createdWallMs = 0;
    bool named = false;     // a request after its create named it
    bool ended = false;     // a reply said it completed, was cancelled or is gone
    bool approved = false;  // a reply said it was paid
    std::vector<Evidence> afterEnd;
    std::vector<Call> checks;  // the newest few, in arrival order (no allocation until a check)
    std::set<std::string> reported;
  };
  struct LostCreate {
    std::string clientId;
    std::int64_t cents = 0;
    std::string sessionId;
    std::int64_t timeMs = 0;  // on the store's clock
    Evidence evidence;
  };
  struct Chain {
    std::int64_t failedAtMs = 0;  // when the failed answer went
    std::vector<Evidence> evidence;
    bool reported = false;
  };
  struct Exchange;
  void Judge(const LoggedRequest& entry, const RequestRecord& record);

  // Each rule adds what it finds to `out`; the caller holds mutex_.
  void AbandonedSession(const Exchange& x);
  void DuplicateAfterLostAnswer(const Exchange& x, std::vector<Finding>& out);
  void PollingTooFast(const Exchange& x, Track& t, std::vector<Finding>& out);
  void CallsAfterEnd(const Exchange& x, Track& t, std::vector<Finding>& out);
  void CancelAfterApproval(const Exchange& x, Track& t, std::vector<Finding>& out);
  void GaveUpBeforeWait(const Exchange& x, Track& t, std::vector<Finding>& out);
  void WaitAboveCap(const Exchange& x, Track& t, std::vector<Finding>& out);
  void RetryWithoutBackoff(const Exchange& x, std::vector<Finding>& out);
  void MisEncodedText(const Exchange& x, std::vector<Finding>& out);
  void MalformedRequest(const Exchange& x, std::vector<Finding>& out);
  void AcceptedBadCertificate(const LoggedRequest& entry, std::vector<Finding>& out);
  void SweepLocked(std::int64_t nowMs, std::vector<Finding>& out);

  Track& TrackOf(const std::string& sessionId);
  bool Once(const std::string& key);  // false when `key` was reported before
  std::int64_t Now() const;
  std::int64_t Offset() const;

  Options options_;
  FindingLog& findings_;
  std::mutex mutex_;
  std::unordered_map<std::string, Track> tracks_;
  std::deque<std::string> trackOrder_;  // oldest first, to bound tracks_
  std::deque<std::string> unasked_;     // created sessions not yet named again, oldest first
  std::deque<LostCreate> lost_;
  std::unordered_map<std::string, Chain> chains_;
  std::set<std::string> reported_;  // what is reported once per client rather than per session
  std::deque<std::string> reportedOrder_;
  std::int64_t lastSweepMs_ = 0, lastLookUpMs_ = 0;
  std::atomic<std::uint64_t> observed_{0};
};

}  // namespace paydemo::sandbox
