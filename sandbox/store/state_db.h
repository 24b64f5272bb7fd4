#pragma once
// The sandbox's durable state: one SQLite database (WAL) in the state folder with the sessions,
// every payment attempt, the outbox and the store's own counters and clock. All of the
// sandbox's SQL lives in the store's state_*.cpp, request_rows.cpp and finding_rows.cpp; every
// value reaches it bound to a prepared statement.
//
// SessionStore keeps the working set in memory and writes each change through this class
// before it answers; at start it loads what is here. Every member is safe to call from any
// thread: writes are queued and written by a writer thread of the database's own, which commits
// what is queued together, so that no thread that answers clients ever waits for the disk (or
// for a checkpoint) on a write it does not need the answer of; and the write-ahead log is
// copied back into the database by a thread of its own, so that it stays bounded however long
// the sandbox runs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/c_handle.h"
#include "core/file_io.h"
#include "sandbox/store/records.h"
#include "sandbox/store/state_dir.h"

struct sqlite3;

namespace paydemo::sandbox {

class SqlStatement;  // sql_statement.h
class SqlTransaction;

// The schema this build writes. Each version's step lives in state_schema.cpp; a database made by
// an older build is brought up to date at start, one made by a newer one is refused.
inline constexpr int kStateDbVersion = 5;

// What refusing a database made by a newer build says, so that a reset knows to move it aside.
inline constexpr std::string_view kNewerSchema = "made by a newer sandbox";

// The meta key that holds how many findings the report dropped to stay within its bound.
inline constexpr const char* kFindingsDroppedKey = "findings_dropped";

// The store's counters, so that a restart never hands out an invoice or gate ID twice.
struct StoredCounters {
  std::uint64_t nextSeq = 1;
  std::uint64_t nextGateId = 7000001;
  std::uint64_t nextInvoice = 100001;
};

struct StoredState {
  std::vector<SessionView> sessions;       // oldest first, without their checks
  std::vector<OutboxEntry> outbox;         // oldest first
  std::optional<StoredCounters> counters;  // nullopt: nothing written yet
  std::int64_t clockOffsetMs = 0;
  // The real wall time (ms since the epoch) at which the test clock was frozen; 0: it runs.
  std::int64_t clockFrozenAtMs = 0;
};

class StateDb;

// What one call of the store changes: written in one transaction, all of it or none.
class StateChange {
 public:
  void InsertSession(const SessionView& session);
  // The session's attempt numbered `number`, and its state after it.
  void RecordAttempt(const SessionView& session, int number, SessionState after, Attempt attempt,
                     std::int64_t timeMs);
  void SetState(std::uint64_t seq, SessionState state);
  void DeleteSession(std::uint64_t seq);
  // Keeps the newest `keep` entries.
  void AddToOutbox(OutboxEntry entry, std::size_t keep);
  void SetClockOffset(std::int64_t offsetMs);
  // The offset and whether the clock stands still (`frozenAtMs` > 0: since that real time).
  void SetClock(std::int64_t offsetMs, std::int64_t frozenAtMs);
  // A fresh start while running: every session with its attempts, the outbox and the clock go;
  // the counters stay, so that no sequence, invoice or gate number comes round again. The
  // request log's entries up to `requestsUpTo` go too (0: none).
  void ClearAll(const StoredCounters& counters, bool outbox, std::uint64_t requestsUpTo);
  // The newest counters of a batch of changes are written once, at its end.
  void SetCounters(const StoredCounters& counters) { counters_ = counters; }
  bool empty() const { return steps_.empty() && !counters_; }

 private:
  friend class StateDb;
  std::vector<std::function<std::string(StateDb&)>> steps_;
  std::optional<StoredCounters> counters_;
};

class StateDb {
 public:
  struct OpenResult {
    std::unique_ptr<StateDb> db;
    std::string error;   // one line, set when db is null
    std::string notice;  // one line for the operator: what a reset moved aside; "" for nothing
  };
  // Opens or creates the database at `path` and brings its schema to kStateDbVersion. The
  // database stays locked to this process while it is open, so that a second sandbox on the same
  // state folder fails at start instead of splitting the state in two. `reset` empties it; a
  // database it cannot empty because it is damaged, or made by a newer sandbox, is moved aside
  // with its log (PATH.damaged-TIME, PATH.newer-TIME) and a new one made in its place.
  static OpenResult Open(const std::string& path, bool reset = false);

