#include "sandbox/session_store.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iterator>
#include <limits>

#include "sandbox/random_text.h"
#include "sandbox/scenarios.h"
#include "sandbox/state_db.h"

namespace paydemo::sandbox {

namespace {
constexpr std::size_t kSessionIdLength = 25;  // 25 x log2(57): about 145.8 bits

// A change that is already answered but cannot be written (an eviction, say) is told to the
// operator; it is not a reason to refuse the request that caused it.
void Complain(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "paydemo_sandbox: cannot save %s: %s\n", what.c_str(), why.c_str());
}
}  // namespace

struct SessionStore::Entry {
  std::uint64_t seq = 0;
  std::string id;
  SessionState state = SessionState::kOpen;
  NewSession order;
  std::string invoiceno;
  int attempts = 0;
  std::optional<Attempt> lastAttempt;
  std::chrono::steady_clock::time_point created;
  std::int64_t createdMs = 0;
  std::deque<std::int64_t> checksMs;
  bool removed = false;  // evicted or expired while someone still holds it
  // Held checks of this session, so that an event wakes only the checks it concerns.
  struct Held {
    std::uint64_t token;
    bool waitForCompleted;
    Watcher watcher;
  };
  std::vector<Held> held;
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
SessionStore::SessionStore(Options options) : options_(std::move(options)) {}
SessionStore::~SessionStore() { Shutdown(); }

std::chrono::steady_clock::time_point SessionStore::SteadyNow() const {
  return (options_.steadyNow ? options_.steadyNow() : std::chrono::steady_clock::now()) +
         clockOffset_;
}

std::int64_t SessionStore::WallNowMs() const {
  if (options_.wallNowMs) return options_.wallNowMs() + clockOffset_.count();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch() + clockOffset_)
      .count();
}

std::string SessionStore::Load() {
  if (!options_.db) return "";
  std::lock_guard lock(mutex_);
  StoredState stored;
  // The offset is not known before reading, so expiry is judged again once it is.
  if (auto e = options_.db->Load(WallNowMs() - options_.lifetime.count(), &stored); !e.empty()) {
    return e;
  }
  clockOffset_ = std::chrono::milliseconds(stored.clockOffsetMs);
  if (stored.counters) {
    nextSeq_ = stored.counters->nextSeq;
    nextGateId_ = stored.counters->nextGateId;
    nextInvoice_ = stored.counters->nextInvoice;
  }
  // Ages carry over on the wall clock: the steady clock of an earlier run means nothing now.
  const auto steadyNow = SteadyNow();
  const std::int64_t wallNow = WallNowMs();
  for (StoredSession& s : stored.sessions) {
    auto entry = std::make_shared<Entry>();
    entry->seq = s.seq;
    entry->id = std::move(s.id);
    entry->state = s.state;
    entry->order = std::move(s.order);
    entry->invoiceno = std::move(s.invoiceno);
    entry->attempts = s.attempts;
    entry->lastAttempt = std::move(s.lastAttempt);
    entry->createdMs = s.createdMs;
    entry->created =
        steadyNow - std::chrono::milliseconds(std::max<std::int64_t>(0, wallNow - s.createdMs));
    nextSeq_ = std::max(nextSeq_, entry->seq + 1);
    byId_.emplace(entry->id, entry);
    all_.emplace(entry->seq, entry);
    MarkFinished(*entry);
  }
  for (OutboxEntry& o : stored.outbox) outbox_.push_back(std::move(o));
  while (outbox_.size() > options_.maxOutbox) outbox_.pop_front();
  ExpireDue();
  return "";
}

void SessionStore::Remove(std::uint64_t seq) {
  const auto it = all_.find(seq);
  if (it == all_.end()) return;
  EntryPtr entry = it->second;
  all_.erase(it);
  finished_.erase(seq);
  byId_.erase(entry->id);
  entry->removed = true;
  if (options_.db) {
    if (auto e = options_.db->DeleteSession(seq); !e.empty())
      Complain("the removal of a session", e);
  }
  // Watchers of a session that goes are told at the next event that takes the due list; here
  // there is none, so they are called by whoever removed it, through orphaned_.
  for (auto& held : entry->held) {
    watched_.erase(held.token);
    due_.push_back({std::move(held.watcher), CheckResult{std::nullopt, shuttingDown_}});
  }
  entry->held.clear();
}

