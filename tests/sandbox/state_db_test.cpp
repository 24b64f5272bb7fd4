// The durable store in-process: what a second store on the same database finds, what is pruned
// there, the schema's version and lock, and what a write that fails leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/form_encode.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/session_store.h"
#include "sandbox/store/state_db.h"
#include "tests/support/scratch_folder.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PayerCard Card(std::string_view digits) {
  PayerCard card;
  card.digits = std::string(digits);
  card.expMonth = 7;
  card.expYear = 2040;
  card.name = "Test Payer";
  card.brand = "VISA";
  return card;
}

// A fresh folder with one database path, and clocks that the test moves. Each Open() is a new
// run of the sandbox on the same file; the previous store and database must be gone first.
class DurableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { store.reset(); }

  SessionStore::Options Options(bool reset = false) {
    auto opened = StateDb::Open(path_, reset);
    EXPECT_NE(opened.db, nullptr) << opened.error;
    SessionStore::Options options;
    options.maxSessions = maxSessions;
    options.steadyNow = [this] { return steady; };
    options.wallNowMs = [this] { return wallMs; };
    options.db = std::move(opened.db);
    return options;
  }
  // Ends the store in place (its database closes with it) and starts the next run.
  void Restart(bool reset = false) {
    store.reset();
    // A new run has a new steady clock; only the wall clock carries ages over.
    steady = Clock::time_point() + 5h;
    store = std::make_unique<SessionStore>(Options(reset));
    ASSERT_EQ(store->Load(), "");
  }
  void Advance(std::chrono::milliseconds by) {
    steady += by;
    wallMs += by.count();
  }

  // Raw SQL on the test's side only, to set up a database that the store then meets.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string why = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }

  // The first column of the first row of a query, read on the test's side.
  std::int64_t Count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  testing::ScratchFolder scratch_{"paydemo-state"};
  std::optional<testing::ScratchFolder> crashCopy_;  // where a test's crashed files go on
  std::string dir_ = scratch_.path(), path_ = dir_ + "/sandbox.db";
  std::size_t maxSessions = 10000;
  Clock::time_point steady = Clock::time_point() + 1h;
  std::int64_t wallMs = 1'800'000'000'000;
  std::unique_ptr<SessionStore> store;
};

NewSession Order(std::int64_t cents, std::string name = "Bob") {
  NewSession order;
  order.amountCents = cents;
  order.formname = "Form1";
  order.transtype = "SALE";
  order.first_name = std::move(name);
  order.email = "payer@example.com";
  order.MyCustomField = "CustomValue";
  return order;
}

