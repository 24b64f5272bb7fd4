#pragma once
// The sandbox's memory: payment sessions, what the payer did on each, and the outbox of links
// that would have gone out by SMS or e-mail. Every member is safe to call from any thread.
//
// With a StateDb in its options the store is durable: each change is written to the database in
// one transaction, and only once it is committed does the store show it and the call that made
// it return (so every reply about it, a held check's included, is sent after the write). Calls
// made close together share a commit. Load() brings back what an earlier run left. Reads and
// held checks are served from memory; the database is never polled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sandbox/store/records.h"

namespace paydemo::sandbox {

// Lower-case word used on the dashboard and in its JSON view.
const char* StateName(SessionState state);

// Approved, failed and cancelled sessions are over: nothing can change them any more.
bool IsFinished(SessionState state);

class StateDb;
class StateChange;

class SessionStore {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::int64_t()>;  // milliseconds since the epoch

  struct Options {
    std::size_t maxSessions = 10000;
    std::chrono::milliseconds keptFinished = std::chrono::minutes(10);  // see Create
    std::chrono::milliseconds lifetime = std::chrono::hours(1);
    std::size_t maxOutbox = 1000;
    std::size_t maxChecksKept = 500;  // per session, the newest are kept
    int attemptsAllowed = 3;
    SteadyClock steadyNow;        // empty: std::chrono::steady_clock
    WallClock wallNowMs;          // empty: std::chrono::system_clock
    std::shared_ptr<StateDb> db;  // empty: nothing outlives the process
  };

  SessionStore();
  explicit SessionStore(Options options);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Takes in the sessions, outbox, counters and clock that the database holds, dropping what has
  // expired since. Call once, before the store is used. "" on success (also without a
  // database), else the reason.
  [[nodiscard]] std::string Load();

  // A full store makes room by dropping, oldest first, finished sessions whose end a check has
  // already been told and that ended at least `keptFinished` ago, then open sessions. A finished
  // session nobody has checked since it ended is never dropped: its merchant would otherwise hear
  // "Unknown session ID" about a payment. With nothing left to drop, the create is refused.
  struct Created {
    std::optional<std::string> id;  // nullopt: not created
    bool storeFull = false;         // refused for want of room (else no ID or not saved)
  };
  // The new session's ID, or nullopt when no random ID could be drawn, the store is full or the
  // session could not be saved.
  std::optional<std::string> Create(NewSession order);
  // The same without waiting: `done` gets the answer once the session is saved (on the
  // database's writer thread) or at once without a database, never under the store's lock. It must
  // not wait for another write of the store.
  using CreateDone = std::function<void(Created)>;
  void Create(NewSession order, CreateDone done);

  std::optional<SessionView> Find(const std::string& id);

  // Waits until the session has news for a checker, `deadline` passes or the store shuts down,
  // and records the check's arrival. News: the session is over, or (unless
  // `waitForCompleted`) the payer's last attempt was declined. The answer is about the session
  // as it stands, so a checker that asks again about a decline the payer has not followed up
  // hears of it again at once.
  struct CheckResult {
    std::optional<SessionView> session;  // nullopt: unknown or expired
    bool shuttingDown = false;
    bool reset = false;  // the session went with a reset of the whole store
  };
  CheckResult WaitForNews(const std::string& id, bool waitForCompleted,
                          std::chrono::steady_clock::time_point deadline);

  // The same wait without a thread: records the check's arrival and, when there is news (or
  // the session is unknown, or the store is stopping), answers in `now`. Otherwise `onNews` is
  // kept and called once, outside the store's lock and on whichever thread made the news, when
  // the session has news, goes, or the store shuts down; until then Unwatch(token) withdraws it.
  using Watcher = std::function<void(CheckResult)>;
  struct WatchStart {
    std::optional<CheckResult> now;
    std::uint64_t token = 0;
  };
  WatchStart Watch(const std::string& id, bool waitForCompleted, Watcher onNews);
  // For a held check whose deadline came: the session as it stands, or nullopt when the
  // watcher has already been called (or is being called) and will answer instead.
  std::optional<CheckResult> Unwatch(std::uint64_t token);
  std::size_t HeldChecks();  // watchers waiting now

  // kNotSaved: the attempt could not be written, so it did not happen.
  enum class PayStatus { kApproved, kDeclined, kFailed, kUnknown, kNotPayable, kNotSaved };
  struct PayResult {
    PayStatus status = PayStatus::kUnknown;
    std::optional<SessionView> session;  // as it stands after the attempt
  };
  // Records one attempt as the processor judged it, under the next gate ID.
  PayResult Pay(const std::string& id, Attempt attempt);

  enum class CancelStatus { kCancelled, kUnknown, kAlreadyFinished, kNotSaved };
  CancelStatus Cancel(const std::string& id, SessionState* finishedState = nullptr);

  // Keeps one outbox entry; the oldest go once the outbox is full. False when it could not be
  // saved (and so was not kept).
  bool AddToOutbox(OutboxEntry entry);

  // Ends a session now, as if its hour had passed: its held checks hear it is gone. False when
  // there was no such session.
  bool Expire(const std::string& id);

