// The sandbox's session memory, card checks, amounts and command line, in-process: the rules
// that are hard to reach through a running server (eviction order, expiry, attempt counting).

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/command_line.h"
#include "sandbox/login_limiter.h"
#include "sandbox/markup_writer.h"
#include "sandbox/pages.h"
#include "sandbox/payer_card.h"
#include "sandbox/sandbox_service.h"
#include "sandbox/session_store.h"
#include "sandbox/state_dir.h"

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
  // Both checks are held once the store keeps their watchers.
  const auto deadline = Clock::now() + 5s;
  while (store.HeldChecks() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(store.HeldChecks(), 2u);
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
  store.Pay(paid, Card(kDecliningTestCard));  // no news for a check that waits for completion
  EXPECT_TRUE(calls.empty());
  store.Pay(paid, Card(kApprovingTestCard));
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

// Pages of the dashboard hold the newest first and never more than one page of sessions.
TEST(SandboxServiceTest, DashboardIsPaged) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  SandboxService service(config);
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back(*service.store().Create(Order()));
  struct Case {
    std::string query;
    int status;
    std::size_t shown;
    std::string newest;
  };
  const Case cases[] = {
      {"", 200, 200, ids[449]}, {"1", 200, 200, ids[449]}, {"2", 200, 200, ids[249]},
      {"3", 200, 50, ids[49]},  {"4", 200, 0, ""},         {"0", 400, 0, ""},
      {"two", 400, 0, ""},      {"-1", 400, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page=" + c.query);
    std::multimap<std::string, std::string> query;
    if (!c.query.empty()) query.emplace("page", c.query);
    const HttpAnswer json = service.Handle({"GET", "/dashboard.json", query, "", "127.0.0.1"});
    ASSERT_EQ(json.status, c.status);
    const HttpAnswer html = service.Handle({"GET", "/", query, "", "127.0.0.1"});
    EXPECT_EQ(html.status, c.status);
    if (c.status != 200) continue;
    const auto doc = nlohmann::json::parse(json.body);
    EXPECT_EQ(doc["sessions"].size(), c.shown);
    EXPECT_EQ(doc["pages"], 3);
    EXPECT_EQ(doc["total_sessions"], 450);
    if (c.shown > 0) {
      EXPECT_EQ(doc["sessions"][0]["sessionid"], c.newest);
    }
    EXPECT_NE(html.body.find("of 3"), std::string::npos);
  }
}

// Each value a session or the outbox keeps is at most 4 KiB; past it, FAIL naming the field.
TEST(SandboxServiceTest, LongFieldsAreRefusedByName) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  const auto post = [&](std::string_view path, const std::string& body) {
    ReplyReader reader;
    const HttpAnswer answer = service.Handle({"POST", std::string(path), {}, body, "127.0.0.1"});
    EXPECT_TRUE(reader.Load(answer.body)) << answer.body;
    return std::pair{reader.NodeText(ServiceReply::response),
                     reader.NodeText(ServiceReply::description)};
  };
  const std::string longest(kMaxFieldLength, 'x'), tooLong(kMaxFieldLength + 1, 'x');
  ObjectCreateSessionRequest fits;
  fits.credentials = config.account;
  fits.transtype = "SALE";
  fits.amountText = "1.00";
  fits.first_name = fits.city = fits.MyCustomField = longest;
  const auto [created, unused] = post(kCreateSessionPath, ObjectCreateSessionBody(fits, cp));
  EXPECT_EQ(created, "Success");

  using Setter = void (*)(ObjectCreateSessionRequest&, const std::string&);
  const std::pair<const char*, Setter> fields[] = {
      {"formname", [](auto& r, const auto& v) { r.formname = v; }},
      {"first_name", [](auto& r, const auto& v) { r.first_name = v; }},
      {"address", [](auto& r, const auto& v) { r.address = v; }},
      {"email", [](auto& r, const auto& v) { r.Email = v; }},
      {"client_transref", [](auto& r, const auto& v) { r.client_transref = v; }},
      {"MyCustomField", [](auto& r, const auto& v) { r.MyCustomField = v; }},
  };
  for (const auto& [name, set] : fields) {
    SCOPED_TRACE(name);
    ObjectCreateSessionRequest request = fits;
    set(request, tooLong);
    const auto [response, description] =
        post(kCreateSessionPath, ObjectCreateSessionBody(request, cp));
    EXPECT_EQ(response, "FAIL");
    EXPECT_NE(description.find(std::string("The field ") + name + " "), std::string::npos)
        << description;
  }
  const std::string id = service.store().Sessions().front().id;
  const auto [sent, why] =
      post(kSendSessionPath, SendSessionBody("1032", "123456", id, tooLong, "555", "", cp));
  EXPECT_EQ(sent, "FAIL");
  EXPECT_NE(why.find("message"), std::string::npos) << why;
  EXPECT_EQ(service.store().Sessions().size(), 1u);
  EXPECT_TRUE(service.store().Outbox().empty());
}