TEST_F(DurableStoreTest, ARestartFindsEverySessionAttemptAndLinkAsAnswered) {
  Restart();
  // A value full of SQL's own punctuation must come back as it went in.
  const std::string awkward = "O'Brien\"); DROP TABLE sessions; --\xC3\xA9";
  const auto open = *store->Create(Order(100, awkward));
  const auto declined = *store->Create(Order(250));
  const auto paid = *store->Create(Order(999));
  const auto cancelled = *store->Create(Order(5));
  ASSERT_EQ(store->Pay(declined, ChargeCard(Card(kDecliningTestCard))).status,
            SessionStore::PayStatus::kDeclined);
  ASSERT_EQ(store->Pay(paid, ChargeCard(Card(kDecliningTestCard))).status,
            SessionStore::PayStatus::kDeclined);
  ASSERT_EQ(store->Pay(paid, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kApproved);
  ASSERT_EQ(store->Cancel(cancelled), SessionStore::CancelStatus::kCancelled);
  ASSERT_TRUE(
      store->AddToOutbox({0, "E-mail", "payer@example.com", "Click to Pay", "link1", open}));
  Advance(1s);
  ASSERT_TRUE(store->AddToOutbox({0, "SMS", "5551234", "Pay here", "link2", paid}));
  const auto before = store->Sessions();
  const auto outboxBefore = store->Outbox();

  Advance(10min);
  Restart();
  const auto after = store->Sessions();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(before[i].id);
    const SessionView &a = after[i], &b = before[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.attempts, b.attempts);
    EXPECT_EQ(a.invoiceno, b.invoiceno);
    EXPECT_EQ(a.createdMs, b.createdMs);
    EXPECT_EQ(a.order.amountCents, b.order.amountCents);
    EXPECT_EQ(a.order.first_name, b.order.first_name);
    EXPECT_EQ(a.order.email, b.order.email);
    EXPECT_EQ(a.order.MyCustomField, b.order.MyCustomField);
    ASSERT_EQ(a.lastAttempt.has_value(), b.lastAttempt.has_value());
    if (a.lastAttempt) {
      EXPECT_EQ(a.lastAttempt->approved, b.lastAttempt->approved);
      EXPECT_EQ(a.lastAttempt->gateid, b.lastAttempt->gateid);
      EXPECT_EQ(a.lastAttempt->authcode, b.lastAttempt->authcode);
      EXPECT_EQ(a.lastAttempt->declinestr, b.lastAttempt->declinestr);
      EXPECT_EQ(a.lastAttempt->last4, b.lastAttempt->last4);
      EXPECT_EQ(a.lastAttempt->expmonth, "07");
    }
  }
  EXPECT_EQ(store->Find(open)->order.first_name, awkward);
  const auto outbox = store->Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].channel, "SMS");
  EXPECT_EQ(outbox[0].timeMs, outboxBefore[0].timeMs);
  EXPECT_EQ(outbox[1].link, "link1");
  EXPECT_EQ(outbox[1].sessionId, open);

  // The sessions go on where they stopped: the declined one can still be paid, the finished
  // ones not, and nothing handed out before is handed out again.
  EXPECT_EQ(store->Pay(declined, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kApproved);
  EXPECT_EQ(store->Pay(paid, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kNotPayable);
  EXPECT_EQ(store->Cancel(cancelled), SessionStore::CancelStatus::kAlreadyFinished);
  const auto newer = *store->Create(Order(1));
  EXPECT_GT(std::stoll(store->Find(newer)->invoiceno), std::stoll(before.front().invoiceno));
  EXPECT_GT(std::stoll(store->Find(declined)->lastAttempt->gateid),
            std::stoll(store->Find(paid)->lastAttempt->gateid));
  EXPECT_EQ(store->Sessions().front().id, newer);  // still newest first
}

TEST_F(DurableStoreTest, AHeldCheckAfterARestartWakesOnThePayment) {
  Restart();
  const auto id = *store->Create(Order(100));
  Restart();
  auto check = std::async(std::launch::async,
                          [&] { return store->WaitForNews(id, true, Clock::now() + 30s); });
  ASSERT_EQ(check.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(store->Pay(id, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kApproved);
  ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(check.get().session->state, SessionState::kApproved);
}

// Expiry and eviction leave the database as they leave memory: a later run does not bring a
// dropped session back.
TEST_F(DurableStoreTest, ExpiredAndEvictedSessionsAreGoneFromTheDatabaseToo) {
  maxSessions = 3;
  Restart();
  const auto old = *store->Create(Order(1));
  Advance(40min);
  const auto paid = *store->Create(Order(2));
  store->Pay(paid, ChargeCard(Card(kApprovingTestCard)));
  ASSERT_TRUE(store->WaitForNews(paid, true, std::chrono::steady_clock::now()).session);
  const auto open = *store->Create(Order(3));
  Advance(10min);
  const auto fourth = *store->Create(Order(4));  // full: the checked finished one makes room
  EXPECT_FALSE(store->Find(paid));
  Restart();
  EXPECT_FALSE(store->Find(paid));
  EXPECT_TRUE(store->Find(old));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts"), 0);  // the evicted one's went with it

  // An hour after its creation, also while no sandbox ran.
  store.reset();
  Advance(20min);
  Restart();
  EXPECT_FALSE(store->Find(old));
  EXPECT_TRUE(store->Find(open));
  EXPECT_TRUE(store->Find(fourth));
  Restart();
  EXPECT_EQ(store->Sessions().size(), 2u);
}

// A crash: the files as the running store left them, without its way out, copied to a folder
// of their own where the next run starts.
TEST_F(DurableStoreTest, AfterACrashTheBoundHoldsAndNoNumberIsGivenTwice) {
  maxSessions = 3;
  Restart();
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) ids.push_back(*store->Create(Order(i)));
  EXPECT_EQ(store->Find(ids.back())->invoiceno, "100010");
  const std::string copy = crashCopy_.emplace("paydemo-crash").path();
  ASSERT_FALSE(copy.empty());
  for (const char* file : {"/sandbox.db", "/sandbox.db-wal"}) {
    std::filesystem::copy_file(dir_ + file, copy + file);
  }
  std::filesystem::remove_all(dir_);
  dir_ = copy;
  path_ = copy + "/sandbox.db";
  Restart();
  // Evicted sessions whose deletes had not been written yet may come back until the next create
  // makes room again; the newest ones are all there.
  const auto next = *store->Create(Order(11));
  EXPECT_EQ(store->Sessions().size(), 3u);
  for (const auto& id : {ids[8], ids[9], next}) EXPECT_TRUE(store->Find(id)) << id;
  EXPECT_EQ(store->Find(next)->invoiceno, "100011");

  // Every session expired while no sandbox ran, so no row tells the last numbers any more.
  store.reset();
  Advance(2h);
  Restart();
  EXPECT_TRUE(store->Sessions().empty());
  EXPECT_EQ(store->Find(*store->Create(Order(12)))->invoiceno, "100012");
  Restart();
  EXPECT_EQ(store->Find(*store->Create(Order(13)))->invoiceno, "100013");
}

TEST_F(DurableStoreTest, TheTestClockExpiresSessionsAndSurvivesARestart) {
  Restart();
  const auto old = *store->Create(Order(1));
  auto check = std::async(std::launch::async,
                          [&] { return store->WaitForNews(old, true, Clock::now() + 30s); });
  ASSERT_EQ(check.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(store->AdvanceClock(59min), "");
  EXPECT_TRUE(store->Find(old));
  const auto young = *store->Create(Order(2));
  ASSERT_EQ(store->AdvanceClock(1min), "");
  // The held check hears at once that its session is gone.
  ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(check.get().session);
  EXPECT_FALSE(store->Find(old));
  EXPECT_EQ(store->Find(young)->createdMs, wallMs + std::chrono::milliseconds(59min).count());

  Restart();
  EXPECT_EQ(store->ClockOffset(), 60min);
  EXPECT_TRUE(store->Find(young));
  ASSERT_EQ(store->AdvanceClock(59min), "");
  EXPECT_FALSE(store->Find(young));
}

// A frozen clock stands still through real hours and a restart, moves only when told, and runs
// on from where it stood once unfrozen.
TEST_F(DurableStoreTest, AFrozenClockKeepsSessionsUntilMovedOrUnfrozen) {
  Restart();
  const auto kept = *store->Create(Order(1));
  ASSERT_EQ(store->AdvanceClock(5min), "");
  ASSERT_EQ(store->FreezeClock(true), "");
  const std::int64_t stood = store->Clock().nowMs;
  EXPECT_EQ(stood, wallMs + std::chrono::milliseconds(5min).count());
  Advance(2h);
  EXPECT_TRUE(store->Find(kept));
  EXPECT_EQ(store->Clock().nowMs, stood);

  // The start after it judges expiry on the frozen clock too, and keeps it frozen.
  Restart();
  Advance(3h);
  EXPECT_TRUE(store->Find(kept));
  EXPECT_TRUE(store->Clock().frozen);
  EXPECT_EQ(store->Clock().nowMs, stood);
  const auto later = *store->Create(Order(2));
  EXPECT_EQ(store->Find(later)->createdMs, stood);

  ASSERT_EQ(store->AdvanceClock(55min), "");  // 60 min after `kept` was made
  EXPECT_FALSE(store->Find(kept));
  EXPECT_TRUE(store->Clock().frozen);

  ASSERT_EQ(store->FreezeClock(false), "");
  EXPECT_EQ(store->Clock().nowMs, stood + std::chrono::milliseconds(55min).count());
  Advance(4min);
  EXPECT_TRUE(store->Find(later));
  Advance(1min);
  EXPECT_FALSE(store->Find(later));

  // Set while frozen: it stands at now plus the offset.
  ASSERT_EQ(store->FreezeClock(true), "");
  ASSERT_EQ(store->SetClockOffset(0min), "");
  EXPECT_EQ(store->Clock().nowMs, wallMs);
  Advance(1h);
  EXPECT_EQ(store->Clock().nowMs, wallMs - std::chrono::milliseconds(1h).count());
  ASSERT_EQ(store->FreezeClock(false), "");
  ASSERT_EQ(store->SetClockOffset(0min), "");
  EXPECT_EQ(store->Clock().nowMs, wallMs);
  EXPECT_FALSE(store->Clock().frozen);
}

TEST_F(DurableStoreTest, ResetStartsEmptyAndTheOutboxKeepsItsBound) {
  Restart();
  const auto id = *store->Create(Order(1));
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(store->AddToOutbox({0, "SMS", std::to_string(i), "m", "l", id}));
  }
  Restart();
  const auto outbox = store->Outbox();
  ASSERT_EQ(outbox.size(), 1000u);
  EXPECT_EQ(outbox.front().address, "1004");
  EXPECT_EQ(outbox.back().address, "5");
  ASSERT_EQ(store->AdvanceClock(5min), "");

  Restart(/*reset=*/true);
  EXPECT_TRUE(store->Sessions().empty());
  EXPECT_TRUE(store->Outbox().empty());
  EXPECT_EQ(store->ClockOffset(), 0ms);
}

TEST_F(DurableStoreTest, TheDatabaseIsVersionedPrivateAndHeldByOneSandbox) {
  {
    auto first = StateDb::Open(path_);
    ASSERT_NE(first.db, nullptr) << first.error;
    EXPECT_EQ(first.db->SchemaVersion(), kStateDbVersion);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto second = StateDb::Open(path_);
    EXPECT_EQ(second.db, nullptr);
    EXPECT_NE(second.error.find("in use by another sandbox"), std::string::npos) << second.error;
  }
  // Once the first is closed the file is free again; a database from a newer build is refused
  // with its version named, and --reset is the way out.
  Sql("PRAGMA user_version = " + std::to_string(kStateDbVersion + 1));
  const auto newer = StateDb::Open(path_);
  EXPECT_EQ(newer.db, nullptr);
  EXPECT_NE(newer.error.find("newer sandbox (schema " + std::to_string(kStateDbVersion + 1)),
            std::string::npos)
      << newer.error;
}

// A database that cannot be used as it stands is told apart from a full disk; --reset moves it
// aside, whatever it holds, and starts empty, while a full disk is to be freed, not reset.
TEST_F(DurableStoreTest, ResetMovesADamagedOrNewerDatabaseAsideAndAFullDiskIsNotReset) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* aside;  // the suffix the moved file's name starts with
  };
  const auto garble = [](const std::string& file, std::streamoff at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  };
  const Case cases[] = {
      {.name = "garbage over the file", .spoil = [&] { garble(path_, 0); }, .aside = ".damaged-"},
      {.name = "a newer schema",
       .spoil = [&] { Sql("PRAGMA user_version = " + std::to_string(kStateDbVersion + 1)); },
       .aside = ".newer-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Restart();
    const auto id = *store->Create(Order(1));
    store.reset();
    c.spoil();

    const auto refused = StateDb::Open(path_);
    ASSERT_EQ(refused.db, nullptr);
    const std::string advice = StateDb::Advice(refused.error);
    EXPECT_NE(advice.find("--reset moves it aside (as sandbox.db" + std::string(c.aside)),
              std::string::npos)
        << refused.error << advice;
    EXPECT_EQ(advice.find("Free space"), std::string::npos) << advice;

    const auto reset = StateDb::Open(path_, true);
    ASSERT_NE(reset.db, nullptr) << reset.error;
    EXPECT_NE(reset.notice.find("moved aside as " + path_ + c.aside), std::string::npos)
        << reset.notice;
    std::size_t aside = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
      aside += f.path().filename().string().starts_with("sandbox.db" + std::string(c.aside));
    }
    EXPECT_GE(aside, 1u);
    SessionStore::Options options;
    options.db = std::shared_ptr<StateDb>(reset.db.get(), [](StateDb*) {});
    {
      SessionStore fresh(std::move(options));
      ASSERT_EQ(fresh.Load(), "");
      EXPECT_FALSE(fresh.Find(id));
    }
  }

  // SQLite's own words for a full disk: free space first, a reset only on purpose.
  const std::string full = StateDb::Advice(path_ + ": " + sqlite3_errstr(SQLITE_FULL));
  EXPECT_TRUE(full.starts_with(". Free space")) << full;
  EXPECT_NE(full.find("every session it holds is kept"), std::string::npos) << full;
}

