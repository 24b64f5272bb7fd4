// The state database's life: opening it (a damaged or newer one moved aside on a reset), its
// connections and prepared statements, its helper threads, and closing it.

#include "sandbox/store/state_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "sandbox/store/sql_statement.h"

namespace paydemo::sandbox {

namespace {

// See the checkpointer (state_checkpointer.cpp) for the bounds of the write-ahead log.
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit=50331648;";

}  // namespace

void StateDb::Close(sqlite3* db) { sqlite3_close_v2(db); }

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
  // Commits are over: the log's bookkeeping must not outlive the threads it wakes.
  if (db_) sqlite3_wal_hook(db_.get(), nullptr, nullptr);
  // The rest goes in the members' order (state_db.h): the statements, then the connections, then
  // the file and the folder's lock.
}

SqlTransaction StateDb::Begin() {
  return SqlTransaction(db_.get(), {begin_.get(), commit_.get(), rollback_.get()});
}

std::string StateDb::Health() {
  if (auto e = CheckFileIsOurs(); !e.empty()) return e;
  {
    const std::lock_guard lock(commitErrorMutex_);
    if (commitError_.empty()) return "";
  }
  // Only a commit that goes through clears a refused one's error, and a sandbox that nobody
  // calls makes none: its disk freed, it would read unhealthy for ever. So the probe commits a
  // row of its own, taken out again in the same transaction: the page it dirties must be
  // written all the same, as a client's change would need.
  StateChange probe;
  probe.steps_.push_back([](StateDb& db) {
    return Exec(db.db_.get(),
                "INSERT INTO meta (key, value) VALUES ('health_probe', 0)"
                " ON CONFLICT (key) DO UPDATE SET value = excluded.value;"
                " DELETE FROM meta WHERE key = 'health_probe';");
  });
  (void)Write(std::move(probe));
  const std::lock_guard lock(commitErrorMutex_);
  return commitError_;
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

}  // namespace

namespace {

bool Says(const std::string& error, int code) {
  return error.find(sqlite3_errstr(code)) != std::string::npos;
}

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
}  // namespace paydemo::sandbox
