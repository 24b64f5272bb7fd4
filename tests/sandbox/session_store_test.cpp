// The sandbox's session memory, card checks, amounts and command line, in-process: the rules
// that are hard to reach through a running server (eviction order, expiry, attempt counting).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/command_line.h"
#include "sandbox/markup_writer.h"
#include "sandbox/pages.h"
#include "sandbox/payer_card.h"
#include "sandbox/sandbox_service.h"
#include "sandbox/session_store.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PayerCard Card(std::string_view digits) {
  PayerCard card;
  card.digits = std::string(digits);
  card.expMonth = 12;
  card.expYear = 2040;
  card.name = "Test Payer";
  card.brand = "VISA";
  return card;
}

NewSession Order(std::int64_t cents = 100) {
  NewSession order;
  order.amountCents = cents;
  order.transtype = "SALE";
  return order;
}

// A store whose clock the test moves.
struct ManualClock {
  Clock::time_point now = Clock::now();
  SessionStore::Options Options(std::size_t maxSessions = 10000) {
    SessionStore::Options options;
    options.maxSessions = maxSessions;
    options.steadyNow = [this] { return now; };
    return options;
  }
};

TEST(SessionStoreTest, FullStoreDropsTheOldestFinishedSessionFirst) {
  ManualClock clock;
  SessionStore store(clock.Options(3));
  const auto first = *store.Create(Order());
  const auto second = *store.Create(Order());
  const auto third = *store.Create(Order());
  // The second and third are over; the first is still open and older than both.
  store.Pay(second, Card(kApprovingTestCard));
  ASSERT_EQ(store.Cancel(third), SessionStore::CancelStatus::kCancelled);

  const auto fourth = *store.Create(Order());
  EXPECT_TRUE(store.Find(first));
  EXPECT_FALSE(store.Find(second));
  EXPECT_TRUE(store.Find(third));
  EXPECT_TRUE(store.Find(fourth));

  // With no finished session left, the oldest open one makes room.
  store.Create(Order());
  store.Create(Order());
  EXPECT_FALSE(store.Find(third));
  EXPECT_FALSE(store.Find(first));
  EXPECT_EQ(store.Sessions().size(), 3u);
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
  EXPECT_EQ(store.Pay(old, Card(kApprovingTestCard)).status, SessionStore::PayStatus::kUnknown);
  EXPECT_EQ(store.Cancel(old), SessionStore::CancelStatus::kUnknown);
}

TEST(SessionStoreTest, ThreeDeclinesEndTheSessionAndNothingChangesItAfterwards) {
  SessionStore store;
  const auto id = *store.Create(Order());
  EXPECT_EQ(store.Pay(id, Card(kDecliningTestCard)).status, SessionStore::PayStatus::kDeclined);
  EXPECT_EQ(store.Pay(id, Card(kDecliningTestCard)).status, SessionStore::PayStatus::kDeclined);
  const auto last = store.Pay(id, Card(kDecliningTestCard));
  EXPECT_EQ(last.status, SessionStore::PayStatus::kFailed);
  EXPECT_EQ(last.session->state, SessionState::kFailed);
  EXPECT_EQ(last.session->attempts, 3);
  EXPECT_EQ(store.Pay(id, Card(kApprovingTestCard)).status, SessionStore::PayStatus::kNotPayable);
  SessionState finished = SessionState::kOpen;
  EXPECT_EQ(store.Cancel(id, &finished), SessionStore::CancelStatus::kAlreadyFinished);
  EXPECT_EQ(finished, SessionState::kFailed);
}

