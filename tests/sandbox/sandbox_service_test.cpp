// The service's operations and pages in-process, without sockets: dashboard paging, field
// bounds, the login limit as the merchant meets it, and the cap on a check's wait.

#include <gtest/gtest.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/service/sandbox_service.h"
#include "tests/sandbox/store_fixtures.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pages of the dashboard hold the newest first and never more than one page of sessions.
TEST(SandboxServiceTest, DashboardIsPaged) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  SandboxService service(config);
  std::vector<std::string> ids;
  ids.reserve(450);
  for (int i = 0; i < 450; ++i) ids.push_back(*service.store().Create(Order()));
  // The JSON view says why it refuses a page.
  const std::string refused = R"({"error":"page must be a whole number from 1 on"})";
  struct Case {
    std::string query;
    int status = 200;
    std::size_t shown = 0;
    std::string newest{};
  };
  const Case cases[] = {
      {.query = "", .shown = 200, .newest = ids[449]},
      {.query = "1", .shown = 200, .newest = ids[449]},
      {.query = "2", .shown = 200, .newest = ids[249]},
      {.query = "3", .shown = 50, .newest = ids[49]},
      {.query = "4", .shown = 0},
      {.query = "0", .status = 400},
      {.query = "two", .status = 400},
      {.query = "-1", .status = 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page=" + c.query);
    std::multimap<std::string, std::string> query;
    if (!c.query.empty()) query.emplace("page", c.query);
    const HttpAnswer json = service.Handle({"GET", "/dashboard.json", query, "", "127.0.0.1"});
    ASSERT_EQ(json.status, c.status);
    const HttpAnswer html = service.Handle({"GET", "/", query, "", "127.0.0.1"});
    EXPECT_EQ(html.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(json.body, refused + "\n");
    }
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

// A connection hands its answer to TLS and logs it once it has gone, and its client may read it
// and ask again on another connection in between: what the client read is already counted for
// /metrics and has its place in the request log, counted once and placed as it was handed over.
// A probe is counted and not logged; an answer that never went (its client left while it was
// held) is counted as it is logged.
TEST(SandboxServiceTest, AnAnswerIsCountedAndPlacedAsItIsHandedOver) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  SandboxService service(config);
  const auto record = [](const char* target, int status) {
    RequestRecord r;
    r.arrived = std::chrono::system_clock::now();
    r.method = "GET";
    r.target = target;
    r.status = status;
    return r;
  };
  const auto answered = [&](int code) {
    const std::string body = service.Handle({"GET", "/metrics", {}, "", "127.0.0.1"}).body;
    const std::string name =
        "paydemo_sandbox_http_responses_total{code=\"" + std::to_string(code) + "\"} ";
    const std::size_t at = body.find(name);
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + name.size()));
  };
  const auto logged = [&] {
    std::vector<std::string> targets;
    for (const auto& e : service.requestLog().Newest(0, 10).entries) targets.push_back(e.target);
    return targets;
  };
  RequestRecord first = record("/", 200), second = record("/nowhere", 404);
  service.HandOver(first);
  service.HandOver(second);
  EXPECT_EQ(answered(404), 1);
  service.Record(second);
  service.Record(first);
  EXPECT_EQ(answered(404), 1);
  EXPECT_EQ(answered(200), 1);
  EXPECT_EQ(logged(), (std::vector<std::string>{"/nowhere", "/"}));

  RequestRecord probe = record("/healthz", 200);
  service.HandOver(probe);
  service.Record(probe);
  RequestRecord left = record("/soft/checksession.asp", 0);
  left.incomplete = true;
  service.Record(left);
  EXPECT_EQ(answered(200), 2);
  EXPECT_EQ(answered(0), 1);
  EXPECT_EQ(logged(), (std::vector<std::string>{"/soft/checksession.asp", "/nowhere", "/"}));
}

