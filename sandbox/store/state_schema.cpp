// The state database's schema: the step of each version, and bringing a database up to date.

#include <sqlite3.h>

#include <iterator>
#include <string>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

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

// PRAGMA user_version, or -1 when it cannot be read.
int UserVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace

std::string StateDb::Migrate(bool reset) {
  sqlite3* h = db_.get();
  SqlTransaction tx = Begin();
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

int StateDb::SchemaVersion() {
  const std::lock_guard lock(readMutex_);
  return UserVersion(reader_.get());
}
}  // namespace paydemo::sandbox
