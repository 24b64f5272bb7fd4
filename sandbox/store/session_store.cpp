#include "sandbox/store/session_store.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <utility>

#include "core/random_text.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

namespace {
constexpr std::size_t kSessionIdLength = 25;  // 25 x log2(57): about 145.8 bits
// Evicted and expired sessions deleted from the database in one go. Until then a crash leaves
// them there: a restart drops the expired ones as it loads and evicts the rest again with the
// next create, so at most this many come back, and nothing that was kept is lost.
constexpr std::size_t kRemovalBatch = 64;

// Runs an operation that answers through a callback and waits for its answer.
template <typename Result, typename Start>
Result Await(Start start) {
  auto answer = std::make_shared<std::promise<Result>>();
  auto later = answer->get_future();
  start([answer](Result result) { answer->set_value(std::move(result)); });
  return later.get();
}
}  // namespace

// A change that cannot be written is told to the operator, besides the client that asked for
// it; a database that went away has said so once already.
void SessionStore::Complain(const StateDb* db, const std::string& what, const std::string& why) {
  if (db && db->Lost()) return;
  std::fprintf(stderr, "paydemo_sandbox: cannot save %s: %s\n", what.c_str(), why.c_str());
}

struct SessionStore::Entry {
  SessionView session;
  std::chrono::steady_clock::time_point created;
  bool removed = false;  // evicted or expired while someone still holds it
  bool saving = false;   // created, and not shown before it is saved
  bool writing = false;  // a payment or cancellation of it is being saved
  bool told = false;     // finished, and a check has heard so
  std::chrono::steady_clock::time_point finishedAt;
  // Held checks of this session, so that an event wakes only the checks it concerns.
  struct Held {
    std::uint64_t token;
    bool waitForCompleted;
    Watcher watcher;
  };
  std::vector<Held> held;
};

class SessionStore::LockedCall {
 public:
  explicit LockedCall(SessionStore& store) : store_(store), lock_(store.mutex_) {}
  // Only unlocks. A call that leaves without Commit() (an exception on its way out) leaves what
  // it changed and the watchers it made due to the next call's commit.
  ~LockedCall() { assert(committed_ || std::uncaught_exceptions() > 0); }
  LockedCall(const LockedCall&) = delete;
  LockedCall& operator=(const LockedCall&) = delete;

  // Queues what the call changed in the database, still under the lock so that changes are
  // written in the order they were made, and unlocks. Once that is committed, on the database's
  // writer thread ("" or the reason it was not), `then` runs, and after it the watchers the call
  // made due; with nothing to write, both run here and now. Outside the lock either way: a
  // watcher may post its answer or even call the store again.
  template <typename Then>
  void Commit(Then then) {
    committed_ = true;
    std::vector<Due> due;
    due.swap(store_.due_);
    StateDb* db = store_.options_.db.get();
    if (db && !store_.change_->empty()) {
      auto change = std::exchange(store_.change_, std::make_unique<StateChange>());
      db->Submit(std::move(*change),
                 [then = std::move(then), due = std::move(due)](const std::string& error) mutable {
                   then(error);
                   for (auto& d : due) d.watcher(std::move(d.result));
                 });
      lock_.unlock();
      return;
    }
    lock_.unlock();
    then(std::string());
    for (auto& d : due) d.watcher(std::move(d.result));
  }
  // For a call with no answer of its own to wait for: what it wrote is the removal of sessions.
  // Nothing of the store is kept for the answer, which may come back after the store has gone
  // (a removal queued by the answer to its last write); the database is still there.
  void Commit() {
    Commit([db = store_.options_.db.get()](const std::string& error) {
      if (!error.empty()) Complain(db, "the removal of a session", error);
    });
  }

  // Until `done`, letting other calls in meanwhile.
  template <typename Predicate>
  void WaitUntil(Predicate done) {
    store_.written_.wait(lock_, done);
  }

