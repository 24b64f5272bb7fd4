// The sandbox's session memory, in-process: the rules that are hard to reach through a running
// server (eviction order, expiry, attempt counting, held checks and their watchers, IDs).

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "sandbox/service/payer_card.h"
#include "sandbox/store/session_store.h"
#include "tests/sandbox/store_fixtures.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A full store never drops a finished session whose merchant has not heard of its end: the
// create is refused instead. Heard-of ends go once they are ten minutes old, before open sessions.
TEST(SessionStoreTest, FullStoreKeepsFinishedSessionsUntilCheckedAndTenMinutesOld) {
  ManualClock clock;
  SessionStore store(clock.Options(3));
  const auto isFull = [&] {
    SessionStore::Created created;
    store.Create(Order(), [&](SessionStore::Created c) { created = std::move(c); });
    return created.storeFull && !created.id;
  };
  const auto paid = *store.Create(Order());
  store.Pay(paid, ChargeCard(Card(kApprovingTestCard)));
  const auto checked = *store.Create(Order());
  ASSERT_EQ(store.Cancel(checked), SessionStore::CancelStatus::kCancelled);
  ASSERT_TRUE(store.Watch(checked, true, [](const SessionStore::CheckResult&) {}).now);
  const auto open = *store.Create(Order());

  // The heard-of end is too recent: the open session makes room.
  const auto second = *store.Create(Order());
  EXPECT_FALSE(store.Find(open));
  EXPECT_TRUE(store.Find(checked));
  clock.now += 10min;
  const auto third = *store.Create(Order());
  EXPECT_FALSE(store.Find(checked));

  // Only unheard ends left: refused, and the paid session still answers its check.
  store.Pay(second, ChargeCard(Card(kApprovingTestCard)));
  store.Pay(third, ChargeCard(Card(kApprovingTestCard)));
  EXPECT_TRUE(isFull());
  EXPECT_EQ(store.Sessions().size(), 3u);
  const auto check = store.WaitForNews(paid, true, Clock::now());
  ASSERT_TRUE(check.session);
  EXPECT_EQ(check.session->state, SessionState::kApproved);
  // Heard now, and ended long enough ago.
  EXPECT_FALSE(isFull());
  EXPECT_FALSE(store.Find(paid));
  EXPECT_TRUE(store.Find(second));
  EXPECT_TRUE(store.Find(third));
}

