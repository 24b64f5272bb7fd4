// Reading the state database back at start: the meta values, the sessions with their last
// attempts, and the outbox, after the sessions that expired meanwhile are dropped.

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

// Runs the load as one queued change and blocks until the writer thread has committed or failed
// it, so the captured `out` stays valid throughout. Called from the writer thread itself, it would
// wait for ever. The deletes and counter updates share one transaction with the reads.
std::string StateDb::Load(std::int64_t realNowMs, std::int64_t lifetimeMs, StoredState* out) {
  StateChange load;
  load.steps_.push_back([realNowMs, lifetimeMs, out](StateDb& db) {
    return db.LoadInTransaction(realNowMs, lifetimeMs, out);
  });
  return Write(std::move(load));
}

// Builds the result in a local StoredState and moves it to `*out` only at the end: a failed read
// leaves `*out` alone, and a second run, after another change in the batch failed, starts afresh.
// An error returned here also rolls back the prune. The commit comes later still, so `*out` counts
// only once Load returns "".
std::string StateDb::LoadInTransaction(std::int64_t realNowMs, std::int64_t lifetimeMs,
                                       StoredState* out) {
  // A create writes no counters: the newest session row carries its own seq and invoice, so
  // they are read before the expired rows go, and written back if those took the newest.
  std::optional<StoredCounters> newest;
  {
    Statement last(db_.get(), "SELECT seq, invoiceno FROM sessions ORDER BY seq DESC LIMIT 1");
    std::string error = last.Start();
    // False means no row or an error, and `error` tells them apart: an empty table leaves `newest`
    // unset.
    if (error.empty() && last.Step(&error)) {
      newest.emplace();
      newest->nextSeq = static_cast<std::uint64_t>(last.Int(0)) + 1;
      const std::string invoice = last.Text(1);
      std::uint64_t number = 0;
      const auto [end, ec] =
          std::from_chars(invoice.data(), invoice.data() + invoice.size(), number);
      // Only an invoice that is a number to its last character counts: "1007" gives 1008, while
      // "1007A", "" or an overflowing number leaves the default, and the maximum taken below then
      // falls back on the stored counter.
      if (ec == std::errc() && end == invoice.data() + invoice.size())
        newest->nextInvoice = number + 1;
    }
    if (!error.empty()) return error;
  }
  // Expiry is judged on the test clock as it was left, a frozen one included.
  StoredState state;
  // Must come before the prune, whose cutoff needs the clock offset and the frozen time.
  if (auto e = LoadMeta(state); !e.empty()) return e;
  {
    const std::int64_t clockNow =
        (state.clockFrozenAtMs > 0 ? state.clockFrozenAtMs : realNowMs) + state.clockOffsetMs;
    // Their attempts go with them (the foreign key's cascade).
    Statement prune(db_.get(), "DELETE FROM sessions WHERE created_ms <= ?1");
    // With the clock frozen at 5000000, an offset of 60000 and a lifetime of 3600000, the cutoff
    // is 1460000; a session created exactly then goes too.
    if (auto e = prune.Run(clockNow - lifetimeMs); !e.empty()) return e;
  }
  // Sessions come first, because LoadLastAttempts attaches its rows to the ones already in
  // `state`.
  for (const auto read :
       {&StateDb::LoadSessions, &StateDb::LoadLastAttempts, &StateDb::LoadOutbox}) {
    if (auto e = (this->*read)(state); !e.empty()) return e;
  }
  if (newest) {
    // Each counter only moves forward: a stored nextSeq of 40 with a newest session 41 becomes 42.
    // The gate ID counter has no counterpart in `newest` and is kept as it is.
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
  // Left unset when the table holds no counters, so that the caller can tell this from stored
  // ones; a counter without a row keeps its default.
  if (anyCounter) state.counters = counters;
  return error;
}

std::string StateDb::LoadSessions(StoredState& state) {
  // The columns are read by position below, so the list and the indexes must change together.
  // LoadLastAttempts relies on the order by seq.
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
    // Checked before the cast, with kCancelled taken as the highest value: a state added after it
    // would be refused here, and one bad row fails the whole load.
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
  // A session's attempt count doubles as the number of its last attempt: with attempts at 3, the
  // join picks row 3.
  Statement attempts(db_.get(),
                     "SELECT a.session_seq, a.approved, a.gateid, a.authcode, a.declinestr,"
                     " a.cardtype, a.cardname, a.last4, a.expmonth, a.expyear"
                     " FROM attempts a JOIN sessions s ON s.seq = a.session_seq"
                     " AND a.number = s.attempts ORDER BY a.session_seq");
  std::string error = attempts.Start();
  if (!error.empty()) return error;
  // Both lists ascend by seq, so one forward pass pairs them: for sessions 3, 5, 9 and attempts of
  // 5 and 9, `at` goes from 0 to 1 to 2.
  std::size_t at = 0;
  while (attempts.Step(&error)) {
    const auto seq = static_cast<std::uint64_t>(attempts.Int(0));
    while (at < state.sessions.size() && state.sessions[at].seq < seq) ++at;
    // Without this check an attempt with no loaded session would land on the next session or past
    // the end.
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
    // Filled by position, so the SELECT list must keep the order of the entry's fields.
    state.outbox.push_back({outbox.Int(0), outbox.Text(1), outbox.Text(2), outbox.Text(3),
                            outbox.Text(4), outbox.Text(5)});
  }
  return error;
}
}  // namespace paydemo::sandbox