 private:
  SessionStore& store_;
  std::unique_lock<std::mutex> lock_;
  bool committed_ = false;
};

const char* StateName(SessionState state) {
  switch (state) {
    case SessionState::kOpen:
      return "open";
    case SessionState::kDeclined:
      return "declined";
    case SessionState::kApproved:
      return "approved";
    case SessionState::kFailed:
      return "failed";
    case SessionState::kCancelled:
      return "cancelled";
  }
  return "open";
}

bool IsFinished(SessionState state) {
  return state == SessionState::kApproved || state == SessionState::kFailed ||
         state == SessionState::kCancelled;
}

SessionStore::SessionStore() : SessionStore(Options{}) {}
SessionStore::SessionStore(Options options)
    : options_(std::move(options)), change_(std::make_unique<StateChange>()) {}
SessionStore::~SessionStore() {
  Shutdown();  // which writes the deletes still waiting
  // The answers of writes still queued come back to this store: they must have come before it
  // goes. The writer answers in the order it was asked, so an empty change is a barrier (what
  // those answers queue in turn needs nothing of the store); its own result says nothing, so it
  // is dropped.
  if (options_.db) static_cast<void>(options_.db->Write(StateChange{}));
}

std::chrono::steady_clock::time_point SessionStore::RealSteadyNow() const {
  return options_.steadyNow ? options_.steadyNow() : std::chrono::steady_clock::now();
}