// A state database as the schema before this one left it, dumped from one that sandbox wrote
// (its clock moved 5 minutes), with a declined session and an open one added.
constexpr const char* kSchema2Database = R"sql(
BEGIN TRANSACTION;
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO meta VALUES('clock_offset_ms',300000);
INSERT INTO meta VALUES('next_gateid',7000002);
INSERT INTO meta VALUES('next_invoice',100003);
INSERT INTO meta VALUES('next_seq',3);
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
INSERT INTO sessions VALUES(1,'KEPTDECLINEDSESSIONAAAAAA',1,'100001',1799999940000,1,1250,'Form1','SALE','Ann','Lee','1 Main St','Springfield','IL','62701','5551234','ann@example.com','T-1','CustomValue');
INSERT INTO sessions VALUES(2,'KEPTOPENSESSIONBBBBBBBBBB',0,'100002',1799999950000,0,300,'Form1','SALE','Bob','','','','','','','','T-2','');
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
INSERT INTO attempts VALUES(1,1,1799999945000,0,'7000001','','Declined','VISA','Ann Lee','0002','07','2040');
CREATE TABLE outbox (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms    INTEGER NOT NULL,
  channel    TEXT NOT NULL,
  address    TEXT NOT NULL,
  message    TEXT NOT NULL,
  link       TEXT NOT NULL,
  session_id TEXT NOT NULL
);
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
DELETE FROM sqlite_sequence;
CREATE INDEX sessions_by_created ON sessions (created_ms);
PRAGMA user_version=2;
COMMIT;
)sql";

