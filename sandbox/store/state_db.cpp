#include "sandbox/store/state_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "sandbox/store/sql_statement.h"

namespace paydemo::sandbox {

namespace {

// One step per schema version: kMigrations[v] takes a database from version v to v + 1. A
// later table (the request log, say) is a new step at the end, never an edit of an earlier one,
// so that a database made by any earlier build can be brought up to date.
constexpr const char* kMigrations[] = {
    // 1: sessions, their attempts, the outbox, and the store's counters and clock.
    R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE sessions (
  seq             INTEGER PRIMARY KEY,
  id              TEXT NOT NULL UNIQUE,
  state           INTEGER NOT NULL,
  invoiceno       TEXT NOT NULL,
  created_ms      INTEGER NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  amount_cents    INTEGER NOT NULL,
  formname        TEXT NOT NULL,
  transtype       TEXT NOT NULL,
  first_name      TEXT NOT NULL,
  last_name       TEXT NOT NULL,
  address         TEXT NOT NULL,
  city            TEXT NOT NULL,
  state_name      TEXT NOT NULL,
  zip             TEXT NOT NULL,
  phone           TEXT NOT NULL,
  email           TEXT NOT NULL,
  client_transref TEXT NOT NULL,
  custom_field    TEXT NOT NULL
);
CREATE INDEX sessions_by_created ON sessions (created_ms);
CREATE TABLE attempts (
  session_seq INTEGER NOT NULL REFERENCES sessions (seq) ON DELETE CASCADE,
  number      INTEGER NOT NULL,
  time_ms     INTEGER NOT NULL,
  approved    INTEGER NOT NULL,
  gateid      TEXT NOT NULL,
  authcode    TEXT NOT NULL,
  declinestr  TEXT NOT NULL,
  cardtype    TEXT NOT NULL,
  cardname    TEXT NOT NULL,
  last4       TEXT NOT NULL,
  expmonth    TEXT NOT NULL,
  expyear     TEXT NOT NULL,
  PRIMARY KEY (session_seq, number)
) WITHOUT ROWID;
CREATE TABLE outbox (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms    INTEGER NOT NULL,
  channel    TEXT NOT NULL,
  address    TEXT NOT NULL,
  message    TEXT NOT NULL,
  link       TEXT NOT NULL,
  session_id TEXT NOT NULL
);
)sql",
    // 2: the request log, secrets already masked.
    R"sql(
CREATE TABLE requests (
  seq          INTEGER PRIMARY KEY,
  time_ms      INTEGER NOT NULL,
  peer         TEXT NOT NULL,
  method       TEXT NOT NULL,
  target       TEXT NOT NULL,
  operation    TEXT NOT NULL,
  status       INTEGER NOT NULL,
  duration_ms  REAL NOT NULL,
  request_type TEXT NOT NULL,
  request_body TEXT NOT NULL,
  request_size INTEGER NOT NULL,
  reply_type   TEXT NOT NULL,
  reply_body   TEXT NOT NULL,
  reply_size   INTEGER NOT NULL
);
)sql",
    // 3: sessions without their indexes. IDs are checked in memory and every row is found by its
    // seq, while an index on the random ID made each create write a random page of its own.
    // SQLite cannot drop the index of a UNIQUE column, so the table is made again; Open runs the
    // steps with foreign keys off, so that dropping the old table deletes no attempt.
    R"sql(
CREATE TABLE sessions_v3 (
  seq             INTEGER PRIMARY KEY,
  id              TEXT NOT NULL,
  state           INTEGER NOT NULL,
  invoiceno       TEXT NOT NULL,
  created_ms      INTEGER NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  amount_cents    INTEGER NOT NULL,
  formname        TEXT NOT NULL,
  transtype       TEXT NOT NULL,
  first_name      TEXT NOT NULL,
  last_name       TEXT NOT NULL,
  address         TEXT NOT NULL,
  city            TEXT NOT NULL,
  state_name      TEXT NOT NULL,
  zip             TEXT NOT NULL,
  phone           TEXT NOT NULL,
  email           TEXT NOT NULL,
  client_transref TEXT NOT NULL,
  custom_field    TEXT NOT NULL
);
INSERT INTO sessions_v3 (seq, id, state, invoiceno, created_ms, attempts, amount_cents, formname,
    transtype, first_name, last_name, address, city, state_name, zip, phone, email,
    client_transref, custom_field)
  SELECT seq, id, state, invoiceno, created_ms, attempts, amount_cents, formname, transtype,
    first_name, last_name, address, city, state_name, zip, phone, email, client_transref,
    custom_field FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_v3 RENAME TO sessions;
)sql",
    // 4: which failure scenario, if any, hit each logged request.
    R"sql(