std::int64_t SessionStore::RealWallNowMs() const {
  if (options_.wallNowMs) return options_.wallNowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point SessionStore::SteadyNow() const {
  return (frozen_ ? frozen_->steady : RealSteadyNow()) + clockOffset_;
}

std::int64_t SessionStore::WallNowMs() const {
  return (frozen_ ? frozen_->wallMs : RealWallNowMs()) + clockOffset_.count();
}

std::string SessionStore::Load() {
  if (!options_.db) return "";
  StoredState stored;
  // Read before the lock is taken: whoever writes may answer other writes, and those take it.
  if (auto e = options_.db->Load(RealWallNowMs(), options_.lifetime.count(), &stored); !e.empty()) {
    return e;
  }
  LockedCall call(*this);
  clockOffset_ = std::chrono::milliseconds(stored.clockOffsetMs);
  if (stored.clockFrozenAtMs > 0) {
    // Stopped at a wall time of an earlier run; its steady time is as far back from now.
    frozen_ = Frozen{RealSteadyNow() - std::chrono::milliseconds(std::max<std::int64_t>(
                                           0, RealWallNowMs() - stored.clockFrozenAtMs)),
                     stored.clockFrozenAtMs};
  }
  if (stored.counters) {
    nextSeq_ = stored.counters->nextSeq;
    nextGateId_ = stored.counters->nextGateId;
    nextInvoice_ = stored.counters->nextInvoice;
  }
  // Ages carry over on the wall clock: the steady clock of an earlier run means nothing now.
  const auto steadyNow = SteadyNow();
  const std::int64_t wallNow = WallNowMs();
  for (SessionView& s : stored.sessions) {
    auto entry = std::make_shared<Entry>();
    entry->created =
        steadyNow - std::chrono::milliseconds(std::max<std::int64_t>(0, wallNow - s.createdMs));
    entry->session = std::move(s);
    nextSeq_ = std::max(nextSeq_, entry->session.seq + 1);
    byId_.emplace(entry->session.id, entry);
    all_.emplace(entry->session.seq, entry);
    // Whether a check heard of a loaded session's end is not kept, so it counts as unheard, and
    // its end as now.
    if (IsFinished(entry->session.state)) {
      MarkFinished(*entry);
    } else {
      open_.emplace(entry->session.seq, entry);
    }
  }
  for (OutboxEntry& o : stored.outbox) outbox_.push_back(std::move(o));
  while (outbox_.size() > options_.maxOutbox) outbox_.pop_front();
  ExpireDue();
  call.Commit();
  return "";
}

void SessionStore::Remove(std::uint64_t seq) {
  const auto it = all_.find(seq);
  if (it == all_.end()) return;
  EntryPtr entry = it->second;
  all_.erase(it);
  open_.erase(seq);
  if (entry->told) told_.erase({entry->finishedAt, seq});
  byId_.erase(entry->session.id);
  entry->removed = true;
  if (options_.db) {
    removals_.push_back(seq);
    if (removals_.size() >= kRemovalBatch) FlushRemovals();
  }
  // Told by whoever removed it, on its way out of the store.
  for (auto& held : entry->held) {
    watched_.erase(held.token);
    due_.push_back({std::move(held.watcher), CheckResult{std::nullopt, shuttingDown_}});
  }
  entry->held.clear();
}

void SessionStore::FlushRemovals() {
  if (removals_.empty()) return;
  for (const std::uint64_t seq : removals_) change_->DeleteSession(seq);
  removals_.clear();
  // A create writes no counters, since a restart reads them off the newest session; once that
  // may be deleted they go with the delete.
  change_->SetCounters({nextSeq_, nextGateId_, nextInvoice_});
}

void SessionStore::TakeDue(Entry& entry) {
  auto keep = entry.held.begin();
  for (auto& held : entry.held) {
    if (shuttingDown_ || HasNews(entry, held.waitForCompleted)) {
      watched_.erase(held.token);
      MarkTold(entry);
      due_.push_back({std::move(held.watcher), CheckResult{View(entry), shuttingDown_}});
    } else {
      *keep++ = std::move(held);
    }
  }
  entry.held.erase(keep, entry.held.end());
}

void SessionStore::ExpireDue() {
  // Sessions expire in creation order, so only the front can be due.
  const auto now = SteadyNow();
  while (!all_.empty() && now - all_.begin()->second->created >= options_.lifetime) {
    Remove(all_.begin()->first);
  }
}

SessionStore::EntryPtr SessionStore::Lookup(const std::string& id) {
  ExpireDue();
  const auto it = byId_.find(id);
  return it == byId_.end() || it->second->saving ? nullptr : it->second;
}

bool SessionStore::MakeRoom() {
  // Sessions being saved count: they are shown as soon as they are.
  while (!all_.empty() && all_.size() + pendingCreates_ >= options_.maxSessions) {
    // A finished session whose merchant has heard the end has nothing left to tell, so the
    // oldest of those goes first, once a repeated check has had time to come; then the oldest
    // open one, whose payer can be asked to start again.
    if (!told_.empty() && SteadyNow() - told_.begin()->first.first >= options_.keptFinished) {
      Remove(told_.begin()->first.second);
    } else if (!open_.empty()) {
      Remove(open_.begin()->first);
    } else {
      return false;
    }
  }
  return true;
}

void SessionStore::MarkFinished(Entry& entry) {
  open_.erase(entry.session.seq);
  entry.finishedAt = SteadyNow();
}

void SessionStore::MarkTold(Entry& entry) {
  if (entry.told || entry.removed || !IsFinished(entry.session.state)) return;
  const auto it = all_.find(entry.session.seq);
  if (it == all_.end()) return;
  entry.told = true;
  told_.emplace(std::make_pair(entry.finishedAt, entry.session.seq), it->second);
}

SessionView SessionStore::View(const Entry& entry) const { return entry.session; }

bool SessionStore::HasNews(const Entry& entry, bool waitForCompleted) {
  if (IsFinished(entry.session.state)) return true;
  return !waitForCompleted && entry.session.state == SessionState::kDeclined;
}

std::optional<std::string> SessionStore::Create(NewSession order) {
  return Await<Created>([&](CreateDone done) { Create(std::move(order), std::move(done)); }).id;
}

void SessionStore::Create(NewSession order, CreateDone done) {
  LockedCall call(*this);
  std::optional<std::string> id;
  // A repeat is next to impossible at this length, but it would merge two payers' sessions.
  do {
    id = RandomText(kSessionIdLength, kUnambiguousLettersAndDigits);
    if (!id) {
      call.Commit([done = std::move(done)](const std::string&) { done({}); });
      return;
    }
  } while (byId_.count(*id));
  // The evictions this needs are in the same transaction as the new session.
  ExpireDue();
  if (!MakeRoom()) {
    call.Commit([done = std::move(done)](const std::string&) { done({std::nullopt, true}); });
    return;
  }
  auto entry = std::make_shared<Entry>();
  entry->session.seq = nextSeq_++;
  entry->session.id = *id;
  entry->session.order = std::move(order);
  entry->session.invoiceno = std::to_string(nextInvoice_++);
  entry->created = SteadyNow();
  entry->session.createdMs = WallNowMs();
  byId_.emplace(entry->session.id, entry);
  if (!options_.db) {
    all_.emplace(entry->session.seq, entry);
    open_.emplace(entry->session.seq, entry);
    call.Commit([done = std::move(done), id](const std::string&) { done({id}); });
    return;
  }
  change_->InsertSession(entry->session);
  entry->saving = true;
  ++pendingCreates_;
  call.Commit([this, entry, done = std::move(done)](const std::string& error) {
    {
      LockedCall shown(*this);
      --pendingCreates_;
      entry->saving = false;
      if (error.empty()) {
        all_.emplace(entry->session.seq, entry);
        open_.emplace(entry->session.seq, entry);
      } else {
        byId_.erase(entry->session.id);
      }
      shown.Commit();
    }
    if (!error.empty()) Complain(options_.db.get(), "a new session", error);
    done(error.empty() ? Created{entry->session.id} : Created{});
  });
}

std::optional<SessionView> SessionStore::Find(const std::string& id) {
  LockedCall call(*this);
  std::optional<SessionView> found;
  if (const EntryPtr entry = Lookup(id)) found = View(*entry);
  call.Commit();
  return found;
}

SessionStore::CheckResult SessionStore::WaitForNews(
    const std::string& id, bool waitForCompleted, std::chrono::steady_clock::time_point deadline) {
  auto answer = std::make_shared<std::promise<CheckResult>>();
  auto later = answer->get_future();
  auto start = Watch(id, waitForCompleted,
                     [answer](CheckResult result) { answer->set_value(std::move(result)); });
  if (start.now) return std::move(*start.now);
  if (later.wait_until(deadline) != std::future_status::ready) {
    if (auto result = Unwatch(start.token)) return std::move(*result);
  }
  return later.get();
}

SessionStore::WatchStart SessionStore::Watch(const std::string& id, bool waitForCompleted,
                                             Watcher onNews) {
  LockedCall call(*this);
  WatchStart start = [&] {
    WatchStart start;
    const EntryPtr entry = Lookup(id);
    if (!entry) {
      start.now = CheckResult{std::nullopt, shuttingDown_};
      return start;
    }
    entry->session.checksMs.push_back(WallNowMs());
    auto& checks = entry->session.checksMs;
    if (checks.size() > options_.maxChecksKept) {
      checks.erase(checks.begin(),
                   checks.end() - static_cast<std::ptrdiff_t>(options_.maxChecksKept));
    }
    if (shuttingDown_ || HasNews(*entry, waitForCompleted)) {
      MarkTold(*entry);
      start.now = CheckResult{View(*entry), shuttingDown_};
      return start;
    }
    start.token = nextToken_++;
    entry->held.push_back({start.token, waitForCompleted, std::move(onNews)});
    watched_.emplace(start.token, entry);
    return start;
  }();
  call.Commit();
  return start;
}

std::optional<SessionStore::CheckResult> SessionStore::Unwatch(std::uint64_t token) {
  LockedCall call(*this);
  std::optional<CheckResult> result = [&]() -> std::optional<CheckResult> {
    const auto it = watched_.find(token);
    if (it == watched_.end()) return std::nullopt;
    const EntryPtr entry = it->second.lock();
    watched_.erase(it);
    if (!entry) return CheckResult{std::nullopt, shuttingDown_};
    std::erase_if(entry->held, [token](const Entry::Held& h) { return h.token == token; });
    CheckResult result{std::nullopt, shuttingDown_};
    if (!entry->removed) {
      MarkTold(*entry);
      result.session = View(*entry);
    }
    return result;
  }();
  call.Commit();
  return result;
}

std::size_t SessionStore::HeldChecks() {
  LockedCall call(*this);
  const std::size_t held = watched_.size();
  call.Commit();
  return held;
}

SessionStore::PayResult SessionStore::Pay(const std::string& id, Attempt attempt) {
  std::future<PayResult> later;
  {
    LockedCall call(*this);
    PayResult result;
    EntryPtr entry;
    // One change of a session at a time: a second attempt is judged on what the first left.
    call.WaitUntil([&] {
      entry = Lookup(id);
      return !entry || !entry->writing;
    });
    if (entry && (IsFinished(entry->session.state) || shuttingDown_)) {
      result.status = PayStatus::kNotPayable;
      result.session = View(*entry);
    }
    if (!entry || result.session) {
      call.Commit();
      return result;
    }
    attempt.gateid = std::to_string(nextGateId_++);
    const int attempts = entry->session.attempts + 1;
    SessionState state = SessionState::kDeclined;
    if (attempt.approved) {
      state = SessionState::kApproved;
      result.status = PayStatus::kApproved;
    } else if (attempts >= options_.attemptsAllowed) {
      state = SessionState::kFailed;
      result.status = PayStatus::kFailed;
    } else {
      result.status = PayStatus::kDeclined;
    }
    const auto apply = [this, entry, attempts, state](Attempt attempt) {
      entry->session.attempts = attempts;
      entry->session.state = state;
      entry->session.lastAttempt = std::move(attempt);
      if (!entry->removed && IsFinished(entry->session.state)) MarkFinished(*entry);
      TakeDue(*entry);
    };
    if (!options_.db) {
      apply(std::move(attempt));
      result.session = View(*entry);
      call.Commit();
      return result;
    }
    // Saved before it counts: a payer told "approved" must find the session paid after a restart,
    // and a merchant's check hears of it only then.
    change_->RecordAttempt(entry->session, attempts, state, attempt, WallNowMs());
    change_->SetCounters({nextSeq_, nextGateId_, nextInvoice_});
    entry->writing = true;
    auto answer = std::make_shared<std::promise<PayResult>>();
    later = answer->get_future();
    call.Commit([this, entry, apply, attempt = std::move(attempt), result,
                 answer](const std::string& error) mutable {
      {
        LockedCall saved(*this);
        entry->writing = false;
        written_.notify_all();
        if (error.empty()) {
          apply(std::move(attempt));
        } else {
          result.status = PayStatus::kNotSaved;
        }
        result.session = View(*entry);
        saved.Commit();
      }
      if (!error.empty()) Complain(options_.db.get(), "a payment attempt", error);
      answer->set_value(std::move(result));
    });
  }
  return later.get();
}

SessionStore::CancelStatus SessionStore::Cancel(const std::string& id,
                                                SessionState* finishedState) {
  std::future<CancelStatus> later;
  {
    LockedCall call(*this);
    EntryPtr entry;
    call.WaitUntil([&] {
      entry = Lookup(id);
      return !entry || !entry->writing;
    });
    if (!entry) {
      call.Commit();
      return CancelStatus::kUnknown;
    }
    if (IsFinished(entry->session.state)) {
      if (finishedState) *finishedState = entry->session.state;
      call.Commit();
      return CancelStatus::kAlreadyFinished;
    }
    const auto apply = [this, entry] {
      entry->session.state = SessionState::kCancelled;
      if (!entry->removed && IsFinished(entry->session.state)) MarkFinished(*entry);
      TakeDue(*entry);
    };
    if (!options_.db) {
      apply();
      call.Commit();
      return CancelStatus::kCancelled;
    }
    change_->SetState(entry->session.seq, SessionState::kCancelled);
    entry->writing = true;
    auto answer = std::make_shared<std::promise<CancelStatus>>();
    later = answer->get_future();
    call.Commit([this, entry, apply, answer](const std::string& error) {
      {
        LockedCall saved(*this);
        entry->writing = false;
        written_.notify_all();
        if (error.empty()) apply();
        saved.Commit();
      }
      if (!error.empty()) Complain(options_.db.get(), "a cancellation", error);
      answer->set_value(error.empty() ? CancelStatus::kCancelled : CancelStatus::kNotSaved);
    });
  }
  return later.get();
}

bool SessionStore::AddToOutbox(OutboxEntry entry) {
  std::future<bool> later;
  {
    LockedCall call(*this);
    entry.timeMs = WallNowMs();
    const auto apply = [this](OutboxEntry entry) {
      outbox_.push_back(std::move(entry));
      while (outbox_.size() > options_.maxOutbox) outbox_.pop_front();
    };
    if (!options_.db) {
      apply(std::move(entry));
      call.Commit();
      return true;
    }
    change_->AddToOutbox(entry, options_.maxOutbox);
    auto answer = std::make_shared<std::promise<bool>>();
    later = answer->get_future();
    call.Commit([this, apply, entry = std::move(entry), answer](const std::string& error) mutable {
      if (error.empty()) {
        LockedCall saved(*this);
        apply(std::move(entry));
        saved.Commit();
      } else {
        Complain(options_.db.get(), "an outbox entry", error);
      }
      answer->set_value(error.empty());
    });
  }
  return later.get();
}

bool SessionStore::Expire(const std::string& id) {
  LockedCall call(*this);
  const EntryPtr entry = Lookup(id);
  if (entry) {
    Remove(entry->session.seq);
    FlushRemovals();
  }
  call.Commit();
  return entry != nullptr;
}

std::string SessionStore::ChangeClock(
    const std::function<void(std::chrono::milliseconds&, std::optional<Frozen>&)>& change) {
  std::future<std::string> later;
  {
    LockedCall call(*this);  // the held checks of what expires are answered as it commits
    auto offset = clockOffset_;
    auto frozen = frozen_;
    change(offset, frozen);
    const auto apply = [this, offset, frozen] {
      clockOffset_ = offset;
      frozen_ = frozen;
      ExpireDue();  // and wakes the held checks of what expired
    };
    if (!options_.db) {
      apply();
      call.Commit();
      return "";
    }
    change_->SetClock(offset.count(), frozen ? frozen->wallMs : 0);
    auto answer = std::make_shared<std::promise<std::string>>();
    later = answer->get_future();
    call.Commit([this, apply, answer](const std::string& error) {
      if (error.empty()) {
        LockedCall saved(*this);
        apply();
        saved.Commit();
      }
      answer->set_value(error);
    });
  }
  return later.get();
}

std::string SessionStore::AdvanceClock(std::chrono::minutes by) {
  return ChangeClock([by](std::chrono::milliseconds& offset, std::optional<Frozen>&) {
    offset += std::chrono::duration_cast<std::chrono::milliseconds>(by);
  });
}

std::string SessionStore::SetClockOffset(std::chrono::milliseconds to) {
  return ChangeClock([this, to](std::chrono::milliseconds& offset, std::optional<Frozen>& frozen) {
    offset = to;
    if (frozen) frozen = Frozen{RealSteadyNow(), RealWallNowMs()};
  });
}

std::string SessionStore::FreezeClock(bool freeze) {
  return ChangeClock([this, freeze](std::chrono::milliseconds& offset,
                                    std::optional<Frozen>& frozen) {
    if (freeze && !frozen) {
      frozen = Frozen{RealSteadyNow(), RealWallNowMs()};
    } else if (!freeze && frozen) {
      // It runs on from where it stood: the time it stood still is taken off the offset.
      offset -=
          std::chrono::duration_cast<std::chrono::milliseconds>(RealSteadyNow() - frozen->steady);
      frozen.reset();
    }
  });
}

std::chrono::milliseconds SessionStore::ClockOffset() {
  std::lock_guard lock(mutex_);
  return clockOffset_;
}

SessionStore::ClockState SessionStore::Clock() {
  std::lock_guard lock(mutex_);
  return {clockOffset_, frozen_.has_value(), WallNowMs()};
}

SessionStore::ResetCounts SessionStore::Reset(bool keepOutbox, std::uint64_t requestsUpTo) {
  std::future<ResetCounts> later;
  {
    LockedCall call(*this);
    // Sessions still being saved were asked for after the reset's write was queued, or are
    // written before it and shown before it is applied: either way they are not in `all_`.
    const auto apply = [this, keepOutbox] {
      ResetCounts counts;
      counts.sessions = all_.size();
      counts.outbox = keepOutbox ? 0 : outbox_.size();
      for (auto& [seq, entry] : all_) {
        byId_.erase(entry->session.id);
        entry->removed = true;
        for (auto& held : entry->held) {
          watched_.erase(held.token);
          due_.push_back({std::move(held.watcher), CheckResult{std::nullopt, shuttingDown_, true}});
          ++counts.heldChecks;
        }
        entry->held.clear();
      }
      all_.clear();
      open_.clear();
      told_.clear();
      removals_.clear();  // their rows go with every other
      if (!keepOutbox) outbox_.clear();
      clockOffset_ = std::chrono::milliseconds(0);
      frozen_.reset();
      return counts;
    };
    if (!options_.db) {
      ResetCounts counts = apply();
      call.Commit();
      return counts;
    }
    FlushRemovals();  // written before the reset, so that nothing queued is left behind it
    change_->ClearAll({nextSeq_, nextGateId_, nextInvoice_}, !keepOutbox, requestsUpTo);
    auto answer = std::make_shared<std::promise<ResetCounts>>();
    later = answer->get_future();
    call.Commit([this, apply, answer](const std::string& error) {
      ResetCounts counts;
      if (error.empty()) {
        LockedCall saved(*this);
        counts = apply();
        saved.Commit();
      } else {
        counts.error = error;
      }
      answer->set_value(std::move(counts));
    });
  }
  return later.get();
}

std::vector<SessionView> SessionStore::Sessions() {
  return Page(0, std::numeric_limits<std::size_t>::max()).sessions;
}

SessionStore::SessionsPage SessionStore::Page(std::size_t offset, std::size_t limit) {
  LockedCall call(*this);
  ExpireDue();
  SessionsPage page;
  page.total = all_.size();
  if (offset < all_.size()) {
    page.sessions.reserve(std::min(limit, all_.size() - offset));
    auto it = std::next(all_.rbegin(), static_cast<std::ptrdiff_t>(offset));
    for (; it != all_.rend() && page.sessions.size() < limit; ++it) {
      page.sessions.push_back(View(*it->second));
    }
  }
  call.Commit();
  return page;
}

std::vector<OutboxEntry> SessionStore::Outbox() {
  LockedCall call(*this);
  std::vector<OutboxEntry> newestFirst(outbox_.rbegin(), outbox_.rend());
  call.Commit();
  return newestFirst;
}

void SessionStore::Shutdown() {
  LockedCall call(*this);
  shuttingDown_ = true;
  for (auto& [seq, entry] : all_) TakeDue(*entry);
  FlushRemovals();
  call.Commit();
}

void SessionStore::WithDatabase(const std::function<void(StateDb&)>& write) {
  if (options_.db) write(*options_.db);
}

}  // namespace paydemo::sandbox
