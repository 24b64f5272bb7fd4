#pragma once
// The state database's prepared statement and transaction, shared by the units that hold its SQL
// (state_*.cpp, request_rows.cpp, finding_rows.cpp). Private to the store: nothing outside it
// includes this.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace paydemo::sandbox {

inline std::string Reason(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs fixed SQL that takes no values (schema, pragmas, transaction control).
inline std::string Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string reason = message ? message : Reason(db);
  sqlite3_free(message);
  return reason;
}

// A prepared statement, reset after each use so that it can be run again.
class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      error_ = Reason(db);
      stmt_ = nullptr;
    }
  }
  ~SqlStatement() { sqlite3_finalize(stmt_); }
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  const std::string& error() const { return error_; }

  // Binds the values to ?1, ?2, ... in order and steps until done.
  template <typename... Values>
  [[nodiscard]] std::string Run(const Values&... values) {
    if (auto e = Start(values...); !e.empty()) return e;
    int rc;
    do rc = sqlite3_step(stmt_);
    while (rc == SQLITE_ROW);
    std::string e = rc == SQLITE_DONE ? "" : Reason(db_);
    sqlite3_reset(stmt_);
    return e;
  }

  // For reads: bind, then Step() until it is false.
  template <typename... Values>
  [[nodiscard]] std::string Start(const Values&... values) {
    if (!stmt_) return error_;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? Bind(++index, values) : rc), ...);
    return rc == SQLITE_OK ? "" : Reason(db_);
  }
  // True while there is a row; `error` is set when stepping failed.
  bool Step(std::string* error) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) *error = Reason(db_);
    sqlite3_reset(stmt_);
    return false;
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }

 private:
  int Bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
  int Bind(int index, std::uint64_t value) {
    return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  }
  int Bind(int index, int value) { return sqlite3_bind_int64(stmt_, index, value); }
  int Bind(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }
  int Bind(int index, bool value) { return sqlite3_bind_int(stmt_, index, value ? 1 : 0); }
  int Bind(int index, std::string_view value) {
    return sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  }
  int Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  int Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// BEGIN IMMEDIATE .. COMMIT, rolled back on every path that does not commit. The writer's three
// statements are prepared once, since parsing them cost as much as a small write; before they are
// (the schema's steps) the SQL is run as it stands.
class SqlTransaction {
 public:
  struct Prepared {
    SqlStatement* begin = nullptr;
    SqlStatement* commit = nullptr;
    SqlStatement* rollback = nullptr;
  };
  SqlTransaction(sqlite3* db, Prepared prepared) : db_(db), prepared_(prepared) {
    error_ = Run(prepared_.begin, "BEGIN IMMEDIATE");
  }
  ~SqlTransaction() {
    // A rollback that fails leaves nothing to do: SQLite rolls back what it cannot keep.
    if (error_.empty() && !committed_) static_cast<void>(Run(prepared_.rollback, "ROLLBACK"));
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  const std::string& error() const { return error_; }
  [[nodiscard]] std::string Commit() {
    std::string e = Run(prepared_.commit, "COMMIT");
    committed_ = e.empty();
    return e;
  }

 private:
  std::string Run(SqlStatement* prepared, const char* sql) {
    return prepared ? prepared->Run() : Exec(db_, sql);
  }
  sqlite3* db_;
  Prepared prepared_;
  std::string error_;
  bool committed_ = false;
};

}  // namespace paydemo::sandbox