// Five failures in a row are free; each further one locks the key out, twice as long as the
// last, up to a minute. A success or a quiet quarter of an hour starts the key again.
TEST(LoginLimiterTest, LockoutsGrowPerClientIdAndPerAddress) {
  ManualClock clock;
  LoginLimiter::Options options;
  options.now = [&] { return clock.now; };
  LoginLimiter limiter(options);
  for (int i = 1; i <= 5; ++i) {
    const auto f = limiter.Failed("1032", "10.0.0.1");
    EXPECT_EQ(f.inARow, i);
    EXPECT_EQ(f.lockout, 0ms);
  }
  EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.1"), 0ms);
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto lockout : expected) {
    EXPECT_EQ(limiter.Failed("1032", "10.0.0.1").lockout, lockout);
    // Both keys are locked: the client ID from any address, the address for any client ID.
    EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.9"), lockout);
    EXPECT_EQ(limiter.LockedFor("", "10.0.0.1"), lockout);
    clock.now += lockout;
    EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.1"), 0ms);
  }
  limiter.Succeeded("1032", "10.0.0.1");
  EXPECT_EQ(limiter.Failed("1032", "10.0.0.1").inARow, 1);

  // Made-up client IDs count against the address alone.
  for (int i = 0; i < 6; ++i) limiter.Failed("", "10.0.0.2");
  EXPECT_EQ(limiter.LockedFor("", "10.0.0.2"), 1s);
  EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.3"), 0ms);
  clock.now += 16min;
  EXPECT_EQ(limiter.Failed("", "10.0.0.2").inARow, 1);
}