TEST_F(DurableStoreTest, ADatabaseOfTheSchemaBeforeIsBroughtUpToDateWithNothingLost) {
  Sql(kSchema2Database);
  Restart();
  const auto declined = store->Find("KEPTDECLINEDSESSIONAAAAAA");
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->state, SessionState::kDeclined);
  EXPECT_EQ(declined->attempts, 1);
  EXPECT_EQ(declined->invoiceno, "100001");
  EXPECT_EQ(declined->order.amountCents, 1250);
  EXPECT_EQ(declined->order.city, "Springfield");
  EXPECT_EQ(declined->order.MyCustomField, "CustomValue");
  ASSERT_TRUE(declined->lastAttempt);
  EXPECT_EQ(declined->lastAttempt->declinestr, "Declined");
  EXPECT_EQ(declined->lastAttempt->last4, "0002");
  EXPECT_TRUE(store->Find("KEPTOPENSESSIONBBBBBBBBBB"));
  EXPECT_EQ(store->ClockOffset(), 5min);

  // It goes on where it stopped: the counters carry over, and an attempt joins the earlier one.
  const auto created = *store->Create(Order(1));
  EXPECT_EQ(store->Find(created)->invoiceno, "100003");
  const auto paid = store->Pay("KEPTDECLINEDSESSIONAAAAAA", ChargeCard(Card(kApprovingTestCard)));
  ASSERT_EQ(paid.status, SessionStore::PayStatus::kApproved);
  EXPECT_EQ(paid.session->lastAttempt->gateid, "7000002");
  Restart();
  EXPECT_EQ(store->Find("KEPTDECLINEDSESSIONAAAAAA")->state, SessionState::kApproved);
  EXPECT_EQ(store->Sessions().size(), 3u);

  // Foreign keys are on again once it is: sessions pruned at start take their attempts along.
  store.reset();
  Advance(61min);
  Restart();
  EXPECT_TRUE(store->Sessions().empty());
  store.reset();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts"), 0);
  EXPECT_EQ(Count("PRAGMA user_version"), kStateDbVersion);
}