ALTER TABLE requests ADD COLUMN fault TEXT NOT NULL DEFAULT '';
)sql",
    // 5: the integration report's findings, their evidence as JSON.
    R"sql(
CREATE TABLE findings (
  seq        INTEGER PRIMARY KEY,
  time_ms    INTEGER NOT NULL,
  check_id   TEXT NOT NULL,
  severity   INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  message    TEXT NOT NULL,
  evidence   TEXT NOT NULL
);
)sql",
};
static_assert(std::size(kMigrations) == kStateDbVersion);

// Every table a reset empties; a table added by a later step belongs here too.
constexpr const char* kResetSql =
    "DELETE FROM attempts; DELETE FROM sessions; DELETE FROM outbox; DELETE FROM meta;"
    " DELETE FROM requests; DELETE FROM findings;";

// The write-ahead log's bounds, in frames of one page (4 KiB) each. Past the first a checkpoint
// copies the log into the database beside the writes; each one flushes the disk twice, and the
// writer's own writes wait while the file system commits, so they are a few thousand frames
// apart (a page written again and again is copied once per checkpoint, too). Past the second, which
// a steady stream of writes reaches because such a checkpoint never finds the log quite empty, one
// that rewinds the log holds the writer back for the moment it takes: two flushes to the disk, a
// few milliseconds that every answer waiting for a write waits too, so the second bound is as far
// as the log's 64 MiB allow with room for the writes that land meanwhile (about 35 MiB). The
// file is cut back to the size limit only when it grew past it: cut back to less at each rewind,
// it grew again by block allocations in every commit and the cut's discard cost the next write
// milliseconds.
constexpr int kCheckpointFrames = 3000;
constexpr int kRewindFrames = 3 * kCheckpointFrames;  // tried right after the checkpoint at it
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit=50331648;";

// Request log entries past the newest `keep` that may wait before they are deleted together:
// as many as are kept, at most this many.
constexpr std::uint64_t kRequestPruneSlack = 512;

// Changes written in one transaction at most, so that a burst never makes one huge commit.
constexpr std::size_t kMaxBatch = 512;

// Runs fixed SQL that takes no values (schema, pragmas, transaction control).
std::string Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string reason = message ? message : Reason(db);
  sqlite3_free(message);
  return reason;
}

}  // namespace

void StateDb::Close(sqlite3* db) { sqlite3_close_v2(db); }