TEST(SessionStoreTest, SessionsExpireAnHourAfterCreation) {
  ManualClock clock;
  SessionStore store(clock.Options());
  const auto old = *store.Create(Order());
  clock.now += 30min;
  const auto newer = *store.Create(Order());
  clock.now += 30min - 1ms;
  EXPECT_TRUE(store.Find(old));
  clock.now += 1ms;
  EXPECT_FALSE(store.Find(old));
  EXPECT_TRUE(store.Find(newer));
  EXPECT_EQ(store.Pay(old, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kUnknown);
  EXPECT_EQ(store.Cancel(old), SessionStore::CancelStatus::kUnknown);
}

TEST(SessionStoreTest, ThreeDeclinesEndTheSessionAndNothingChangesItAfterwards) {
  SessionStore store;
  const auto id = *store.Create(Order());
  EXPECT_EQ(store.Pay(id, ChargeCard(Card(kDecliningTestCard))).status,
            SessionStore::PayStatus::kDeclined);
  EXPECT_EQ(store.Pay(id, ChargeCard(Card(kDecliningTestCard))).status,
            SessionStore::PayStatus::kDeclined);
  const auto last = store.Pay(id, ChargeCard(Card(kDecliningTestCard)));
  EXPECT_EQ(last.status, SessionStore::PayStatus::kFailed);
  EXPECT_EQ(last.session->state, SessionState::kFailed);
  EXPECT_EQ(last.session->attempts, 3);
  EXPECT_EQ(store.Pay(id, ChargeCard(Card(kApprovingTestCard))).status,
            SessionStore::PayStatus::kNotPayable);
  SessionState finished = SessionState::kOpen;
  EXPECT_EQ(store.Cancel(id, &finished), SessionStore::CancelStatus::kAlreadyFinished);
  EXPECT_EQ(finished, SessionState::kFailed);
}

// Which states a check hears about at once, with and without waitforcompleted.
TEST(SessionStoreTest, ChecksAnswerAtOnceOnlyWhenThereIsNews) {
  struct Case {
    const char* name;
    std::vector<std::string_view> cards{};  // attempts made before the check
    bool cancel = false;
    bool waitForCompleted = false;
    bool answersAtOnce = false;
  };
  const Case cases[] = {
      {.name = "open"},
      {.name = "open, for completion", .waitForCompleted = true},
      {.name = "declined once", .cards = {kDecliningTestCard}, .answersAtOnce = true},
      {.name = "declined once, for completion",
       .cards = {kDecliningTestCard},
       .waitForCompleted = true},
      {.name = "declined three times, for completion",
       .cards = {kDecliningTestCard, kDecliningTestCard, kDecliningTestCard},
       .waitForCompleted = true,
       .answersAtOnce = true},
      {.name = "approved after a decline",
       .cards = {kDecliningTestCard, kApprovingTestCard},
       .waitForCompleted = true,
       .answersAtOnce = true},
      {.name = "cancelled", .cancel = true, .waitForCompleted = true, .answersAtOnce = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    const auto id = *store.Create(Order());
    for (auto card : c.cards) store.Pay(id, ChargeCard(Card(card)));
    if (c.cancel) store.Cancel(id);
    const auto started = Clock::now();
    const auto result = store.WaitForNews(id, c.waitForCompleted, started + 150ms);
    const bool atOnce = Clock::now() - started < 100ms;
    EXPECT_EQ(atOnce, c.answersAtOnce);
    ASSERT_TRUE(result.session);
    EXPECT_EQ(result.session->checksMs.size(), 1u);
  }
}

TEST(SessionStoreTest, HeldCheckWakesOnThePaymentAndOnShutdown) {
  SessionStore store;
  const auto paid = *store.Create(Order());
  const auto idle = *store.Create(Order());
  auto paidCheck = std::async(std::launch::async,
                              [&] { return store.WaitForNews(paid, true, Clock::now() + 30s); });
  auto idleCheck = std::async(std::launch::async,
                              [&] { return store.WaitForNews(idle, false, Clock::now() + 30s); });
  // Both checks are held once the store keeps their watchers.
  const auto deadline = Clock::now() + 5s;
  while (store.HeldChecks() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(store.HeldChecks(), 2u);
  ASSERT_EQ(paidCheck.wait_for(0s), std::future_status::timeout);
  store.Pay(paid, ChargeCard(Card(kApprovingTestCard)));
  ASSERT_EQ(paidCheck.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(paidCheck.get().session->state, SessionState::kApproved);

  ASSERT_EQ(idleCheck.wait_for(0s), std::future_status::timeout);
  store.Shutdown();
  ASSERT_EQ(idleCheck.wait_for(2s), std::future_status::ready);
  const auto result = idleCheck.get();
  EXPECT_TRUE(result.shuttingDown);
  EXPECT_EQ(result.session->state, SessionState::kOpen);
}

// The thread-free wait that the server uses: called once, on news, on the session's going, or
// never when withdrawn first.
TEST(SessionStoreTest, WatchersAreCalledOnceOrWithdrawn) {
  ManualClock clock;
  SessionStore store(clock.Options(2));
  std::vector<SessionStore::CheckResult> calls;
  const auto record = [&](SessionStore::CheckResult r) { calls.push_back(std::move(r)); };

  const auto paid = *store.Create(Order());
  const auto start = store.Watch(paid, true, record);
  ASSERT_FALSE(start.now);
  store.Pay(paid,
            ChargeCard(Card(kDecliningTestCard)));  // no news for a check that waits for completion
  EXPECT_TRUE(calls.empty());
  store.Pay(paid, ChargeCard(Card(kApprovingTestCard)));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session->state, SessionState::kApproved);
  EXPECT_FALSE(store.Unwatch(start.token));  // already answered

  const auto withdrawn = *store.Create(Order());
  const auto token = store.Watch(withdrawn, false, record).token;
  const auto asItStands = store.Unwatch(token);
  ASSERT_TRUE(asItStands && asItStands->session);
  EXPECT_EQ(asItStands->session->state, SessionState::kOpen);
  store.Cancel(withdrawn);
  EXPECT_EQ(calls.size(), 1u);

  // A full store drops the held session's entry: its watcher hears that it is gone.
  clock.now += 10min;  // so that the first, checked, may make room
  const auto evicted = *store.Create(Order());
  ASSERT_FALSE(store.Watch(evicted, false, record).now);
  store.Create(Order());
  store.Create(Order());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].session);
  EXPECT_EQ(store.HeldChecks(), 0u);

  // Unknown sessions and news that is already there answer at once.
  EXPECT_TRUE(store.Watch("nothing", false, record).now);
  EXPECT_TRUE(store.Watch(paid, true, record).now);
  EXPECT_EQ(calls.size(), 2u);
}

// At least 143 bits, and nothing a person reading an ID off a screen could take for another
// character (I, l, 1, O, 0).
TEST(SessionStoreTest, SessionIdsAreLongUnambiguousAndDistinct) {
  SessionStore store;
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = *store.Create(Order());
    EXPECT_GE(id.size() * std::log2(57.0), 143.0) << id;
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
              std::string::npos)
        << id;
    seen.insert(id.begin(), id.end());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  // 5000 draws reach every one of the 57 characters: the alphabet is not cut short.
  EXPECT_EQ(seen.size(), 57u);
}

}  // namespace
}  // namespace paydemo::sandbox