// A sandbox that runs for weeks: the write-ahead log is folded back into the database while
// writes go on, so neither grows without bound; evictions are saved with the creates that
// caused them.
TEST_F(DurableStoreTest, TheWriteAheadLogStaysBoundedWhileSessionsPourIn) {
  maxSessions = 5000;
  Restart();
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<int> failed{0};
  std::atomic<std::uintmax_t> largestLog{0};
  std::vector<std::thread> creators;
  creators.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store->Create(Order(i))) ++failed;
        if (t == 0 && i % 250 == 0) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(path_ + "-wal", ec);
          if (!ec && size > largestLog) largestLog = size;
        }
      }
    });
  }
  for (auto& c : creators) c.join();
  EXPECT_EQ(failed, 0);
  EXPECT_LT(largestLog, 64u << 20) << "largest " << largestLog;
  EXPECT_GT(std::filesystem::file_size(path_), 512u << 10);  // the sessions reached the database
  Restart();
  EXPECT_EQ(store->Sessions().size(), 5000u);
  EXPECT_LT(std::filesystem::file_size(path_ + "-wal"), 32u << 20);
}

// The file deleted, or another put in its place, under a running sandbox: what it would write
// there is lost to every later run, so nothing more is answered as saved, and the operator
// reads why once.
TEST_F(DurableStoreTest, ADeletedOrReplacedDatabaseRefusesEveryWrite) {
  const std::function<void(const std::string&)> cases[] = {
      [](const std::string& path) { std::filesystem::remove(path); },
      [this](const std::string& path) {
        const std::string other = dir_ + "/other.db";
        std::ofstream(other) << "another file";
        std::filesystem::rename(other, path);
      },
  };
  for (const auto& damage : cases) {
    Restart(/*reset=*/true);
    const auto id = *store->Create(Order(1));
    damage(path_);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store->Create(Order(2)));
    EXPECT_EQ(store->Pay(id, ChargeCard(Card(kApprovingTestCard))).status,
              SessionStore::PayStatus::kNotSaved);
    EXPECT_FALSE(store->AddToOutbox({0, "SMS", "5551234", "m", "l", id}));
    EXPECT_FALSE(store->Create(Order(3)));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(path_ + " was deleted or replaced"), std::string::npos) << said;
    EXPECT_EQ(store->Find(id)->state, SessionState::kOpen);
    EXPECT_EQ(store->Sessions().size(), 1u);
    store.reset();
    std::filesystem::remove(path_);
  }
}

