// What a change of the store writes: each step runs the writer's prepared statements.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

// The step holds its own copy of the view, because it runs later on the writer thread, when the
// caller's session may have changed or gone.
void StateChange::InsertSession(const SessionView& s) {
  steps_.push_back([s](StateDb& db) {
    const NewSession& o = s.order;
    // The arguments follow the statement's ?1 to ?19 by position: s.state, the session's state as
    // a number, is ?3, while o.state, part of the address, is ?14 (state_name).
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
    // The attempt count is set to `number`, not raised by one: recording attempt 3 leaves attempts
    // = 3 whatever stood there before.
    if (auto e = db.recordAttemptState_->Run(seq, static_cast<int>(state), number); !e.empty()) {
      return e;
    }
    // An UPDATE that matches no row still succeeds in SQLite, so only the row count shows a
    // missing session. It must be read before another statement changes rows on this connection.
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

// Unlike SetState, this does not check the row count, so a seq that has no row counts as success.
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
    // Runs after the insert so that the new row is the MAX(seq) it counts back from: with newest
    // seq 120 and `keep` 100, rows up to 20 go and 21 to 120 stay.
    return db.pruneOutbox_->Run(static_cast<std::uint64_t>(keep));
  });
}

// Leaves clock_frozen_at_ms as it is; SetClock writes both.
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
    // The counters are rows of meta too, so the clock's keys are named instead of emptying the
    // table.
    sql += " DELETE FROM meta WHERE key IN ('clock_offset_ms', 'clock_frozen_at_ms');";
    if (auto e = Exec(db.db_.get(), sql.c_str()); !e.empty()) return e;
    if (requestsUpTo == 0) return std::string();
    return db.pruneRequests_->Run(requestsUpTo);
  });
  // Set at once, not in a step, and replaces counters given to this change earlier.
  counters_ = counters;
}
}  // namespace paydemo::sandbox