  // The test clock: moves the store's time (session ages, expiry, the times it records) forward
  // by `by`, so that expiry can be tried without waiting for it. The offset is kept in the
  // database, so a restart keeps it. "" on success, else the reason (nothing moved).
  [[nodiscard]] std::string AdvanceClock(std::chrono::minutes by);
  std::chrono::milliseconds ClockOffset();
  // Sets the offset from real time (zero: real time again). On a frozen clock the time it stands
  // at becomes now plus `offset`, and it stays frozen there.
  [[nodiscard]] std::string SetClockOffset(std::chrono::milliseconds offset);
  // A frozen clock stands still: sessions do not age, so none expires, until it is advanced or
  // set (which move it and leave it frozen) or unfrozen, after which it runs on from where it
  // stood. Kept in the database like the offset.
  [[nodiscard]] std::string FreezeClock(bool frozen);
  struct ClockState {
    std::chrono::milliseconds offset{0};
    bool frozen = false;
    std::int64_t nowMs = 0;  // the store's time, ms since the epoch
  };
  ClockState Clock();

  // A fresh start without a restart: every session and, unless kept, the outbox go, the clock
  // runs at real time again, and the checks held meanwhile are answered (CheckResult::reset).
  // The counters stay, so no sequence, invoice or gate number is handed out twice. The request
  // log's entries up to `requestsUpTo` are deleted in the same transaction. Nothing changes
  // when it cannot be written.
  struct ResetCounts {
    std::size_t sessions = 0, outbox = 0, heldChecks = 0;
    std::string error;  // "" when done
  };
  ResetCounts Reset(bool keepOutbox, std::uint64_t requestsUpTo);

  std::vector<SessionView> Sessions();  // newest first

  // At most `limit` sessions, newest first, from the `offset`-th newest on; and how many there
  // are in all. Only the sessions asked for are copied.
  struct SessionsPage {
    std::vector<SessionView> sessions;
    std::size_t total = 0;
  };
  SessionsPage Page(std::size_t offset, std::size_t limit);
  std::vector<OutboxEntry> Outbox();  // newest first

  // Answers every held check at once and makes later ones answer without waiting.
  void Shutdown();

  // Runs `write` on the store's database (the request log's); nothing happens without one.
  void WithDatabase(const std::function<void(StateDb&)>& write);

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  std::chrono::steady_clock::time_point SteadyNow() const;
  std::int64_t WallNowMs() const;
  std::chrono::steady_clock::time_point RealSteadyNow() const;
  std::int64_t RealWallNowMs() const;
  struct Frozen;
  // Works out the clock's new offset and frozen state under the lock, writes them, then applies
  // them; "" or why it was not.
  [[nodiscard]] std::string ChangeClock(
      const std::function<void(std::chrono::milliseconds&, std::optional<Frozen>&)>& change);
  void ExpireDue();                        // caller holds mutex_
  EntryPtr Lookup(const std::string& id);  // drops expired sessions; caller holds mutex_
  // Caller holds mutex_. The delete of an evicted or expired session waits for a few more and
  // they are written together (FlushRemovals), since each on its own would add a page to every
  // create's commit; an explicit Expire is written with its own call.
  void Remove(std::uint64_t seq);
  void FlushRemovals();             // caller holds mutex_; the deletes waiting join change_
  bool MakeRoom();                  // caller holds mutex_; false: nothing may be dropped
  void MarkFinished(Entry& entry);  // caller holds mutex_; it has just ended (or was loaded)
  void MarkTold(Entry& entry);      // caller holds mutex_; a check hears how it stands
  // Takes the watchers of `entry` that have news now; the caller calls them after unlocking.
  struct Due {
    Watcher watcher;
    CheckResult result;
  };
  void TakeDue(Entry& entry);  // caller holds mutex_; moves them to due_
  // The lock of one public call. Its Commit() queues what the call changed in the database and
  // then calls, unlocked, the watchers made due, after that write when there is one: every call
  // ends with it, since nothing that writes or answers may run in a destructor.
  class LockedCall;
  SessionView View(const Entry& entry) const;
  static void Complain(const StateDb* db, const std::string& what, const std::string& why);
  static bool HasNews(const Entry& entry, bool waitForCompleted);

  Options options_;
  std::mutex mutex_;
  std::condition_variable written_;      // a session's write came back
  std::unique_ptr<StateChange> change_;  // of the call under way
  std::size_t pendingCreates_ = 0;       // sessions being saved, not yet shown
  std::vector<std::uint64_t> removals_;  // gone from memory, not yet deleted from the database
  bool shuttingDown_ = false;
  std::chrono::milliseconds clockOffset_{0};
  // While the clock is frozen: the real times at which it stopped (the steady one derived from
  // the wall one after a restart).
  struct Frozen {
    std::chrono::steady_clock::time_point steady;
    std::int64_t wallMs = 0;
  };
  std::optional<Frozen> frozen_;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t nextGateId_ = 7000001;
  std::uint64_t nextInvoice_ = 100001;
  std::unordered_map<std::string, EntryPtr> byId_;
  // Creation order, so that the oldest is always at the front of each.
  std::map<std::uint64_t, EntryPtr> all_;
  std::map<std::uint64_t, EntryPtr> open_;
  // Finished sessions whose end a check has been told, in the order they ended: the only
  // finished ones a full store may drop.
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, EntryPtr> told_;
  std::deque<OutboxEntry> outbox_;
  std::vector<Due> due_;
  std::uint64_t nextToken_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Entry>> watched_;  // token -> its session
};

}  // namespace paydemo::sandbox