// A write that fails must not be answered as if it had happened: the store keeps nothing of it
// in memory either, so what a client is told and what a restart finds agree.
class UnsavableStoreTest : public DurableStoreTest {
 protected:
  // One open session in a database that refuses every further write, as a full disk would.
  std::string SetUpRefusingDatabase() {
    Restart();
    auto id = *store->Create(Order(100));
    store.reset();
    for (const char* table : {"sessions", "attempts", "outbox"}) {
      Sql(std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " + table +
          " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }
    Sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON sessions"
        " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    return id;
  }
};

TEST_F(UnsavableStoreTest, AChangeThatCannotBeSavedDoesNotHappen) {
  const auto id = SetUpRefusingDatabase();
  Restart();
  EXPECT_FALSE(store->Create(Order(1)));
  EXPECT_EQ(store->Sessions().size(), 1u);
  EXPECT_FALSE(store->AddToOutbox({0, "SMS", "5551234", "m", "l", id}));
  EXPECT_TRUE(store->Outbox().empty());
  EXPECT_EQ(store->Pay(id, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kNotSaved);
  EXPECT_EQ(store->Cancel(id), SessionStore::CancelStatus::kNotSaved);
  const auto session = store->Find(id);
  EXPECT_EQ(session->state, SessionState::kOpen);
  EXPECT_EQ(session->attempts, 0);
  EXPECT_FALSE(session->lastAttempt);
}

}  // namespace
}  // namespace paydemo::sandbox

namespace paydemo::sandbox {
namespace {

// Until it goes out of scope, no file of this process grows past `path`'s present size, as on a
// full disk: a write past the limit fails (and the signal it would also send is ignored).
class FilesCannotGrow {
 public:
  explicit FilesCannotGrow(const std::string& path) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit full = before_;
    full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path));
    ::setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FilesCannotGrow() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, signal_);
  }
  FilesCannotGrow(const FilesCannotGrow&) = delete;
  FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

 private:
  rlimit before_{};
  sighandler_t signal_ = SIG_DFL;
};