// Through the service: a locked-out login is refused with the usual words even with the right
// password, and each failure is logged with the address and without the password tried.
TEST(SandboxServiceTest, FailedLoginsAreLimitedAndLogged) {
  ManualClock clock;
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  config.logins.now = [&] { return clock.now; };
  std::vector<std::string> log;
  config.log = [&](const std::string& line) { log.push_back(line); };
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  const auto create = [&](const char* password, const char* peer) {
    ReplyReader reader;
    const HttpAnswer answer =
        service.Handle({"POST",
                        std::string(kCreateSessionPath),
                        {},
                        DirectCreateSessionBody(
                            {"1032", "228226448", "74", password, "", "SALE", "1.00", "1"}, cp),
                        peer});
    EXPECT_TRUE(reader.Load(answer.body));
    return reader.NodeText(ServiceReply::response) + ": " +
           reader.NodeText(ServiceReply::description);
  };
  const std::string refused = "Error: Invalid password for this client ID";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(create("65432", "192.0.2.7"), refused);
  EXPECT_EQ(create("123456", "192.0.2.7"), refused);
  EXPECT_EQ(create("123456", "192.0.2.8"), refused);  // the client ID is locked too
  ASSERT_EQ(log.size(), 8u);
  for (const auto& line : log) {
    EXPECT_NE(line.find("from 192.0.2."), std::string::npos) << line;
    EXPECT_EQ(line.find("65432"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }
  EXPECT_NE(log[5].find("locked out for 1 s"), std::string::npos) << log[5];
  clock.now += 1s;
  EXPECT_EQ(create("123456", "192.0.2.7"), "Success: Session created");
}

// The certificate is signed by the CA and `key` is its own.
bool SignedBy(const std::string& certPem, const std::string& keyPem, const std::string& caPem) {
  const auto load = [](const std::string& pem) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  };
  const auto certBio = load(certPem), keyBio = load(keyPem), caBio = load(caPem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(
      PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !ca || !key) return false;
  return X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1 &&
         X509_check_private_key(cert.get(), key.get()) == 1;
}

// A state folder that lost only its server certificate keeps its CA: clients that trust it
// go on working. Only a folder without a CA gets a new one.
TEST(StateDirTest, OnlyWhatIsMissingIsMade) {
  char made[] = "/tmp/paydemo-state-test-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const auto first = PrepareStateDir(dir);
  ASSERT_TRUE(first.state) << first.error;
  const SandboxState& s = *first.state;
  const std::string ca = read(s.caFile), caKey = read(s.caKeyFile), server = read(s.certFile);

  for (const auto& lost : {std::vector{s.certFile}, {s.keyFile}, {s.certFile, s.keyFile}}) {
    for (const auto& f : lost) std::filesystem::remove(f);
    const auto again = PrepareStateDir(dir);
    ASSERT_TRUE(again.state) << again.error;
    EXPECT_EQ(read(s.caFile), ca);
    EXPECT_EQ(read(s.caKeyFile), caKey);
    EXPECT_NE(read(s.certFile), server);
    EXPECT_TRUE(SignedBy(read(s.certFile), read(s.keyFile), ca));
  }

  // Without the CA key nothing can be issued: a clear refusal rather than a new CA.
  std::filesystem::remove(s.caKeyFile);
  std::filesystem::remove(s.certFile);
  const auto stuck = PrepareStateDir(dir);
  EXPECT_FALSE(stuck.state);
  EXPECT_NE(stuck.error.find("ca.key"), std::string::npos) << stuck.error;
  EXPECT_EQ(read(s.caFile), ca);

  std::filesystem::remove(s.caFile);
  const auto fresh = PrepareStateDir(dir);
  ASSERT_TRUE(fresh.state) << fresh.error;
  EXPECT_NE(read(s.caFile), ca);
  std::filesystem::remove_all(dir);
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

// In-process, with the longest wait shortened so that the cap shows in a test.
TEST(SandboxServiceTest, WaitIsCappedAndANegativeWaitAnswersAtOnce) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  config.maxWait = 200ms;
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  const auto post = [&](std::string_view path, std::string body) {
    ReplyReader reader;
    const HttpAnswer answer =
        service.Handle({"POST", std::string(path), {}, std::move(body), "127.0.0.1"});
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

TEST(CommandLineTest, StoreOptions) {
  struct Case {
    std::vector<std::string> args;
    bool reset, memoryOnly;
    int minutes;
    bool ok;
  };
  const Case cases[] = {
      {{}, false, false, 0, true},
      {{"--reset", "--advance-clock", "61"}, true, false, 61, true},
      {{"--memory-only", "--advance-clock=0"}, false, true, 0, true},
      {{"--advance-clock", "527040"}, false, false, 527040, true},
      {{"--advance-clock", "527041"}, false, false, 0, false},
      {{"--advance-clock", "-5"}, false, false, 0, false},
      {{"--advance-clock", "1.5"}, false, false, 0, false},
      {{"--advance-clock"}, false, false, 0, false},
      {{"--reset=yes"}, false, false, 0, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.error.empty(), c.ok) << cl.error;
    if (c.ok) {
      EXPECT_EQ(cl.reset, c.reset);
      EXPECT_EQ(cl.memoryOnly, c.memoryOnly);
      EXPECT_EQ(cl.advanceClockMinutes, c.minutes);
    }
  }
}

}  // namespace
}  // namespace paydemo::sandbox