class SessionStore::Section {
 public:
  explicit Section(SessionStore& store) : store_(store), lock_(store.mutex_) {}
  ~Section() {
    std::vector<Due> due;
    due.swap(store_.due_);
    lock_.unlock();
    // Outside the lock: a watcher may post its answer or even call the store again.
    for (auto& d : due) d.watcher(std::move(d.result));
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  SessionStore& store_;
  std::unique_lock<std::mutex> lock_;
};

void SessionStore::TakeDue(Entry& entry) {
  auto keep = entry.held.begin();
  for (auto& held : entry.held) {
    if (shuttingDown_ || HasNews(entry, held.waitForCompleted)) {
      watched_.erase(held.token);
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
  return it == byId_.end() ? nullptr : it->second;
}

void SessionStore::MakeRoom() {
  while (!all_.empty() && all_.size() >= options_.maxSessions) {
    // A finished session has nothing left to tell anyone but its merchant's last check, so the
    // oldest of those goes first; only a store full of open sessions drops an open one.
    Remove(finished_.empty() ? all_.begin()->first : finished_.begin()->first);
  }
}

void SessionStore::MarkFinished(Entry& entry) {
  if (IsFinished(entry.state)) finished_.emplace(entry.seq, byId_.at(entry.id));
}

SessionView SessionStore::View(const Entry& entry) const {
  SessionView view;
  view.id = entry.id;
  view.state = entry.state;
  view.order = entry.order;
  view.invoiceno = entry.invoiceno;
  view.attempts = entry.attempts;
  view.lastAttempt = entry.lastAttempt;
  view.createdMs = entry.createdMs;
  view.checksMs.assign(entry.checksMs.begin(), entry.checksMs.end());
  return view;
}

bool SessionStore::HasNews(const Entry& entry, bool waitForCompleted) {
  if (IsFinished(entry.state)) return true;
  return !waitForCompleted && entry.state == SessionState::kDeclined;
}

std::optional<std::string> SessionStore::Create(NewSession order) {
  Section section(*this);
  std::optional<std::string> id;
  // A repeat is next to impossible at this length, but it would merge two payers' sessions.
  do {
    id = RandomText(kSessionIdLength, kUnambiguousLettersAndDigits);
    if (!id) return std::nullopt;
  } while (byId_.count(*id));
  ExpireDue();
  MakeRoom();
  auto entry = std::make_shared<Entry>();
  entry->seq = nextSeq_++;
  entry->id = *id;
  entry->order = std::move(order);
  entry->invoiceno = std::to_string(nextInvoice_++);
  entry->created = SteadyNow();
  entry->createdMs = WallNowMs();
  if (options_.db) {
    StoredSession stored;
    stored.seq = entry->seq;
    stored.id = entry->id;
    stored.state = entry->state;
    stored.order = entry->order;
    stored.invoiceno = entry->invoiceno;
    stored.createdMs = entry->createdMs;
    if (auto e = options_.db->InsertSession(stored, {nextSeq_, nextGateId_, nextInvoice_});
        !e.empty()) {
      Complain("a new session", e);
      return std::nullopt;
    }
  }
  byId_.emplace(entry->id, entry);
  all_.emplace(entry->seq, entry);
  return id;
}

std::optional<SessionView> SessionStore::Find(const std::string& id) {
  Section section(*this);
  const EntryPtr entry = Lookup(id);
  if (!entry) return std::nullopt;
  return View(*entry);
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
  Section section(*this);
  WatchStart start;
  const EntryPtr entry = Lookup(id);
  if (!entry) {
    start.now = CheckResult{std::nullopt, shuttingDown_};
    return start;
  }
  entry->checksMs.push_back(WallNowMs());
  while (entry->checksMs.size() > options_.maxChecksKept) entry->checksMs.pop_front();
  if (shuttingDown_ || HasNews(*entry, waitForCompleted)) {
    start.now = CheckResult{View(*entry), shuttingDown_};
    return start;
  }
  start.token = nextToken_++;
  entry->held.push_back({start.token, waitForCompleted, std::move(onNews)});
  watched_.emplace(start.token, entry);
  return start;
}

std::optional<SessionStore::CheckResult> SessionStore::Unwatch(std::uint64_t token) {
  Section section(*this);
  const auto it = watched_.find(token);
  if (it == watched_.end()) return std::nullopt;
  const EntryPtr entry = it->second.lock();
  watched_.erase(it);
  if (!entry) return CheckResult{std::nullopt, shuttingDown_};
  std::erase_if(entry->held, [token](const Entry::Held& h) { return h.token == token; });
  CheckResult result{std::nullopt, shuttingDown_};
  if (!entry->removed) result.session = View(*entry);
  return result;
}

std::size_t SessionStore::HeldChecks() {
  Section section(*this);
  return watched_.size();
}

SessionStore::PayResult SessionStore::Pay(const std::string& id, const PayerCard& card) {
  Section section(*this);
  PayResult result;
  const EntryPtr entry = Lookup(id);
  if (!entry) return result;
  if (IsFinished(entry->state) || shuttingDown_) {
    result.status = PayStatus::kNotPayable;
    result.session = View(*entry);
    return result;
  }
  Attempt attempt;
  const auto decline = DeclineFor(card.digits);
  attempt.approved = !decline;
  attempt.gateid = std::to_string(nextGateId_++);
  attempt.cardtype = card.brand;
  attempt.cardname = card.name;
  attempt.last4 = card.digits.substr(card.digits.size() - 4);
  char month[8];
  std::snprintf(month, sizeof month, "%02d", card.expMonth);
  attempt.expmonth = month;
  attempt.expyear = std::to_string(card.expYear);
  if (attempt.approved) {
    attempt.authcode = RandomText(6, kUpperLettersAndDigits).value_or("000000");
  } else {
    attempt.declinestr = std::string(*decline);
  }
  const int attempts = entry->attempts + 1;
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
  // Saved before it counts: a payer told "approved" must find the session paid after a restart.
  if (options_.db) {
    StoredSession stored;
    stored.seq = entry->seq;
    stored.id = entry->id;
    stored.state = state;
    stored.attempts = attempts;
    if (auto e = options_.db->RecordAttempt(stored, attempt, WallNowMs(),
                                            {nextSeq_, nextGateId_, nextInvoice_});
        !e.empty()) {
      Complain("a payment attempt", e);
      result.status = PayStatus::kNotSaved;
      result.session = View(*entry);
      return result;
    }
  }
  entry->attempts = attempts;
  entry->state = state;
  entry->lastAttempt = std::move(attempt);
  MarkFinished(*entry);
  TakeDue(*entry);
  result.session = View(*entry);
  return result;
}

SessionStore::CancelStatus SessionStore::Cancel(const std::string& id,
                                                SessionState* finishedState) {
  Section section(*this);
  const EntryPtr entry = Lookup(id);
  if (!entry) return CancelStatus::kUnknown;
  if (IsFinished(entry->state)) {
    if (finishedState) *finishedState = entry->state;
    return CancelStatus::kAlreadyFinished;
  }
  if (options_.db) {
    if (auto e = options_.db->SetState(entry->seq, SessionState::kCancelled); !e.empty()) {
      Complain("a cancellation", e);
      return CancelStatus::kNotSaved;
    }
  }
  entry->state = SessionState::kCancelled;
  MarkFinished(*entry);
  TakeDue(*entry);
  return CancelStatus::kCancelled;
}

bool SessionStore::AddToOutbox(OutboxEntry entry) {
  Section section(*this);
  entry.timeMs = WallNowMs();
  if (options_.db) {
    if (auto e = options_.db->AddToOutbox(entry, options_.maxOutbox); !e.empty()) {
      Complain("an outbox entry", e);
      return false;
    }
  }
  outbox_.push_back(std::move(entry));
  while (outbox_.size() > options_.maxOutbox) outbox_.pop_front();
  return true;
}

bool SessionStore::Expire(const std::string& id) {
  Section section(*this);
  const EntryPtr entry = Lookup(id);
  if (!entry) return false;
  Remove(entry->seq);
  return true;
}

std::string SessionStore::AdvanceClock(std::chrono::minutes by) {
  Section section(*this);  // the held checks of what expires are answered on the way out
  const auto offset = clockOffset_ + std::chrono::duration_cast<std::chrono::milliseconds>(by);
  if (options_.db) {
    if (auto e = options_.db->SetClockOffset(offset.count()); !e.empty()) return e;
  }
  clockOffset_ = offset;
  ExpireDue();  // and wakes the held checks of what expired
  return "";
}

std::chrono::milliseconds SessionStore::ClockOffset() {
  std::lock_guard lock(mutex_);
  return clockOffset_;
}

std::vector<SessionView> SessionStore::Sessions() {
  return Page(0, std::numeric_limits<std::size_t>::max()).sessions;
}

SessionStore::SessionsPage SessionStore::Page(std::size_t offset, std::size_t limit) {
  Section section(*this);
  ExpireDue();
  SessionsPage page;
  page.total = all_.size();
  if (offset >= all_.size()) return page;
  page.sessions.reserve(std::min(limit, all_.size() - offset));
  auto it = std::next(all_.rbegin(), static_cast<std::ptrdiff_t>(offset));
  for (; it != all_.rend() && page.sessions.size() < limit; ++it) {
    page.sessions.push_back(View(*it->second));
  }
  return page;
}

std::vector<OutboxEntry> SessionStore::Outbox() {
  Section section(*this);
  return {outbox_.rbegin(), outbox_.rend()};
}

void SessionStore::Shutdown() {
  Section section(*this);
  shuttingDown_ = true;
  for (auto& [seq, entry] : all_) TakeDue(*entry);
}

void SessionStore::WithDatabase(const std::function<void(StateDb&)>& write) {
  if (!options_.db) return;
  std::lock_guard lock(mutex_);
  write(*options_.db);
}

}  // namespace paydemo::sandbox