  // What an operator whose database failed to open or load with `error` should do: free space
  // when the disk is full (a reset would throw away what it holds), reset when it is damaged.
  // Starts with a blank, to follow the error.
  static std::string Advice(const std::string& error);

  ~StateDb();  // writes what is queued first
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // How a write went: "" once it is committed, else the reason it was not. The one way back
  // from the writer thread: called there, once, and it must not wait for another write.
  using Done = std::function<void(const std::string& error)>;
  // Queues `change` behind every change queued before it and returns at once. The writer
  // thread writes changes in the order they were queued, as many as are queued in one
  // transaction (those queued while one is written share the next), and then calls each
  // change's `done`.
  void Submit(StateChange change, Done done);
  // Submit, and wait for the answer. Never from a `done`: the writer would wait for itself.
  [[nodiscard]] std::string Write(StateChange change);

  // True once the database file was found deleted or replaced under the running sandbox: every
  // write is refused from then on, and that was said once on standard error.
  bool Lost() const { return lost_.load(); }

  // Why the database cannot take writes now ("" while it can): its file deleted or replaced
  // (checked now, two stat calls), or the last commit refused (a full disk, say) and a small
  // commit of its own, tried now, refused too (the caller waits for that commit, which is tried
  // only while the last one stands refused).
  [[nodiscard]] std::string Health();

  const std::string& path() const { return path_; }

  // Drops the sessions (with their attempts) older than `lifetimeMs` on the stored test clock,
  // which stands at `realNowMs` plus its offset, or at the time it was frozen plus its offset;
  // then reads the rest. "" on success, else SQLite's reason.
  [[nodiscard]] std::string Load(std::int64_t realNowMs, std::int64_t lifetimeMs, StoredState* out);

  // The request log: appends the entries in one transaction, keeping the newest `keep` (older
  // ones are deleted a few hundred at a time); reads at most `limit` of the newest `keep`
  // entries, newest first, from the `offset`-th newest on, with how many of them there are and
  // the last number given. Reads have a connection of their own and never wait for a write.
  [[nodiscard]] std::string AppendRequests(
      std::vector<std::shared_ptr<const LoggedRequest>> entries, std::size_t keep);
  // The same without waiting, as Submit: `done` hears how it went.
  void SubmitRequests(std::vector<std::shared_ptr<const LoggedRequest>> entries, std::size_t keep,
                      Done done);
  struct RequestsRead {
    std::vector<LoggedRequest> entries;
    std::size_t total = 0;
    std::uint64_t lastSeq = 0;
  };
  [[nodiscard]] std::string ReadRequests(std::size_t offset, std::size_t limit, std::size_t keep,
                                         RequestsRead* out);

  // The integration report's findings (finding_rows.cpp): written without waiting as
  // SubmitRequests is, keeping the newest `keep` and the count of those dropped; read back
  // whole at start, oldest first; emptied by ClearFindings.
  void SubmitFindings(std::vector<Finding> findings, std::size_t keep, std::uint64_t dropped,
                      Done done);
  struct FindingsRead {
    std::vector<Finding> findings;  // oldest first
    std::uint64_t lastSeq = 0;
    std::uint64_t dropped = 0;
  };
  [[nodiscard]] std::string ReadFindings(std::size_t keep, FindingsRead* out);
  [[nodiscard]] std::string ClearFindings();

  int SchemaVersion();  // PRAGMA user_version as it stands