// A commit refused for want of space makes /healthz answer 503 for as long as nothing can be
// written, and 200 again once writes go through, before any client has changed anything: a
// sandbox that nobody calls reads healthy once its disk has room again.
TEST_F(DurableStoreTest, HealthComesBackOnceTheDiskTakesWritesAgain) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  config.baseUrl = "https://127.0.0.1:8443";
  config.store = Options();
  SandboxService service(config);
  ASSERT_EQ(service.store().Load(), "");
  const auto health = [&] { return service.Handle({"GET", "/healthz", {}, "", "127.0.0.1"}); };
  const auto create = [&] {
    const HttpAnswer answer = service.Handle(
        {"POST",
         std::string(kCreateSessionPath),
         {},
         DirectCreateSessionBody({"1032", "228226448", "74", "123456", "", "SALE", "1.00", "1"},
                                 service.config().codePage),
         "127.0.0.1"});
    ReplyReader reader;
    return reader.Load(answer.body) ? reader.NodeText(ServiceReply::response) : answer.body;
  };
  ASSERT_EQ(create(), "Success");  // the write-ahead log has frames: the next ones go after them
  EXPECT_EQ(health().status, 200);
  {
    const FilesCannotGrow full(path_ + "-wal");
    EXPECT_EQ(create(), "Error");
    for (int i = 0; i < 2; ++i) {
      const HttpAnswer refused = health();
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body.rfind("cannot save changes: ", 0), 0u) << refused.body;
    }
    EXPECT_EQ(service.store().Sessions().size(), 1u);
  }
  const HttpAnswer again = health();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "ok\n");
  EXPECT_EQ(create(), "Success");
}

// What a client hears when its change cannot be saved: never "Success", and a payer is told
// the attempt did not count.
TEST_F(UnsavableStoreTest, TheServiceSaysSoInsteadOfSuccess) {
  const auto id = SetUpRefusingDatabase();
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  config.baseUrl = "https://127.0.0.1:8443";
  config.store = Options();
  SandboxService service(config);
  ASSERT_EQ(service.store().Load(), "");
  const auto& cp = service.config().codePage;

  struct Case {
    std::string_view path;
    std::string body;
    const char* description;
  };
  const Case cases[] = {
      {.path = kCreateSessionPath,
       .body = DirectCreateSessionBody(
           {"1032", "228226448", "74", "123456", "", "SALE", "1.00", "1"}, cp),
       .description = "The sandbox could not create the session (its log says why)"},
      {.path = kSendSessionPath,
       .body = SendSessionBody("1032", "123456", id, "Pay", "", "payer@example.com", cp),
       .description = "The sandbox could not keep the link in its outbox (its log says why)"},
      {.path = kCancelSessionPath,
       .body = CancelSessionBody("1032", "123456", id, cp),
       .description = "The sandbox could not save the cancellation (its log says why)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpAnswer answer =
        service.Handle({"POST", std::string(c.path), {}, c.body, "127.0.0.1"});
    ReplyReader reader;
    ASSERT_TRUE(reader.Load(answer.body)) << answer.body;
    EXPECT_EQ(reader.NodeText(ServiceReply::response), "Error");
    EXPECT_EQ(reader.NodeText(ServiceReply::description), c.description);
  }

  const std::string card = "sessionid=" + id +
                           "&card_number=4111111111111111&exp_month=12&exp_year=2040&cvv=123"
                           "&name_on_card=Test+Payer";
  const HttpAnswer paid =
      service.Handle({"POST", std::string(kShowSessionPath), {}, card, "127.0.0.1"});
  EXPECT_EQ(paid.status, 503);
  EXPECT_NE(paid.body.find("could not save this attempt"), std::string::npos) << paid.body;
  EXPECT_EQ(service.store().Find(id)->state, SessionState::kOpen);
}

}  // namespace
}  // namespace paydemo::sandbox