// Each value a session or the outbox keeps is at most 4 KiB; past it, FAIL naming the field.
TEST(SandboxServiceTest, LongFieldsAreRefusedByName) {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  // Sends one body and hands back the reply's response and description. A reply that does not load
  // marks the test as failed but lets it go on, with the body in the message.
  const auto post = [&](std::string_view path, const std::string& body) {
    ReplyReader reader;
    const HttpAnswer answer = service.Handle({"POST", std::string(path), {}, body, "127.0.0.1"});
    EXPECT_TRUE(reader.Load(answer.body)) << answer.body;
    return std::pair{reader.NodeText(ServiceReply::response),
                     reader.NodeText(ServiceReply::description)};
  };
  // The two lengths sit on either side of the limit: the first must still be accepted, the second
  // is one character too many.
  const std::string longest(kMaxFieldLength, 'x'), tooLong(kMaxFieldLength + 1, 'x');
  ObjectCreateSessionRequest fits;
  fits.credentials = config.account;
  fits.transtype = "SALE";
  fits.amountText = "1.00";
  // Three fields are at the limit in one request, which shows that the bound holds for each field
  // and not for their sum.
  fits.first_name = fits.city = fits.MyCustomField = longest;
  const auto [created, unused] = post(kCreateSessionPath, ObjectCreateSessionBody(fits, cp));
  EXPECT_EQ(created, "Success");

  using Setter = void (*)(ObjectCreateSessionRequest&, const std::string&);
  // The name is the one the service writes in its refusal, which can differ from the member's: the
  // row for email sets Email. The lambdas capture nothing, so they convert to the plain function
  // pointer Setter.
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
    // Each round starts from a fresh copy of the accepted request, so the field under test is the
    // single reason for a refusal.
    ObjectCreateSessionRequest request = fits;
    set(request, tooLong);
    const auto [response, description] =
        post(kCreateSessionPath, ObjectCreateSessionBody(request, cp));
    EXPECT_EQ(response, "FAIL");
    // The space after the name makes the match end there, so a longer field name that merely
    // begins the same way does not pass.
    EXPECT_NE(description.find(std::string("The field ") + name + " "), std::string::npos)
        << description;
  }
  const std::string id = service.store().Sessions().front().id;
  // The phone number 555 gives the request a channel, so the overlong message is what is left to
  // refuse.
  const auto [sent, why] =
      post(kSendSessionPath, SendSessionBody("1032", "123456", id, tooLong, "555", "", cp));
  EXPECT_EQ(sent, "FAIL");
  EXPECT_NE(why.find("message"), std::string::npos) << why;
  // A refused request leaves nothing behind: the one session is the accepted one from the start,
  // and the refused send added no outbox entry.
  EXPECT_EQ(service.store().Sessions().size(), 1u);
  EXPECT_TRUE(service.store().Outbox().empty());
}

// Through the service: a locked-out login is refused with the usual words even with the right
// password, and each failure is logged with the address and without the password tried.
TEST(SandboxServiceTest, FailedLoginsAreLimitedAndLogged) {
  // The clock and the log are captured by reference in the configuration, so they are declared
  // before the service and outlive it.
  ManualClock clock;
  ServiceConfig config;
  config.account = {1032, 228226448, 74, "123456"};
  // Time stands still until the test moves it, so the length of the lock does not depend on how
  // fast the attempts run.
  config.logins.now = [&] { return clock.now; };
  std::vector<std::string> log;
  config.log = [&](const std::string& line) { log.push_back(line); };
  SandboxService service(config);
  const auto& cp = service.config().codePage;
  // Makes one login attempt from the given address and joins response and description into one
  // string, so that a single comparison covers both.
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
  // Six wrong passwords plus the two correct ones refused during the lock make eight lines: a
  // refusal is logged whatever password it came with.
  ASSERT_EQ(log.size(), 8u);
  for (const auto& line : log) {
    EXPECT_NE(line.find("from 192.0.2."), std::string::npos) << line;
    EXPECT_EQ(line.find("65432"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }
  // Index 5 is the sixth failure, the one that sets off the lock.
  EXPECT_NE(log[5].find("locked out for 1 s"), std::string::npos) << log[5];
  // Moving the clock by exactly the announced second is enough, so the two attempts refused in the
  // meantime did not lengthen the lock.
  clock.now += 1s;
  EXPECT_EQ(create("123456", "192.0.2.7"), "Success: Session created");
}

// In-process, with the longest wait shortened so that the cap shows in a test. Only a whole
// number is a wait: anything else is refused before a hold, however it might be read.
TEST(SandboxServiceTest, WaitIsAWholeNumberCappedAndANegativeWaitAnswersAtOnce) {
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
    return std::tuple{reader.NodeText(ServiceReply::response),
                      reader.NodeText(ServiceReply::description),
                      reader.NodeText(ServiceReply::sessionid)};
  };
  const auto [created, unused, id] = post(
      kCreateSessionPath,
      DirectCreateSessionBody({"1032", "228226448", "74", "123456", "", "SALE", "1.00", "1"}, cp));
  ASSERT_EQ(created, "Success");
  struct Case {
    const char* wait;
    const char* response = "Error";
    std::chrono::milliseconds atLeast = 0ms, below = 100ms;
  };
  const Case cases[] = {
      {.wait = "300", .response = "TIMEOUT", .atLeast = 150ms, .below = 2000ms},
      {.wait = "2147483647", .response = "TIMEOUT", .atLeast = 150ms, .below = 2000ms},
      {.wait = "-3", .response = "TIMEOUT"},
      {.wait = "", .response = "TIMEOUT"},
      {.wait = "1e9"},
      {.wait = "2147483648"},
      {.wait = "99999999999999999999"},
      {.wait = " 30"},
      {.wait = "30 "},
      {.wait = "+30"},
      {.wait = "0.5"},
      {.wait = "0x10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    const auto started = Clock::now();
    const auto [response, description, unusedId] =
        post(kCheckSessionPath, DirectCheckSessionBody("1032", "123456", id, c.wait, "yes", cp));
    const auto took = Clock::now() - started;
    EXPECT_EQ(response, c.response);
    if (response == "Error") {
      EXPECT_EQ(description, "Invalid wait: give a whole number of seconds");
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace paydemo::sandbox