 private:
  friend class StateChange;  // its steps run the prepared statements
  // sqlite3_close_v2, reached through this so that this header needs none of SQLite's.
  static void Close(sqlite3* db);
  using Connection = Owned<sqlite3, Close>;
  using Statement = SqlStatement;
  struct Queued {
    StateChange change;
    Done done;
  };
  StateDb() = default;
  // The steps of Open: the folder's lock and the file, the schema brought up to date, the
  // statements, and the reader's and checkpointer's connections with the writer's and the
  // checkpointer's threads.
  static OpenResult OpenLocked(const std::string& path, bool reset,
                               std::unique_ptr<StateFolderLock>& lock);
  [[nodiscard]] std::string TakeFile(std::unique_ptr<StateFolderLock>& lock);
  [[nodiscard]] std::string Migrate(bool reset);
  [[nodiscard]] std::string Prepare();
  [[nodiscard]] std::string StartHelpers();
  SqlTransaction Begin();  // on the writer's connection
  [[nodiscard]] std::string WriteCounters(const StoredCounters& counters);  // inside a transaction
  static StateChange RequestsChange(std::vector<std::shared_ptr<const LoggedRequest>> entries,
                                    std::size_t keep);
  [[nodiscard]] std::string LoadInTransaction(std::int64_t realNowMs, std::int64_t lifetimeMs,
                                              StoredState* out);
  // Its parts, each adding to `state`; "" on success, else SQLite's reason.
  [[nodiscard]] std::string LoadMeta(StoredState& state);
  [[nodiscard]] std::string LoadSessions(StoredState& state);
  [[nodiscard]] std::string LoadLastAttempts(StoredState& state);
  [[nodiscard]] std::string LoadOutbox(StoredState& state);

  // The errors of each change of `batch`, "" for those committed.
  std::vector<std::string> WriteBatch(std::vector<Queued>& batch);
  [[nodiscard]] std::string
  CheckFileIsOurs();  // "" while the path still names the file that is open
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames) noexcept;
  void WriteUntilStopped();  // the writer thread
  void CheckpointUntilStopped();

  std::string path_;
  // Released in the reverse of this order, once the destructor has stopped the threads: the
  // statements before the connections they were prepared on, the connections (the writer's
  // last, which folds the log into the database and removes it) before the file's own
  // descriptor, since closing another descriptor of the file drops SQLite's locks on it, and
  // the folder's lock last of all.
  std::unique_ptr<StateFolderLock> lock_;
  FileDescriptor fileFd_;  // the database file as opened, to notice it deleted or replaced
  Connection db_;          // the writer's: used by the writer thread alone once open
  Connection reader_;      // the request log's views
  Connection checkpointer_;
  // Prepared once: a write costs its steps, not a parse.
  std::unique_ptr<Statement> begin_, commit_, rollback_;  // the writer's transactions
  std::unique_ptr<Statement> insertSession_, setState_, deleteSession_, insertAttempt_,
      recordAttemptState_, insertOutbox_, pruneOutbox_, setMeta_, setCounters_;
  std::unique_ptr<Statement> insertRequest_, pruneRequests_;
  std::unique_ptr<Statement> insertFinding_, pruneFindings_;

  std::atomic<bool> lost_{false};
  std::mutex commitErrorMutex_;
  std::string commitError_;  // of the last commit; "" once one succeeds

  std::mutex queueMutex_;
  std::condition_variable queueWake_;
  std::vector<Queued> queue_;
  bool writerIdle_ = false;  // waiting for a change: the next Submit wakes it
  bool writerStopping_ = false;
  std::thread writerThread_;

  // Held by the writer thread around each transaction and by the reader around each read, so
  // that a checkpoint that rewinds the log can take both and need never wait on SQLite's own
  // locks; what it holds back is the writer thread, and whoever waits for a write.
  std::mutex writeGate_, readMutex_;

  // Copies the log into the database off the writer's path: a checkpoint's fsync inside a
  // write would hold every answer waiting for that write for milliseconds.
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  int walFrames_ = 0;           // frames in the log after the last commit
  int checkpointedFrames_ = 0;  // of those, how many the last checkpoint found
  bool checkpointWanted_ = false, checkpointStopping_ = false;
  bool checkpointFailing_ = false;  // the checkpointer's own: said on standard error already
  std::thread checkpointThread_;

  std::uint64_t requestsPrunedTo_ = 0;  // the log's entries up to this one are deleted
};

}  // namespace paydemo::sandbox