// BEGIN IMMEDIATE .. COMMIT, rolled back on every path that does not commit. The writer's
// three statements are prepared once, since parsing them cost as much as a small write; before
// they are (the schema's steps) the SQL is run as it stands.
class StateDb::Transaction {
 public:
  explicit Transaction(StateDb& db) : db_(db) { error_ = Run(db_.begin_.get(), "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (error_.empty() && !committed_) Run(db_.rollback_.get(), "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  const std::string& error() const { return error_; }
  std::string Commit() {
    std::string e = Run(db_.commit_.get(), "COMMIT");
    committed_ = e.empty();
    return e;
  }

 private:
  std::string Run(Statement* prepared, const char* sql) {
    return prepared ? prepared->Run() : Exec(db_.db_.get(), sql);
  }
  StateDb& db_;
  std::string error_;
  bool committed_ = false;
};

StateDb::~StateDb() {
  if (writerThread_.joinable()) {
    // It writes what is queued first, and what the answers to that queue in turn.
    {
      const std::lock_guard lock(queueMutex_);
      writerStopping_ = true;
    }
    queueWake_.notify_one();
    writerThread_.join();
  }
  if (checkpointThread_.joinable()) {
    {
      const std::lock_guard lock(checkpointMutex_);
      checkpointStopping_ = true;
    }
    checkpointWake_.notify_all();
    checkpointThread_.join();
  }
  // The statements go before the connection they were prepared on.
  insertSession_.reset();
  setState_.reset();
  deleteSession_.reset();
  insertAttempt_.reset();
  recordAttemptState_.reset();
  insertOutbox_.reset();
  pruneOutbox_.reset();
  setMeta_.reset();
  setCounters_.reset();
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  insertRequest_.reset();
  pruneRequests_.reset();
  insertFinding_.reset();
  pruneFindings_.reset();
  checkpointer_.reset();
  reader_.reset();
  db_.reset();  // the last connection folds the log into the database and removes it
  // Only now: closing another descriptor of the file would have dropped SQLite's locks on it.
  fileFd_.reset();
}

void StateChange::InsertSession(const SessionView& s) {
  steps_.push_back([s](StateDb& db) {
    const NewSession& o = s.order;
    return db.insertSession_->Run(s.seq, s.id, static_cast<int>(s.state), s.invoiceno, s.createdMs,
                                  s.attempts, o.amountCents, o.formname, o.transtype, o.first_name,
                                  o.last_name, o.address, o.city, o.state, o.zip, o.phone, o.email,
                                  o.client_transref, o.MyCustomField);
  });
}

void StateChange::RecordAttempt(const SessionView& session, int number, SessionState state,
                                Attempt a, std::int64_t timeMs) {
  steps_.push_back([seq = session.seq, id = session.id, state, number, a = std::move(a),
                    timeMs](StateDb& db) {
    if (auto e = db.insertAttempt_->Run(seq, number, timeMs, a.approved, a.gateid, a.authcode,
                                        a.declinestr, a.cardtype, a.cardname, a.last4, a.expmonth,
                                        a.expyear);
        !e.empty()) {
      return e;
    }
    if (auto e = db.recordAttemptState_->Run(seq, static_cast<int>(state), number); !e.empty()) {
      return e;
    }
    if (sqlite3_changes(db.db_.get()) != 1) return "session " + id + " is not in the database";
    return std::string();
  });
}

void StateChange::SetState(std::uint64_t seq, SessionState state) {
  steps_.push_back([seq, state](StateDb& db) {
    if (auto e = db.setState_->Run(seq, static_cast<int>(state)); !e.empty()) return e;
    if (sqlite3_changes(db.db_.get()) != 1)
      return std::string("the session is not in the database");
    return std::string();
  });
}

void StateChange::DeleteSession(std::uint64_t seq) {
  // Its attempts go with it: the foreign keys are always on once the database is open.
  steps_.push_back([seq](StateDb& db) { return db.deleteSession_->Run(seq); });
}

void StateChange::AddToOutbox(OutboxEntry o, std::size_t keep) {
  steps_.push_back([o = std::move(o), keep](StateDb& db) {
    if (auto e =
            db.insertOutbox_->Run(o.timeMs, o.channel, o.address, o.message, o.link, o.sessionId);
        !e.empty()) {
      return e;
    }
    return db.pruneOutbox_->Run(static_cast<std::uint64_t>(keep));
  });
}

void StateChange::SetClockOffset(std::int64_t offsetMs) {
  steps_.push_back(
      [offsetMs](StateDb& db) { return db.setMeta_->Run("clock_offset_ms", offsetMs); });
}

void StateChange::SetClock(std::int64_t offsetMs, std::int64_t frozenAtMs) {
  steps_.push_back([offsetMs, frozenAtMs](StateDb& db) {
    if (auto e = db.setMeta_->Run("clock_offset_ms", offsetMs); !e.empty()) return e;
    return db.setMeta_->Run("clock_frozen_at_ms", frozenAtMs);
  });
}

void StateChange::ClearAll(const StoredCounters& counters, bool outbox,
                           std::uint64_t requestsUpTo) {
  steps_.push_back([outbox, requestsUpTo](StateDb& db) {
    // Attempts go with their sessions (the foreign key's cascade).
    std::string sql = "DELETE FROM sessions;";
    if (outbox) sql += " DELETE FROM outbox;";
    sql += " DELETE FROM meta WHERE key IN ('clock_offset_ms', 'clock_frozen_at_ms');";
    if (auto e = Exec(db.db_.get(), sql.c_str()); !e.empty()) return e;
    if (requestsUpTo == 0) return std::string();
    return db.pruneRequests_->Run(requestsUpTo);
  });
  counters_ = counters;
}

std::string StateDb::Health() {
  if (auto e = CheckFileIsOurs(); !e.empty()) return e;
  const std::lock_guard lock(commitErrorMutex_);
  return commitError_;
}

void StateDb::Submit(StateChange change, Done done) {
  bool wake = false;
  {
    const std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(change), std::move(done)});
    // A busy writer takes it with the rest once its transaction is done; waking it costs a
    // system call, so only an idle one is woken, and only once.
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) queueWake_.notify_one();
}

void StateDb::WriteUntilStopped() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    if (queue_.empty()) {
      if (writerStopping_) return;
      writerIdle_ = true;
      queueWake_.wait(lock, [&] { return !queue_.empty() || writerStopping_; });
      writerIdle_ = false;
      continue;
    }
    // Everything queued while the last transaction ran goes into the next one: under load a
    // commit serves many requests, and a lone one is written at once.
    std::vector<Queued> batch;
    if (queue_.size() <= kMaxBatch) {
      batch.swap(queue_);
    } else {
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + kMaxBatch));
      queue_.erase(queue_.begin(), queue_.begin() + kMaxBatch);
    }
    lock.unlock();
    const std::vector<std::string> errors = WriteBatch(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(errors[i]);
    }
    batch.clear();
    lock.lock();
  }
}

