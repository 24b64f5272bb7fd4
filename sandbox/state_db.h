#pragma once
// The sandbox's durable state: one SQLite database (WAL) in the state folder with the sessions,
// every payment attempt, the outbox and the store's own counters and clock. All of the
// sandbox's SQL lives in state_db.cpp; every value reaches it bound to a prepared statement.
//
// SessionStore keeps the working set in memory and writes each change through this class, in
// one transaction, before it answers; at start it loads what is here. A StateDb is not safe to
// use from two threads at once: SessionStore calls it under its own lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/c_handle.h"
#include "sandbox/request_log.h"
#include "sandbox/session_store.h"

struct sqlite3;

namespace paydemo::sandbox {

// The schema this build writes. Each version's step lives in state_db.cpp; a database made by
// an older build is brought up to date at start, one made by a newer one is refused.
inline constexpr int kStateDbVersion = 2;

// A session as it was last written.
struct StoredSession {
  std::uint64_t seq = 0;
  std::string id;
  SessionState state = SessionState::kOpen;
  NewSession order;
  std::string invoiceno;
  int attempts = 0;
  std::optional<Attempt> lastAttempt;
  std::int64_t createdMs = 0;  // on the store's clock, test offset included
};

// The store's counters, so that a restart never hands out an invoice or gate ID twice.
struct StoredCounters {
  std::uint64_t nextSeq = 1;
  std::uint64_t nextGateId = 7000001;
  std::uint64_t nextInvoice = 100001;
};

struct StoredState {
  std::vector<StoredSession> sessions;     // oldest first
  std::vector<OutboxEntry> outbox;         // oldest first
  std::optional<StoredCounters> counters;  // nullopt: nothing written yet
  std::int64_t clockOffsetMs = 0;
};

class StateDb {
 public:
  struct OpenResult {
    std::unique_ptr<StateDb> db;
    std::string error;  // one line, set when db is null
  };
  // Opens or creates the database at `path` and brings its schema to kStateDbVersion. The
  // database stays locked to this process while it is open, so that a second sandbox on the same
  // state folder fails at start instead of splitting the state in two. `reset` empties it.
  static OpenResult Open(const std::string& path, bool reset = false);

  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // Every call below returns "" on success, else SQLite's reason; a failed call changes nothing.

  // Drops sessions created at or before `expiredUpToMs` (with their attempts), then reads the
  // rest.
  std::string Load(std::int64_t expiredUpToMs, StoredState* out);

  std::string InsertSession(const StoredSession& session, const StoredCounters& counters);
  // The attempt numbered `session.attempts`, and the session's state after it.
  std::string RecordAttempt(const StoredSession& session, const Attempt& attempt,
                            std::int64_t timeMs, const StoredCounters& counters);
  std::string SetState(std::uint64_t seq, SessionState state);
  std::string DeleteSession(std::uint64_t seq);
  // Keeps the newest `keep` entries.
  std::string AddToOutbox(const OutboxEntry& entry, std::size_t keep);
  std::string SetClockOffset(std::int64_t offsetMs);

  // The request log: appends the entries in one transaction, keeping the newest `keep`; reads
  // at most `limit` entries, newest first, from the `offset`-th newest on, with how many there
  // are and the last number given.
  std::string AppendRequests(const std::vector<std::shared_ptr<const LoggedRequest>>& entries,
                             std::size_t keep);
  struct RequestsRead {
    std::vector<LoggedRequest> entries;
    std::size_t total = 0;
    std::uint64_t lastSeq = 0;
  };
  std::string ReadRequests(std::size_t offset, std::size_t limit, RequestsRead* out);

  int SchemaVersion();  // PRAGMA user_version as it stands

 private:
  // sqlite3_close_v2, reached through this so that this header needs none of SQLite's.
  static void Close(sqlite3* db);
  using Connection = Owned<sqlite3, Close>;
  class Statement;
  explicit StateDb(sqlite3* db);
  std::string Prepare();
  std::string WriteCounters(const StoredCounters& counters);  // inside a transaction

  void CheckpointUntilStopped(sqlite3* checkpointer);

  Connection db_;
  int lockFd_ = -1;  // flock'ed: one sandbox per state folder
  // Copies the log into the database off the writers' path: a checkpoint's fsync inside a
  // write would hold the store, and every request waiting on it, for tens of milliseconds.
  std::thread checkpointer_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  bool stopping_ = false;
  // Prepared once: a write costs its steps, not a parse.
  std::unique_ptr<Statement> insertSession_, setState_, deleteSession_, deleteAttempts_,
      insertAttempt_, recordAttemptState_, insertOutbox_, pruneOutbox_, setMeta_;
  std::unique_ptr<Statement> insertRequest_, pruneRequests_;
};

}  // namespace paydemo::sandbox