// Which states a check hears about at once, with and without waitforcompleted.
TEST(SessionStoreTest, ChecksAnswerAtOnceOnlyWhenThereIsNews) {
  struct Case {
    const char* name;
    std::vector<std::string_view> cards;  // attempts made before the check
    bool cancel;
    bool waitForCompleted;
    bool answersAtOnce;
  };
  const Case cases[] = {
      {"open", {}, false, false, false},
      {"open, for completion", {}, false, true, false},
      {"declined once", {kDecliningTestCard}, false, false, true},
      {"declined once, for completion", {kDecliningTestCard}, false, true, false},
      {"declined three times, for completion",
       {kDecliningTestCard, kDecliningTestCard, kDecliningTestCard},
       false,
       true,
       true},
      {"approved after a decline", {kDecliningTestCard, kApprovingTestCard}, false, true, true},
      {"cancelled", {}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    const auto id = *store.Create(Order());
    for (auto card : c.cards) store.Pay(id, Card(card));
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
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(paidCheck.wait_for(0s), std::future_status::timeout);
  store.Pay(paid, Card(kApprovingTestCard));
  ASSERT_EQ(paidCheck.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(paidCheck.get().session->state, SessionState::kApproved);

  ASSERT_EQ(idleCheck.wait_for(0s), std::future_status::timeout);
  store.Shutdown();
  ASSERT_EQ(idleCheck.wait_for(2s), std::future_status::ready);
  const auto result = idleCheck.get();
  EXPECT_TRUE(result.shuttingDown);
  EXPECT_EQ(result.session->state, SessionState::kOpen);
}

TEST(SessionStoreTest, SessionIdsAreLongLettersAndDigitsAndDistinct) {
  SessionStore store;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const auto id = *store.Create(Order());
    EXPECT_GE(id.size(), 20u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// In-process, with the longest wait shortened so that the cap shows in a test.
TEST(SandboxServiceTest, WaitIsCappedAndANegativeWaitAnswersAtOnce) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  config.maxWait = 200ms;
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  const auto post = [&](std::string_view path, std::string body) {
    ReplyReader reader;
    const HttpAnswer answer = service.Handle({"POST", std::string(path), {}, std::move(body), "127.0.0.1"});
    EXPECT_TRUE(reader.Load(answer.body)) << answer.body;
    return std::pair{reader.NodeText(ServiceReply::response),
                     reader.NodeText(ServiceReply::sessionid)};
  };
  const auto [created, id] = post(
      kCreateSessionPath,
      DirectCreateSessionBody({"1032", "228226448", "74", "123456", "", "SALE", "1.00", "1"}, cp));
  ASSERT_EQ(created, "Success");
  for (const auto& [wait, atLeast, below] :
       {std::tuple{"300", 150ms, 2000ms}, {"-3", 0ms, 100ms}, {"1e9", 150ms, 2000ms}}) {
    SCOPED_TRACE(wait);
    const auto started = Clock::now();
    const auto [response, unused] =
        post(kCheckSessionPath, DirectCheckSessionBody("1032", "123456", id, wait, "yes", cp));
    const auto took = Clock::now() - started;
    EXPECT_EQ(response, "TIMEOUT");
    EXPECT_GE(took, atLeast);
    EXPECT_LT(took, below);
  }
}

TEST(PayerCardTest, FormChecks) {
  struct Case {
    PayerCardForm form;
    const char* error;  // a piece of the message; "" for a card that passes
  };
  const Case cases[] = {
      {{"4111 1111 1111 1111", "12", "2031", "123", "A Payer"}, ""},
      {{"4111-1111-1111-1111", "1", "31", "123", " A Payer "}, ""},
      {{"4000000000000002", "06", "2030", "999", "A Payer"}, ""},  // valid: declined later
      {{"378282246310005", "12", "2031", "1234", "A Payer"}, ""},  // American Express
      {{"4111111111111112", "12", "2031", "123", "A Payer"}, "not a valid card number"},
      {{"4111 1111 1111 111x", "12", "2031", "123", "A Payer"}, "only digits"},
      {{"41111111111", "12", "2031", "123", "A Payer"}, "12 to 19 digits"},
      {{"", "12", "2031", "123", "A Payer"}, "12 to 19 digits"},
      {{"4111111111111111", "13", "2031", "123", "A Payer"}, "expiry"},
      {{"4111111111111111", "12", "203", "123", "A Payer"}, "expiry"},
      {{"4111111111111111", "5", "2030", "123", "A Payer"}, "expired"},  // before June 2030
      {{"4111111111111111", "12", "2099", "123", "A Payer"}, "too far"},
      {{"4111111111111111", "12", "2031", "12", "A Payer"}, "3 digits"},
      {{"378282246310005", "12", "2031", "123", "A Payer"}, "4 digits"},
      {{"4111111111111111", "12", "2031", "123", "  "}, "name"},
      {{"4111111111111111", "12", "2031", "123", "A\x01Payer"}, "name"},
      {{"4111111111111111", "12", "2031", "123", "A \xFF Payer"}, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.number + " " + c.form.expMonth + "/" + c.form.expYear + " " + c.form.cvv);
    const auto check = CheckPayerCard(c.form, 2030, 6);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(check.card) << check.error;
      EXPECT_EQ(check.card->digits.find_first_not_of("0123456789"), std::string::npos);
      EXPECT_EQ(check.card->name, "A Payer");
    } else {
      EXPECT_FALSE(check.card);
      EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
    }
  }
}

TEST(AmountTest, PositiveWithAtMostTwoDecimals) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1.00", 100},
      {"1", 100},
      {"1.5", 150},
      {".50", 50},
      {"0.01", 1},
      {"12.", 1200},
      {"999999999999.99", 99999999999999},
      {"0", {}},
      {"0.00", {}},
      {"-1.00", {}},
      {"+1", {}},
      {"1.001", {}},
      {"1,00", {}},
      {" 1.00", {}},
      {"1e2", {}},
      {"", {}},
      {".", {}},
      {"1.2.3", {}},
      {"1000000000000", {}},
  };
  for (const auto& [text, cents] : cases) {
    EXPECT_EQ(ParseAmount(text), cents) << '"' << text << '"';
  }
  EXPECT_EQ(FormatAmount(50), "0.50");
  EXPECT_EQ(FormatAmount(123456), "1234.56");
}

TEST(MarkupTest, TextThatXmlCannotCarryIsReplaced) {
  EXPECT_EQ(XmlSafeText("caf\xC3\xA9 \t\r\n<&>"), "caf\xC3\xA9 \t\r\n<&>");
  EXPECT_EQ(XmlSafeText(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(XmlSafeText("a\x01\xFF"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(XmlSafeText("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short

  MarkupWriter w(true, false);
  w.Start("reply");
  w.Element("response", "a<b>&\"c\"\x02");
  w.Start("empty");
  w.End();
  w.End();
  const auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<response>a&lt;b&gt;&amp;&quot;c&quot;\xEF\xBF\xBD</response>"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("<empty></empty>"), std::string::npos) << *text;
}

TEST(CommandLineTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::string stateDir;
    bool ok;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", 8443, "", true},
      {{"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x"}, "127.0.0.1", 0, "/tmp/x", true},
      {{"--listen=[::1]:9443"}, "::1", 9443, "", true},
      {{"--state-dir=/a b"}, "127.0.0.1", 8443, "/a b", true},
      {{"--listen", "localhost:65535"}, "localhost", 65535, "", true},
      {{"--listen", "127.0.0.1:65536"}, "", 0, "", false},
      {{"--listen", "127.0.0.1"}, "", 0, "", false},
      {{"--listen", "::1:8443"}, "", 0, "", false},
      {{"--listen", ":8443"}, "", 0, "", false},
      {{"--listen", "127.0.0.1:84x"}, "", 0, "", false},
      {{"--listen"}, "", 0, "", false},
      {{"--state-dir", ""}, "", 0, "", false},
      {{"--port", "1"}, "", 0, "", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.error.empty(), c.ok) << cl.error;
    if (c.ok) {
      EXPECT_EQ(cl.host, c.host);
      EXPECT_EQ(cl.port, c.port);
      EXPECT_EQ(cl.stateDir, c.stateDir);
    }
  }
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
}

}  // namespace
}  // namespace paydemo::sandbox