std::string StateDb::Write(StateChange change) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> result;
  Submit(std::move(change), [&](const std::string& error) {
    const std::lock_guard lock(mutex);
    result = error;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

std::string StateDb::CheckFileIsOurs() {
  struct stat open {
  }, named{};
  const bool gone = ::fstat(fileFd_.get(), &open) != 0 || open.st_nlink == 0 ||
                    ::stat(path_.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
                    named.st_ino != open.st_ino;
  if (!gone) return "";
  static constexpr const char* kLost = "the state database was deleted or replaced";
  if (!lost_.exchange(true)) {
    std::fprintf(stderr,
                 "paydemo_sandbox: %s was deleted or replaced while the sandbox ran: nothing more"
                 " can be saved, so every change is refused until the sandbox is started again\n",
                 path_.c_str());
  }
  return kLost;
}

std::vector<std::string> StateDb::WriteBatch(std::vector<Queued>& batch) {
  std::vector<std::string> errors(batch.size());
  if (auto e = CheckFileIsOurs(); !e.empty()) {
    std::fill(errors.begin(), errors.end(), e);
    return errors;
  }
  const std::lock_guard gate(writeGate_);
  // A change that fails is left out and the rest written again without it, so that one bad
  // change costs the others nothing but a second try.
  std::vector<bool> left(batch.size(), false);
  for (;;) {
    Transaction tx(*this);
    if (!tx.error().empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (!left[i]) errors[i] = tx.error();
      return errors;
    }
    std::optional<std::size_t> failed;
    const StoredCounters* counters = nullptr;
    for (std::size_t i = 0; i < batch.size() && !failed; ++i) {
      if (left[i]) continue;
      for (const auto& step : batch[i].change.steps_) {
        if (auto e = step(*this); !e.empty()) {
          errors[i] = std::move(e);
          failed = i;
          break;
        }
      }
      if (batch[i].change.counters_) counters = &*batch[i].change.counters_;
    }
    if (failed) {
      left[*failed] = true;
      continue;  // the transaction rolls back as it goes
    }
    std::string e = counters ? WriteCounters(*counters) : "";
    if (e.empty()) e = tx.Commit();
    {
      const std::lock_guard lock(commitErrorMutex_);
      commitError_ = e;
    }
    if (!e.empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (!left[i]) errors[i] = e;
    }
    return errors;
  }
}

int StateDb::OnCommit(void* self, sqlite3*, const char*, int frames) noexcept {
  auto& db = *static_cast<StateDb*>(self);
  bool wake = false;
  {
    const std::lock_guard lock(db.checkpointMutex_);
    db.walFrames_ = frames;
    if (frames < db.checkpointedFrames_) db.checkpointedFrames_ = 0;  // the log started again
    // Counted from the last checkpoint: each one costs two fsyncs, so one per commit once the
    // log had passed the mark would take more of the CPUs than the writes themselves.
    if (frames - db.checkpointedFrames_ >= kCheckpointFrames && !db.checkpointWanted_) {
      db.checkpointWanted_ = true;
      wake = true;
    }
  }
  if (wake) db.checkpointWake_.notify_one();
  return SQLITE_OK;
}

void StateDb::CheckpointUntilStopped() {
  sqlite3* h = checkpointer_.get();
  std::unique_lock lock(checkpointMutex_);
  for (;;) {
    checkpointWake_.wait(lock, [&] { return checkpointStopping_ || checkpointWanted_; });
    if (checkpointStopping_) return;
    checkpointWanted_ = false;
    lock.unlock();
    // PASSIVE never waits for the writer and never makes it wait: it copies what it can while
    // the writes go on.
    int logFrames = 0, copied = 0;
    const int passive =
        sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    lock.lock();
    if (passive == SQLITE_OK) checkpointedFrames_ = std::max(checkpointedFrames_, logFrames);
    // A log that cannot be copied now is not rewound either: RESTART would fail the same way
    // while holding every write back.
    const bool rewind =
        passive == SQLITE_OK && walFrames_ >= kRewindFrames && !checkpointStopping_ && !lost_;
    lock.unlock();
    int restart = SQLITE_OK;
    if (rewind) {
      // With the writer and the reader held back, RESTART copies the little that PASSIVE left
      // and no reader holds the log, so the next commit starts it again from its beginning.
      const std::lock_guard gate(writeGate_);
      const std::lock_guard reading(readMutex_);
      restart = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    }
    // The commits go on without checkpoints (the log only grows), so a failure is said once on
    // standard error, and again only after one went through.
    const int failed = passive != SQLITE_OK ? passive : restart;
    if (failed != SQLITE_OK && failed != SQLITE_BUSY && !checkpointFailing_) {
      std::fprintf(stderr, "paydemo_sandbox: copying %s's write-ahead log into it failed: %s\n",
                   path_.c_str(), sqlite3_errmsg(h));
    }
    checkpointFailing_ = failed != SQLITE_OK && failed != SQLITE_BUSY;
    lock.lock();
  }
}

namespace {

// One connection to the database; `connection` owns the handle even when opening failed.
template <typename Connection>
std::string Connect(const std::string& path, Connection& connection, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  connection.reset(raw);
  if (rc != SQLITE_OK) return raw ? Reason(raw) : "cannot open";
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 2000);
  return "";
}

// PRAGMA user_version, or -1 when it cannot be read.
int UserVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace

namespace {

bool Says(const std::string& error, int code) {
  return error.find(sqlite3_errstr(code)) != std::string::npos;
}

constexpr std::string_view kNewerSchema = "made by a newer sandbox";

// Why a database cannot be used as it is, when that is its content rather than the disk.
const char* SetAsideReason(const std::string& error) {
  if (Says(error, SQLITE_NOTADB) || Says(error, SQLITE_CORRUPT)) return "damaged";
  if (error.find(kNewerSchema) != std::string::npos) return "newer";
  return nullptr;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Renames the database and the files SQLite keeps beside it to NAME.WHY-TIME; the name of the
// database's own copy, or "" with `error` set.
std::string SetAside(const std::string& path, const char* why, std::string* error) {
  std::string suffix = std::string(".") + why + "-" + UtcStamp();
  for (int n = 2; std::filesystem::exists(path + suffix); ++n) {
    suffix = std::string(".") + why + "-" + UtcStamp() + "-" + std::to_string(n);
  }
  // The log first: a database moved without it would leave the log beside the new database.
  for (const char* extra : {"-wal", "-shm", ""}) {
    const std::string from = path + extra;
    if (::rename(from.c_str(), (from + suffix).c_str()) != 0 && errno != ENOENT) {
      *error = "cannot move " + from + " aside: " + std::strerror(errno);
      return "";
    }
  }
  return path + suffix;
}

}  // namespace

std::string StateDb::Advice(const std::string& error) {
  if (Says(error, SQLITE_FULL)) {
    return ". Free space on its disk and start again: every session it holds is kept (--reset "
           "would start from an empty store instead, for use on purpose only)";
  }
  if (const char* why = SetAsideReason(error)) {
    return std::string(". ") +
           (std::string_view(why) == "damaged" ? "It is damaged" : "It cannot be read here") +
           ": --reset moves it aside (as sandbox.db." + why +
           "-TIME, with its log) and starts from an empty store";
  }
  return " (--reset starts from an empty store)";
}

StateDb::OpenResult StateDb::Open(const std::string& path, bool reset) {
  // The folder's lock is held throughout, a damaged database's move aside included, so that a
  // second sandbox never sees the files half moved.
  std::string lockError;
  auto lock = StateFolderLock::Take(StateLockPath(path), &lockError);
  if (!lock) return {nullptr, path + ": " + lockError, ""};
  OpenResult result = OpenLocked(path, reset, lock);
  if (result.db || !reset) return result;
  const char* why = SetAsideReason(result.error);
  if (!why) return result;
  std::string error;
  const std::string aside = SetAside(path, why, &error);
  if (aside.empty()) return {nullptr, result.error + "; " + error, ""};
  const std::string found = result.error;
  result = OpenLocked(path, reset, lock);
  if (result.db) {
    result.notice =
        found + ": moved aside as " + aside + " (with its log); starting from an " + "empty store";
  }
  return result;
}

StateDb::OpenResult StateDb::OpenLocked(const std::string& path, bool reset,
                                        std::unique_ptr<StateFolderLock>& lock) {
  OpenResult result;
  std::unique_ptr<StateDb> db(new StateDb());
  db->path_ = path;
  const auto fail = [&](const std::string& why) {
    result.error = path + ": " + why;
    // The lock goes back to the caller, held until it has dealt with the files.
    lock = std::move(db->lock_);
    db.reset();
    return std::move(result);
  };
  if (auto e = db->TakeFile(lock); !e.empty()) return fail(e);
  if (auto e = Connect(path, db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !e.empty()) {
    return fail(e);
  }
  sqlite3* h = db->db_.get();
  // WAL with synchronous=NORMAL: a commit is in the log before its answer is sent, so a killed
  // process loses nothing it answered; only a power cut may lose the last few. Checkpoints are
  // the checkpointer thread's, never a writer's.
  if (auto e = Exec(h,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                    " PRAGMA wal_autocheckpoint=0;");
      !e.empty()) {
    return fail(e);
  }
  if (auto e = Exec(h, kWalSizeLimit); !e.empty()) return fail(e);
  // Debian's SQLite zeroes every deleted row and freed page, so each pruned log entry and
  // evicted session cost a page write of its own. FAST still clears what sits on pages being
  // written anyway; what stays on free pages is what the views showed (secrets never reach the
  // database) until the page is used again.
  if (auto e = Exec(h, "PRAGMA secure_delete=FAST;"); !e.empty()) return fail(e);
  // Foreign keys only once the schema is up to date: a step that makes a table again drops the
  // old one, and with them on that would delete what refers to it. (Inside a transaction the
  // pragma does nothing, so it cannot wait for the steps' own.)
  if (auto e = db->Migrate(reset); !e.empty()) return fail(e);
  if (auto e = Exec(h, "PRAGMA foreign_keys=ON;"); !e.empty()) return fail(e);
  if (auto e = db->Prepare(); !e.empty()) return fail(e);
  if (auto e = db->StartHelpers(); !e.empty()) return fail(e);
  result.db = std::move(db);
  return result;
}

std::string StateDb::TakeFile(std::unique_ptr<StateFolderLock>& lock) {
  // Taken before the file is touched, so that a second sandbox changes nothing of the first's.
  lock_ = std::move(lock);
  // Payers' names and addresses are in it: private like the rest of the state folder. SQLite
  // gives its log and index files the database's own mode.
  fileFd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fileFd_.valid()) return std::strerror(errno);
  ::fchmod(fileFd_.get(), 0600);
  return "";
}

std::string StateDb::Migrate(bool reset) {
  sqlite3* h = db_.get();
  Transaction tx(*this);
  if (!tx.error().empty()) return tx.error();
  const int version = UserVersion(h);
  if (version < 0) return Reason(h);
  if (version > kStateDbVersion) {
    return std::string(kNewerSchema) + " (schema " + std::to_string(version) + ", this one knows " +
           std::to_string(kStateDbVersion) + ")";
  }
  for (int v = version; v < kStateDbVersion; ++v) {
    if (auto e = Exec(h, kMigrations[v]); !e.empty()) return e;
  }
  if (version != kStateDbVersion) {
    // A pragma takes no bound value; the number is this build's own constant.
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kStateDbVersion);
    if (auto e = Exec(h, setVersion.c_str()); !e.empty()) return e;
  }
  if (reset) {
    if (auto e = Exec(h, kResetSql); !e.empty()) return e;
  }
  return tx.Commit();
}

std::string StateDb::StartHelpers() {
  for (auto* other : {&reader_, &checkpointer_}) {
    if (auto e = Connect(path_, *other, SQLITE_OPEN_READWRITE); !e.empty()) return e;
    // A connection that has read nothing yet does not know the database is in WAL mode, and
    // its checkpoints would do nothing at all.
    if (auto e = Exec(other->get(), "SELECT COUNT(*) FROM sqlite_schema;"); !e.empty()) return e;
    if (auto e = Exec(other->get(), kWalSizeLimit); !e.empty()) return e;
  }
  // A rewind holds every write back while it waits for readers; one from outside (a sqlite3
  // shell, say) is waited for briefly, and the rewind tried again at the next checkpoint.
  sqlite3_busy_timeout(checkpointer_.get(), 100);
  sqlite3_wal_hook(db_.get(), &StateDb::OnCommit, this);
  try {
    checkpointThread_ = std::thread([this] { CheckpointUntilStopped(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start its checkpointer: ") + e.what();
  }
  // From here on the writer's connection is the writer thread's alone.
  try {
    writerThread_ = std::thread([this] { WriteUntilStopped(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start its writer: ") + e.what();
  }
  return "";
}

std::string StateDb::Prepare() {
  sqlite3* h = db_.get();
  const auto make = [&](std::unique_ptr<Statement>& s, const char* sql) {
    s = std::make_unique<Statement>(h, sql);
    return s->error();
  };
  for (auto e : {
           make(begin_, "BEGIN IMMEDIATE"),
           make(commit_, "COMMIT"),
           make(rollback_, "ROLLBACK"),
           make(insertSession_,
                "INSERT INTO sessions (seq, id, state, invoiceno, created_ms, attempts,"
                " amount_cents, formname, transtype, first_name, last_name, address, city,"
                " state_name, zip, phone, email, client_transref, custom_field)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,"
                " ?17, ?18, ?19)"),
           make(setState_, "UPDATE sessions SET state = ?2 WHERE seq = ?1"),
           make(deleteSession_, "DELETE FROM sessions WHERE seq = ?1"),
           make(insertAttempt_,
                "INSERT INTO attempts (session_seq, number, time_ms, approved, gateid, authcode,"
                " declinestr, cardtype, cardname, last4, expmonth, expyear)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
           make(recordAttemptState_,
                "UPDATE sessions SET state = ?2, attempts = ?3 WHERE seq = ?1"),
           make(insertOutbox_,
                "INSERT INTO outbox (time_ms, channel, address, message, link, session_id)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
           make(pruneOutbox_, "DELETE FROM outbox WHERE seq <= (SELECT MAX(seq) FROM outbox) - ?1"),
           make(setMeta_,
                "INSERT INTO meta (key, value) VALUES (?1, ?2)"
                " ON CONFLICT (key) DO UPDATE SET value = excluded.value"),
           // All three in one step: they are written with nearly every commit.
           make(setCounters_,
                "INSERT INTO meta (key, value) VALUES ('next_seq', ?1), ('next_gateid', ?2),"
                " ('next_invoice', ?3) ON CONFLICT (key) DO UPDATE SET value = excluded.value"),
           make(insertRequest_,
                "INSERT INTO requests (seq, time_ms, peer, method, target, operation, status,"
                " duration_ms, request_type, request_body, request_size, reply_type, reply_body,"
                " reply_size, fault)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"),
           make(pruneRequests_, "DELETE FROM requests WHERE seq <= ?1"),
           make(insertFinding_,
                "INSERT INTO findings (seq, time_ms, check_id, severity, session_id, message,"
                " evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
           make(pruneFindings_, "DELETE FROM findings WHERE seq <= ?1"),
       }) {
    if (!e.empty()) return e;
  }
  return "";
}

int StateDb::SchemaVersion() {
  const std::lock_guard lock(readMutex_);
  return UserVersion(reader_.get());
}

std::string StateDb::Load(std::int64_t realNowMs, std::int64_t lifetimeMs, StoredState* out) {
  StateChange load;
  load.steps_.push_back([realNowMs, lifetimeMs, out](StateDb& db) {
    return db.LoadInTransaction(realNowMs, lifetimeMs, out);
  });
  return Write(std::move(load));
}

std::string StateDb::LoadInTransaction(std::int64_t realNowMs, std::int64_t lifetimeMs,
                                       StoredState* out) {
  // A create writes no counters: the newest session row carries its own seq and invoice, so
  // they are read before the expired rows go, and written back if those took the newest.
  std::optional<StoredCounters> newest;
  {
    Statement last(db_.get(), "SELECT seq, invoiceno FROM sessions ORDER BY seq DESC LIMIT 1");
    std::string error = last.Start();
    if (error.empty() && last.Step(&error)) {
      newest.emplace();
      newest->nextSeq = static_cast<std::uint64_t>(last.Int(0)) + 1;
      const std::string invoice = last.Text(1);
      std::uint64_t number = 0;
      const auto [end, ec] =
          std::from_chars(invoice.data(), invoice.data() + invoice.size(), number);
      if (ec == std::errc() && end == invoice.data() + invoice.size())
        newest->nextInvoice = number + 1;
    }
    if (!error.empty()) return error;
  }
  // Expiry is judged on the test clock as it was left, a frozen one included.
  StoredState state;
  if (auto e = LoadMeta(state); !e.empty()) return e;
  {
    const std::int64_t clockNow =
        (state.clockFrozenAtMs > 0 ? state.clockFrozenAtMs : realNowMs) + state.clockOffsetMs;
    // Their attempts go with them (the foreign key's cascade).
    Statement prune(db_.get(), "DELETE FROM sessions WHERE created_ms <= ?1");
    if (auto e = prune.Run(clockNow - lifetimeMs); !e.empty()) return e;
  }
  for (const auto read :
       {&StateDb::LoadSessions, &StateDb::LoadLastAttempts, &StateDb::LoadOutbox}) {
    if (auto e = (this->*read)(state); !e.empty()) return e;
  }
  if (newest) {
    StoredCounters c = state.counters.value_or(StoredCounters{});
    const bool behind = c.nextSeq < newest->nextSeq || c.nextInvoice < newest->nextInvoice;
    c.nextSeq = std::max(c.nextSeq, newest->nextSeq);
    c.nextInvoice = std::max(c.nextInvoice, newest->nextInvoice);
    if (behind || !state.counters) {
      if (auto e = WriteCounters(c); !e.empty()) return e;
    }
    state.counters = c;
  }
  *out = std::move(state);
  return "";
}

std::string StateDb::LoadMeta(StoredState& state) {
  Statement meta(db_.get(), "SELECT key, value FROM meta");
  std::string error = meta.Start();
  if (!error.empty()) return error;
  StoredCounters counters;
  bool anyCounter = false;
  while (meta.Step(&error)) {
    const std::string key = meta.Text(0);
    const auto value = meta.Int(1);
    if (key == "clock_offset_ms") {
      state.clockOffsetMs = value;
      continue;
    }
    if (key == "clock_frozen_at_ms") {
      state.clockFrozenAtMs = value;
      continue;
    }
    if (key == kFindingsDroppedKey) continue;  // the report's, read by ReadFindings
    anyCounter = true;
    if (key == "next_seq") counters.nextSeq = static_cast<std::uint64_t>(value);
    if (key == "next_gateid") counters.nextGateId = static_cast<std::uint64_t>(value);
    if (key == "next_invoice") counters.nextInvoice = static_cast<std::uint64_t>(value);
  }
  if (anyCounter) state.counters = counters;
  return error;
}

std::string StateDb::LoadSessions(StoredState& state) {
  Statement sessions(
      db_.get(),
      "SELECT seq, id, state, invoiceno, created_ms, attempts, amount_cents, formname, transtype,"
      " first_name, last_name, address, city, state_name, zip, phone, email, client_transref,"
      " custom_field FROM sessions ORDER BY seq");
  std::string error = sessions.Start();
  if (!error.empty()) return error;
  while (sessions.Step(&error)) {
    SessionView s;
    s.seq = static_cast<std::uint64_t>(sessions.Int(0));
    s.id = sessions.Text(1);
    const auto stateValue = sessions.Int(2);
    if (stateValue < 0 || stateValue > static_cast<int>(SessionState::kCancelled)) {
      return "session " + s.id + " has an unknown state " + std::to_string(stateValue);
    }
    s.state = static_cast<SessionState>(stateValue);
    s.invoiceno = sessions.Text(3);
    s.createdMs = sessions.Int(4);
    s.attempts = static_cast<int>(sessions.Int(5));
    NewSession& o = s.order;
    o.amountCents = sessions.Int(6);
    o.formname = sessions.Text(7);
    o.transtype = sessions.Text(8);
    o.first_name = sessions.Text(9);
    o.last_name = sessions.Text(10);
    o.address = sessions.Text(11);
    o.city = sessions.Text(12);
    o.state = sessions.Text(13);
    o.zip = sessions.Text(14);
    o.phone = sessions.Text(15);
    o.email = sessions.Text(16);
    o.client_transref = sessions.Text(17);
    o.MyCustomField = sessions.Text(18);
    state.sessions.push_back(std::move(s));
  }
  return error;
}

// The last attempt of each session is what replies and pages show.
std::string StateDb::LoadLastAttempts(StoredState& state) {
  Statement attempts(db_.get(),
                     "SELECT a.session_seq, a.approved, a.gateid, a.authcode, a.declinestr,"
                     " a.cardtype, a.cardname, a.last4, a.expmonth, a.expyear"
                     " FROM attempts a JOIN sessions s ON s.seq = a.session_seq"
                     " AND a.number = s.attempts ORDER BY a.session_seq");
  std::string error = attempts.Start();
  if (!error.empty()) return error;
  std::size_t at = 0;
  while (attempts.Step(&error)) {
    const auto seq = static_cast<std::uint64_t>(attempts.Int(0));
    while (at < state.sessions.size() && state.sessions[at].seq < seq) ++at;
    if (at == state.sessions.size() || state.sessions[at].seq != seq) continue;
    Attempt a;
    a.approved = attempts.Int(1) != 0;
    a.gateid = attempts.Text(2);
    a.authcode = attempts.Text(3);
    a.declinestr = attempts.Text(4);
    a.cardtype = attempts.Text(5);
    a.cardname = attempts.Text(6);
    a.last4 = attempts.Text(7);
    a.expmonth = attempts.Text(8);
    a.expyear = attempts.Text(9);
    state.sessions[at].lastAttempt = std::move(a);
  }
  return error;
}

std::string StateDb::LoadOutbox(StoredState& state) {
  Statement outbox(db_.get(),
                   "SELECT time_ms, channel, address, message, link, session_id FROM outbox"
                   " ORDER BY seq");
  std::string error = outbox.Start();
  if (!error.empty()) return error;
  while (outbox.Step(&error)) {
    state.outbox.push_back({outbox.Int(0), outbox.Text(1), outbox.Text(2), outbox.Text(3),
                            outbox.Text(4), outbox.Text(5)});
  }
  return error;
}

std::string StateDb::WriteCounters(const StoredCounters& c) {
  return setCounters_->Run(c.nextSeq, c.nextGateId, c.nextInvoice);
}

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
