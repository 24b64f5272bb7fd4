// Failure scenarios: who may arm them, what each does to the answer, how far each reaches, the
// magic amounts and declining cards, the test clock; and, over TLS, the faults that live in the
// HTTP layer (delays, trickling, cut connections).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/form_encode.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/http/sandbox_server.h"
#include "sandbox/service/sandbox_service.h"
#include "tests/sandbox/served_sandbox.h"
#include "tests/support/raw_tls_client.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using paydemo::testing::RawTlsClient;
using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

// Both secrets open the control API: the password is also the one in Config's account, so a test
// can show that the two are locked out separately. Bodies built below for the payment API must
// carry this same password.
constexpr const char* kPassword = "123456";
constexpr const char* kToken = "TokenTokenTokenTokenTokenToken42";

// Settings shared by the direct service tests and the TLS tests. Host and port in baseUrl match
// the Host header that Ask adds, and the row for the sandbox's own page sends the same origin;
// change one and the others must follow. The log callback discards its text to keep test output
// readable.
ServiceConfig Config() {
  ServiceConfig config;
  config.account = {1032, 228226448, 74, kPassword};
  config.baseUrl = "https://127.0.0.1:8443";
  config.controlToken = kToken;
  config.log = [](const std::string&) {};
  return config;
}

// The account fields repeat those in Config, so the request is accepted as that account's. Only
// the amount varies, because its last two digits can select a scenario by themselves; the default
// ends in .00, which selects none.
std::string CreateBody(const std::string& amount = "1.00") {
  return DirectCreateSessionBody(
      {"1032", "228226448", "74", kPassword, "Simple", "SALE", amount, "7"},
      AnsiCodePage::Default());
}

// The wait is text in seconds, as the request carries it. With the default "0" the check is
// answered at once from the session's present state, so tests that only want that state need no
// second thread.
std::string CheckBody(const std::string& id, const std::string& wait = "0") {
  return DirectCheckSessionBody("1032", kPassword, id, wait, "No", AnsiCodePage::Default());
}

// Keeps two kinds of broken reply apart: one that does not parse gives the marker, while one that
// parses but lacks the element is expected to give an empty string. The not_xml and
// missing_elements rows differ only in this.
std::string Text(const std::string& reply, const char* path) {
  ReplyReader reader;
  if (!reader.Load(reply)) return "<not XML>";
  return reader.NodeText(path);
}

// tm_year counts from 1900, so 1901 gives the following year: 125 becomes 2026. Paired with month
// 12 in Pay, the card stays unexpired whenever the tests run.
int NextYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1901;
}

// Calls the service directly, without a server or TLS. Handle gives just the answer; Start gives
// an Outcome that also says how the answer is to be delivered, so delays and cuts can be checked
// without waiting for them. GoogleTest builds a new fixture for each test, so sessions, armed
// scenarios, lockouts and the clock do not carry over.
class ScenarioServiceTest : public ::testing::Test {
 protected:
  // Builds a request as if it came from this machine. Header names are written in lower case
  // throughout; a test that needs another sender changes the peer on the returned value.
  HttpAsk Ask(const std::string& method, std::string path, std::string body = "",
              Headers headers = {}) {
    HttpAsk ask{method, std::move(path), {}, std::move(body), "127.0.0.1"};
    ask.headers = std::move(headers);
    // emplace leaves an existing entry alone, so a row that brings its own Host keeps it. With
    // plain assignment the row with a forged Host would send the ordinary one and no longer test
    // what its name says.
    ask.headers.emplace("host", "127.0.0.1:8443");
    return ask;
  }

  // The smallest set of headers the control API accepts: JSON as content type and a bearer secret.
  // Passing another secret changes only that part, so a refusal can be put down to the secret.
  static Headers Api(const std::string& secret = kToken) {
    return {{"content-type", "application/json"}, {"authorization", "Bearer " + secret}};
  }

  // Goes through the HTTP route and not straight to the ScenarioBook, so the JSON is validated as
  // a script's would be. The status is 201 when the scenario was armed; callers assert it, since a
  // refused scenario would make the checks after it meaningless.
  HttpAnswer Arm(const nlohmann::json& scenario) {
    return service.Handle(Ask("POST", "/control/scenarios", scenario.dump(), Api()));
  }

  // With its delivery as a scenario sets it; the answer itself comes once the session is saved.
  Outcome Create(const std::string& amount = "1.00") {
    Outcome created =
        service.Start(Ask("POST", std::string(kCreateSessionPath), CreateBody(amount)));
    // A set `later` means the answer is still to come. exchange moves it out and leaves null
    // behind, so the Outcome returned holds the finished answer and nothing left to wait for,
    // while its delivery settings stay as they were.
    if (created.later) created.answer = AwaitAnswer(std::exchange(created.later, nullptr));
    return created;
  }

  // Sends a real CreateSession request, so it uses up a scenario armed for that operation. Tests
  // therefore make their sessions before arming, unless hitting this request is the point. If the
  // reply carries no id the result is empty.
  std::string NewSession() {
    const Outcome created = Create();
    return Text(created.answer.body, "/reply/datablock/sessionid");
  }

  // Posts the payer page's own form and returns the page that follows. The card is put into the
  // form body unescaped, so pass digits without spaces; the JSON route used by the control payer
  // takes spaced numbers.
  std::string Pay(const std::string& id, const std::string& card) {
    const std::string body = "sessionid=" + id + "&card_number=" + card +
                             "&exp_month=12&exp_year=" + std::to_string(NextYear()) +
                             "&cvv=123&name_on_card=Test+Payer";
    return service.Handle(Ask("POST", std::string(kShowSessionPath), body)).body;
  }

  SandboxService service{Config()};
};

TEST_F(ScenarioServiceTest, ControlRequestsNeedTheSecretAndTheSameSite) {
  const std::string arm = R"({"fault":"http_500"})";
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* refused = "";  // a piece of the error, for a refusal
  };
  // Several rows are built to fail for one reason only: the cross-site and text/plain rows carry
  // the right token, so only the site or the content type can refuse them. The form row has a
  // wrong secret and still expects 415, not 401, which fixes the order: content type is judged
  // before the secret.
  const Case cases[] = {
      {.name = "no secret",
       .headers = {{"content-type", "application/json"}},
       .status = 401,
       .refused = "Give the demo password or the control token"},
      {.name = "a wrong token",
       .headers = Api("TokenTokenTokenTokenTokenToken43"),
       .status = 401,
       .refused = "Give the demo password or the control token"},
      {.name = "the token", .headers = Api(), .status = 201},
      {.name = "the demo password", .headers = Api(kPassword), .status = 201},
      {.name = "a form's content type",
       .headers = {{"content-type", "application/x-www-form-urlencoded"},
                   {"authorization", "Bearer x"}},
       .status = 415,
       .refused = "Send the request as application/json"},
      {.name = "text/plain, which needs no preflight",
       .headers = {{"content-type", "text/plain"},
                   {"authorization", std::string("Bearer ") + kToken}},
       .status = 415,
       .refused = "Send the request as application/json"},
      {.name = "another site's page",
       .headers = {{"content-type", "application/json"},
                   {"authorization", std::string("Bearer ") + kToken},
                   {"origin", "https://evil.example"}},
       .status = 403,
       .refused = "Requests from other sites are refused"},
      {.name = "a cross-site fetch",
       .headers = {{"content-type", "application/json"},
                   {"authorization", std::string("Bearer ") + kToken},
                   {"sec-fetch-site", "cross-site"}},
       .status = 403,
       .refused = "Requests from other sites are refused"},
      {.name = "a forged Host that matches a forged Origin",
       .headers = {{"content-type", "application/json"},
                   {"authorization", std::string("Bearer ") + kToken},
                   {"origin", "https://evil.example"},
                   {"host", "evil.example"}},
       .status = 403,
       .refused = "Requests from other sites are refused"},
      {.name = "the sandbox's own page",
       .headers = {{"content-type", "application/json; charset=utf-8"},
                   {"authorization", std::string("bearer ") + kToken},
                   {"origin", "https://127.0.0.1:8443"},
                   {"sec-fetch-site", "same-origin"}},
       .status = 201},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = service.Handle(Ask("POST", "/control/scenarios", arm, c.headers));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // Rows that are accepted leave `refused` empty, and searching for an empty string succeeds at
    // position 0, so one check serves both kinds of row.
    EXPECT_NE(answer.body.find(c.refused), std::string::npos) << c.name << ": " << answer.body;
  }
  // Three rows expect 201: the token, the demo password and the sandbox's own page. A larger
  // number would mean that a refused request had armed its scenario all the same.
  EXPECT_EQ(service.scenarios().List().size(), 3u);
}

// Wrong secrets lock out the address they come from, not the right token from elsewhere; wrong
// guesses at the demo password lock out the password from everywhere, as failed logins do.
TEST_F(ScenarioServiceTest, WrongSecretsLockOutTheirAddressAndPasswordGuessesTheAccount) {
  // Varies only the sender and the secret; the scenario is valid, so the status depends on those
  // two alone.
  const auto arm = [&](const char* peer, const std::string& secret) {
    HttpAsk ask = Ask("POST", "/control/scenarios", R"({"fault":"http_500"})", Api(secret));
    ask.peer = peer;
    return service.Handle(ask).status;
  };
  // Same length as the real token, so the refusal comes from the content and not from the length.
  const std::string wrongToken(std::string(kToken).size(), 'x');
  // Six wrong tokens are each answered 401, and the seventh request from that address gets 429
  // although its token is right: the lock is judged ahead of the secret. A second address can
  // still use the token and the password, so wrong tokens do not count as guesses at the password.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(arm("192.0.2.1", wrongToken), 401);
  EXPECT_EQ(arm("192.0.2.1", kToken), 429);
  EXPECT_EQ(arm("192.0.2.2", kToken), 201);
  EXPECT_EQ(arm("192.0.2.2", kPassword), 201);

  // One guess from each of six addresses, so no single address comes near its own limit. The
  // password is nevertheless refused with 429 from an address not used before, while the token
  // still works there: this lock belongs to the account, not to the sender.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(arm(("198.51.100." + std::to_string(i)).c_str(), "654321"), 401);
  EXPECT_EQ(arm("192.0.2.3", kPassword), 429);
  EXPECT_EQ(arm("192.0.2.3", kToken), 201);
}

TEST_F(ScenarioServiceTest, BadScenariosAreRefusedWithTheReason) {
  // The rows cover unknown or missing faults, numbers out of range, numbers sent as strings (which
  // are not converted), a range whose end lies before its start, and filters that do not suit the
  // fault. check_timeout cannot be tied to createsession, for example, and a fault of the
  // connection cannot name an operation or a session.
  const char* cases[] = {
      R"({"fault":"explode"})",
      R"({})",
      R"({"fault":"delay","seconds":601})",
      R"({"fault":"delay","seconds":"5"})",
      R"({"fault":"fail","count":0})",
      R"({"fault":"http_500","operation":"paysession"})",
      R"({"fault":"check_timeout","operation":"createsession"})",
      R"({"fault":"tcp_reset","operation":"createsession"})",
      R"({"fault":"tls_cut","sessionid":"abc"})",
      R"({"fault":"http_500","from":"localhost"})",
      R"({"fault":"http_500","from":"127.0.0.1; rm"})",
      // No certificate was made for it: this service runs without a server and its folder.
      R"({"fault":"tls_expired"})",
      R"({"fault":"http_500","probability":0})",
      R"({"fault":"http_500","probability":1.5})",
      R"({"fault":"http_500","probability":"0.5"})",
      R"({"fault":"delay","seconds":5,"seconds_max":4})",
      R"({"fault":"delay","seconds":5,"seconds_max":601})",
      R"({"fault":"http_500","seed":-1})",
      R"([1,2])",
  };
  for (const char* body : cases) {
    const HttpAnswer answer = service.Handle(Ask("POST", "/control/scenarios", body, Api()));
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_NE(answer.body.find("\"error\""), std::string::npos) << body;
  }
  // Checked once after the loop: had one bad body been armed in spite of its 400, the list would
  // not be empty.
  EXPECT_TRUE(service.scenarios().List().empty());
}

// Each scenario armed for CreateSession, and what the next CreateSession is answered; the one
// after it is served normally.
TEST_F(ScenarioServiceTest, EveryScenarioChangesTheAnswerOnce) {
  // What a row leaves out is what an ordinary create gets.
  struct Case {
    const char* fault;
    int status = 200;
    const char* response = "Success";  // "<not XML>", "" for a reply without elements
    bool sessionMade = true;
    // A default Delivery stands for no delay, no trickling and no cut. Rows that name one member
    // leave the others at that default, so the loop also proves that a delay does not trickle or
    // cut.
    Delivery expected{};
  };
  const Case cases[] = {
      {.fault = "http_500", .status = 500, .response = "<not XML>", .sessionMade = false},
      {.fault = "http_503", .status = 503, .response = "<not XML>", .sessionMade = false},
      {.fault = "not_xml", .response = "<not XML>", .sessionMade = false},
      {.fault = "missing_elements", .response = "", .sessionMade = false},
      {.fault = "fail", .response = "FAIL", .sessionMade = false},
      {.fault = "delay", .expected = {.delay = 3s}},
      {.fault = "trickle", .expected = {.trickleOver = 3s}},
      {.fault = "close_after_headers", .expected = {.cut = Delivery::Cut::kAfterHeaders}},
      {.fault = "close_mid_body", .expected = {.cut = Delivery::Cut::kMidBody}},
  };
  // A running total, because the store is not emptied between rows. The five faults that replace
  // the work add nothing and the four that only spoil the delivery add one each; the ordinary
  // create after each of the nine rows adds another, so the loop ends at 4 + 9 = 13.
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The same seconds and description go to every fault, used or not. The three seconds must show
    // up only for delay and trickle, and the description only for fail; no count is given, so this
    // also tests that the default is a single request.
    ASSERT_EQ(Arm({{"fault", c.fault},
                   {"operation", "createsession"},
                   {"seconds", 3},
                   {"description", "Card processor offline"}})
                  .status,
              201);
    const Outcome o = Create();
    EXPECT_EQ(o.answer.status, c.status);
    EXPECT_EQ(Text(o.answer.body, "/reply/response"), c.response) << o.answer.body;
    if (std::string(c.fault) == "fail") {
      EXPECT_EQ(Text(o.answer.body, "/reply/description"), "Card processor offline");
    }
    EXPECT_EQ(o.delivery.delay, c.expected.delay);
    EXPECT_EQ(o.delivery.trickleOver, c.expected.trickleOver);
    EXPECT_EQ(o.delivery.cut, c.expected.cut);
    if (c.sessionMade) ++sessions;
    // Tells a fault that stands in for the operation from one that strikes after it. With delay or
    // a cut the session exists even if the client never learns of it; with http_500 it does not.
    EXPECT_EQ(service.store().Sessions().size(), sessions);

    // The scenario must be spent by now. If it were still armed, this create would be hit as well,
    // and the next row would then meet two scenarios at once.
    const Outcome next = Create();
    EXPECT_EQ(Text(next.answer.body, "/reply/response"), "Success");
    EXPECT_EQ(next.delivery.delay, 0ms);
    EXPECT_EQ(next.delivery.cut, Delivery::Cut::kNone);
    ++sessions;
  }
}

TEST_F(ScenarioServiceTest, ScenariosReachOnlyTheirOperationSessionAndCount) {
  // Made before anything is armed. `a` is the control: it must stay untouched by the scenario that
  // names `b`.
  const std::string a = NewSession(), b = NewSession();
  ASSERT_EQ(Arm({{"fault", "fail"}, {"sessionid", b}, {"count", 2}}).status, 201);
  // This one names an operation but no session. It stays armed through the checks below, which are
  // another operation, until the first cancel takes it.
  ASSERT_EQ(Arm({{"fault", "http_503"}, {"operation", "cancelsession"}}).status, 201);
  const auto check = [&](const std::string& id) {
    return service.Handle(Ask("POST", std::string(kCheckSessionPath), CheckBody(id)));
  };
  EXPECT_EQ(Text(check(a).body, "/reply/response"), "TIMEOUT");
  // The count of 2 goes down only for requests that match: this check takes the first hit, the
  // create in between takes none, the second check of `b` takes the last, and the third is served
  // normally.
  EXPECT_EQ(Text(check(b).body, "/reply/response"), "FAIL");
  EXPECT_EQ(NewSession().empty(), false);  // CreateSession names no session: not for b
  EXPECT_EQ(Text(check(b).body, "/reply/response"), "FAIL");
  EXPECT_EQ(Text(check(b).body, "/reply/response"), "TIMEOUT");  // used up

  const std::string cancel = CancelSessionBody("1032", kPassword, a, AnsiCodePage::Default());
  // The same cancel is sent twice: the first meets the 503 and uses it up, the repeat succeeds. A
  // client may thus retry after this fault.
  EXPECT_EQ(service.Handle(Ask("POST", std::string(kCancelSessionPath), cancel)).status, 503);
  EXPECT_EQ(Text(service.Handle(Ask("POST", std::string(kCancelSessionPath), cancel)).body,
                 "/reply/response"),
            "Success");
  EXPECT_TRUE(service.scenarios().List().empty());
}

TEST_F(ScenarioServiceTest, CheckTimeoutAndExpireNowActOnTheSession) {
  const std::string id = NewSession();
  // Paid first on purpose. An ordinary check would now answer Success, so the TIMEOUT below can
  // only come from the scenario.
  ASSERT_NE(Pay(id, "4111111111111111").find("Payment approved"), std::string::npos);
  ASSERT_EQ(Arm({{"fault", "check_timeout"}, {"sessionid", id}}).status, 201);
  // Not held as a watcher: it waits its whole wait on the HTTP layer's timer, then TIMEOUT.
  const Outcome timedOut =
      service.Start(Ask("POST", std::string(kCheckSessionPath), CheckBody(id, "7")));
  EXPECT_FALSE(timedOut.held);
  EXPECT_EQ(Text(timedOut.answer.body, "/reply/response"), "TIMEOUT");
  // A range and not an exact value, because the delay may come out slightly below the 7 s asked
  // for. The test reads the planned delay and does not sit through it.
  EXPECT_GT(timedOut.delivery.delay, 6s);
  EXPECT_LE(timedOut.delivery.delay, 7s);
  // The forced TIMEOUT hid the payment but did not undo it: once the scenario is used up, the next
  // check reports it.
  EXPECT_EQ(Text(service.Handle(Ask("POST", std::string(kCheckSessionPath), CheckBody(id))).body,
                 "/reply/response"),
            "Success");

  // No session is named, so the next check of any session is hit. The session is removed before
  // the check is answered: the same request that triggers the fault already gets the
  // unknown-session reply.
  ASSERT_EQ(Arm({{"fault", "expire_now"}, {"operation", "checksession"}}).status, 201);
  const std::string reply =
      service.Handle(Ask("POST", std::string(kCheckSessionPath), CheckBody(id))).body;
  EXPECT_EQ(Text(reply, "/reply/description"), "Unknown session ID") << reply;
  EXPECT_FALSE(service.store().Find(id));
}

TEST_F(ScenarioServiceTest, MagicAmountsPickAScenarioForTheirSession) {
  // What a row leaves out is what an ordinary create gets.
  struct Case {
    const char* amount;
    int status = 200;
    const char* response = "Success";
    Delivery::Cut cut = Delivery::Cut::kNone;
    bool delayed = false, trickled = false;
  };
  // Nothing is armed here; the two digits after the point make the choice. 10.99 and 10.00 are
  // there to show that neighbouring amounts stay ordinary.
  const Case cases[] = {
      {.amount = "10.91", .status = 500, .response = "<not XML>"},
      {.amount = "10.92", .status = 503, .response = "<not XML>"},
      {.amount = "10.93", .response = "<not XML>"},
      {.amount = "10.94", .response = ""},
      {.amount = "10.95", .response = "FAIL"},
      {.amount = "10.90", .delayed = true},
      {.amount = "10.98", .trickled = true},
      {.amount = "10.96", .cut = Delivery::Cut::kAfterHeaders},
      {.amount = "10.97", .cut = Delivery::Cut::kMidBody},
      {.amount = "10.99"},  // ordinary
      {.amount = "10.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    const Outcome o = Create(c.amount);
    EXPECT_EQ(o.answer.status, c.status);
    EXPECT_EQ(Text(o.answer.body, "/reply/response"), c.response);
    EXPECT_EQ(o.delivery.cut, c.cut);
    // Only whether there is a delay is compared, not its length, since the request has no field
    // for one and the sandbox picks it.
    EXPECT_EQ(o.delivery.delay.count() > 0, c.delayed);
    EXPECT_EQ(o.delivery.trickleOver.count() > 0, c.trickled);
  }
  // 0.95 must fail just as 10.95 does: the part before the point plays no role. Without a script
  // to supply a description, the built-in one is used.
  EXPECT_EQ(Text(Create("0.95").answer.body, "/reply/description"),
            std::string(kMagicFailDescription));

  // .89: every check of the session times out, even once it is paid.
  const std::string slow = Text(Create("3.89").answer.body, "/reply/datablock/sessionid");
  // The create itself has to succeed, since this amount acts on later checks. An empty id would
  // make the rest of the test ask about no session.
  ASSERT_FALSE(slow.empty());
  Pay(slow, "4111111111111111");
  // Start and not Handle, because the delay is part of the Outcome and not of the answer. The wait
  // of 2 seconds should give a delay of more than one.
  const Outcome check =
      service.Start(Ask("POST", std::string(kCheckSessionPath), CheckBody(slow, "2")));
  EXPECT_EQ(Text(check.answer.body, "/reply/response"), "TIMEOUT");
  EXPECT_GT(check.delivery.delay, 1s);

  // .88: the session is created and is gone at once.
  const std::string gone = Text(Create("3.88").answer.body, "/reply/datablock/sessionid");
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(Text(service.Handle(Ask("POST", std::string(kCheckSessionPath), CheckBody(gone))).body,
                 "/reply/description"),
            "Unknown session ID");
}

TEST_F(ScenarioServiceTest, DecliningCardsGiveTheirOwnReason) {
  // Runs through the sandbox's own table, so a card added there is covered without a change here.
  // Each card gets a new session, which keeps one card's decline from being read as another's.
  for (const auto& card : kDecliningCards) {
    SCOPED_TRACE(card.number);
    const std::string id = NewSession();
    Pay(id, std::string(card.number));
    const std::string reply =
        service.Handle(Ask("POST", std::string(kCheckSessionPath), CheckBody(id))).body;
    EXPECT_EQ(Text(reply, "/reply/response"), "FAIL");
    // rfind from position 0 is a prefix test: the reply must begin with the card's reason but may
    // have more text after it. A single declined attempt is enough for the check to say FAIL.
    EXPECT_EQ(Text(reply, "/reply/datablock/declinestr").rfind(std::string(card.declinestr), 0), 0u)
        << reply;
  }
}

TEST_F(ScenarioServiceTest, TheTestClockMovesFromTheApi) {
  const std::string id = NewSession();
  const auto clock = [&](const std::string& body) {
    return service.Handle(Ask("POST", "/control/clock", body, Api()));
  };
  // Zero and a number sent as a string are both refused. The offset reads exactly 61 after the
  // next step, which also shows that neither refusal moved the clock.
  EXPECT_EQ(clock(R"({"advance_minutes":0})").status, 400);
  EXPECT_EQ(clock(R"({"advance_minutes":"61"})").status, 400);
  const HttpAnswer moved = clock(R"({"advance_minutes":61})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(nlohmann::json::parse(moved.body)["clock_offset_minutes"], 61);
  // Moving the clock by 61 minutes outlasts the session, so the store no longer finds it. This is
  // how a script can test expiry without waiting.
  EXPECT_FALSE(service.store().Find(id));
  // Sent without a secret: reading the scenarios and the clock is open, and only changing them
  // needs one.
  const HttpAnswer listed = service.Handle(Ask("GET", "/control/scenarios"));
  EXPECT_EQ(nlohmann::json::parse(listed.body)["clock_offset_minutes"], 61);

  // Each wrong body is refused whole, naming what is wrong, and the clock stays as it was.
  const struct {
    const char* body;
    const char* named;
  } refused[] = {
      {R"({})", "advance_minutes, set_offset_minutes or freeze"},
      {R"({"set_offset_minutes":-1})", "set_offset_minutes"},
      {R"({"set_offset_minutes":525601})", "set_offset_minutes"},
      {R"({"set_offset_minutes":1.5})", "set_offset_minutes"},
      {R"({"advance_minutes":525601})", "advance_minutes"},
      {R"({"advance_minutes":5,"set_offset_minutes":0})", "not both"},
      {.body = R"({"freeze":"yes","set_offset_minutes":0})",
       .named = "freeze must be true or false"},
  };
  for (const auto& r : refused) {
    const HttpAnswer a = clock(r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_NE(a.body.find(r.named), std::string::npos) << r.body << " -> " << a.body;
  }
  const auto read = [&] {
    return nlohmann::json::parse(service.Handle(Ask("GET", "/control/clock")).body);
  };
  // Two of the refused bodies also held a valid set_offset_minutes of 0. Had one been applied in
  // part, the offset would read 0 here and not 61.
  EXPECT_EQ(read()["clock_offset_minutes"], 61);
  EXPECT_EQ(read()["frozen"], false);

  // One request may set the offset and freeze together. Setting it to 0 takes the clock back from
  // 61 minutes, which advance_minutes is not used for here.
  const auto set = nlohmann::json::parse(clock(R"({"set_offset_minutes":0,"freeze":true})").body);
  EXPECT_EQ(set["clock_offset_ms"], 0) << set;
  EXPECT_EQ(set["frozen"], true) << set;
  // Compares the complete objects, so any time field in them has to stand still too, not just the
  // offset and the flag.
  EXPECT_EQ(read(), set) << "a frozen clock reads the same however often it is asked";
}

// The control API's payer takes the payer page's path: the same checks of the card, the same
// attempts, and a held check wakes as it does for a person.
TEST_F(ScenarioServiceTest, TheControlPayerPaysDeclinesAndLeavesLikeAPerson) {
  const auto control = [&](const std::string& id, const char* what, const std::string& body,
                           Headers headers = Api()) {
    return service.Handle(
        Ask("POST", "/control/sessions/" + id + "/" + what, body, std::move(headers)));
  };
  const std::string paid = NewSession();
  // Handle does not return while the check is held, so it needs its own thread. The future from
  // std::async waits in its destructor: if an assertion ends the test early, leaving it can take
  // until the check's 20 seconds are over.
  auto held = std::async(std::launch::async, [&] {
    return service.Handle(
        Ask("POST", std::string(kCheckSessionPath),
            DirectCheckSessionBody("1032", kPassword, paid, "20", "Yes", AnsiCodePage::Default())));
  });
  // Paid only once the check is held, so that it is the payment that wakes it.
  for (int i = 0; i < 500 && service.store().HeldChecks() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above gives up after 500 × 10 ms = 5 s. Paying without a held check would still
  // produce Success, but it would no longer prove that a payment wakes one.
  ASSERT_EQ(service.store().HeldChecks(), 1u);
  const HttpAnswer approved = control(paid, "pay", "{}");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto result = nlohmann::json::parse(approved.body);
  EXPECT_EQ(result["state"], "approved");
  EXPECT_EQ(result["approved"], true);
  // Five seconds is far less than the 20 the check may wait, so an answer in time means that the
  // payment released it and not that its wait ran out.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Text(held.get().body, "/reply/response"), "Success");
  // An approved session takes no second payment and cannot be abandoned either. Both are 409: the
  // request is well formed but does not fit the session's state.
  EXPECT_EQ(control(paid, "pay", "{}").status, 409);
  EXPECT_EQ(control(paid, "abandon", "{}").status, 409);

  // A declining card: two declines the payer may follow up, then the last attempt allowed.
  const std::string declined = NewSession();
  const std::string card = R"({"card": "4000 0000 0000 0119"})";
  // The state and the attempts left after each of three tries with the same card. The third leaves
  // 0 and turns the state from declined to failed; the reason given stays the same throughout.
  for (const auto& [state, left] : {std::pair{"declined", 2}, {"declined", 1}, {"failed", 0}}) {
    const HttpAnswer answer = control(declined, "pay", card);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto j = nlohmann::json::parse(answer.body);
    EXPECT_EQ(j["state"], state);
    EXPECT_EQ(j["attempts_left"], left);
    EXPECT_EQ(j["declinestr"], "DECLINED: insufficient funds");
  }

  // What the card form refuses is no attempt; leaving changes nothing.
  const std::string open = NewSession();
  struct Case {
    const char* name;
    std::string id, what = "pay", body = "{}";
    Headers headers = Api();
    int status;
    const char* refused = "";  // a piece of the error, for a refusal
  };
  // A row names only what differs from a good payment with default body and headers. A card of the
  // wrong JSON type is 400, while a string that is no valid card number is 422. The site and
  // content-type rows carry the right token, so the secret cannot be what refuses them; leaving is
  // accepted even with an empty body.
  const Case cases[] = {
      {.name = "a number that fails the Luhn check",
       .id = open,
       .body = R"({"card": "4111 1111 1111 1112"})",
       .status = 422,
       .refused = "not a valid card number"},
      {.name = "a card that is not text",
       .id = open,
       .body = R"({"card": 4111111111111111})",
       .status = 400,
       .refused = "card and name_on_card must be strings"},
      {.name = "a body that is no object",
       .id = open,
       .body = "[]",
       .status = 400,
       .refused = "The body must be a JSON object"},
      {.name = "an unknown session",
       .id = "NoSuchSessionNoSuchSessio",
       .status = 404,
       .refused = "Unknown session ID"},
      {.name = "no secret",
       .id = open,
       .headers = {{"content-type", "application/json"}},
       .status = 401,
       .refused = "Give the demo password or the control token"},
      {.name = "another site's page",
       .id = open,
       .headers = {{"content-type", "application/json"},
                   {"authorization", std::string("Bearer ") + kToken},
                   {"origin", "https://evil.example"}},
       .status = 403,
       .refused = "Requests from other sites are refused"},
      {.name = "a form instead of JSON",
       .id = open,
       .what = "abandon",
       .body = "",
       .headers = {{"content-type", "application/x-www-form-urlencoded"},
                   {"authorization", std::string("Bearer ") + kToken}},
       .status = 415,
       .refused = "Send the request as application/json"},
      {.name = "the payer leaves", .id = open, .what = "abandon", .body = "", .status = 200},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = control(c.id, c.what.c_str(), c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.refused), std::string::npos) << c.name << ": " << answer.body;
  }
  // The refusals and the abandon all used this one session. That it is still open with zero
  // attempts shows that none of them counted against the payer.
  const auto left = service.store().Find(open);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, SessionState::kOpen);
  EXPECT_EQ(left->attempts, 0);
  // A known path with the wrong method is 405, whereas an extra path segment is no route at all
  // and gives 404.
  EXPECT_EQ(service.Handle(Ask("GET", "/control/sessions/" + open + "/pay")).status, 405);
  EXPECT_EQ(service.Handle(Ask("POST", "/control/sessions/" + open + "/x/pay", "{}", Api())).status,
            404);
}

// What a script asks of the request log: one operation, one session, since a moment. The log is
// filled as the HTTP layer fills it, with what came and what went back.
TEST_F(ScenarioServiceTest, RequestLogFiltersPickOperationSessionAndTime) {
  const std::string first = NewSession();
  const std::string second = NewSession();
  const auto start = std::chrono::system_clock::now();
  const auto log = [&](int secondsIn, const std::string& target, const std::string& body,
                       const std::string& reply) {
    RequestRecord r;
    // Arrival times are set by hand, so the test can spread requests over ten seconds without
    // sleeping and knows the exact gaps.
    r.arrived = start + std::chrono::seconds(secondsIn);
    r.method = "POST";
    r.target = target;
    r.requestType = "application/x-www-form-urlencoded";
    r.requestBody = body;
    r.status = 200;
    r.replyType = "text/xml";
    r.replyBody = reply;
    service.requestLog().Add(r);
  };
  // The session id turns up in a different place for each kind of request: in the reply for a
  // create, in the request body for a check, in the path for a control payment. The session filter
  // has to find all three.
  log(0, std::string(kCreateSessionPath), CreateBody(),
      "<reply><datablock><sessionid>" + first + "</sessionid></datablock></reply>");
  // Checks of the first session arrive at 3, 6 and 9 s. The one of the second session at 4 s falls
  // between them, so a filter that ignored the session would give itself away.
  for (int i = 1; i <= 3; ++i) log(3 * i, std::string(kCheckSessionPath), CheckBody(first), "");
  log(4, std::string(kCheckSessionPath), CheckBody(second), "");
  log(10, "/control/sessions/" + first + "/pay", R"({"card": "4111 1111 1111 1111"})", "{}");
  // Whole milliseconds since the epoch, the form `since` takes. The cast rounds down, so the limit
  // is never later than the record made for the same second, and that record is included.
  const auto ms = [&](int secondsIn) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              (start + std::chrono::seconds(secondsIn)).time_since_epoch())
                              .count());
  };
  struct Case {
    std::multimap<std::string, std::string> query;
    std::vector<std::string> operations;  // newest first
  };
  // Worked through for since 4 s: the second session's check at 4 and the first's at 6 and 9
  // remain, three in all. Since 6 s with the first session leaves 6, 9 and the payment at 10. The
  // operation's name matches whatever its case.
  const Case cases[] = {
      {.query = {{"operation", "checksession"}, {"session", first}},
       .operations = {"CheckSession", "CheckSession", "CheckSession"}},
      {.query = {{"session", first}},
       .operations = {"ControlPay", "CheckSession", "CheckSession", "CheckSession",
                      "CreateSession"}},
      {.query = {{"session", second}}, .operations = {"CheckSession"}},
      {.query = {{"operation", "CHECKSESSION"}, {"since", ms(4)}},
       .operations = {"CheckSession", "CheckSession", "CheckSession"}},
      {.query = {{"session", first}, {"since", ms(6)}},
       .operations = {"ControlPay", "CheckSession", "CheckSession"}},
      {.query = {{"operation", "cancelsession"}}, .operations = {}},
  };
  for (const auto& c : cases) {
    HttpAsk ask = Ask("GET", "/requests.json");
    ask.query = c.query;
    const HttpAnswer answer = service.Handle(ask);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto j = nlohmann::json::parse(answer.body);
    std::vector<std::string> operations;
    for (const auto& r : j["requests"]) operations.push_back(r["operation"]);
    EXPECT_EQ(operations, c.operations) << answer.body;
    // The total counts what passed the filter, not what the log holds, which is six records
    // throughout.
    EXPECT_EQ(j["total"], c.operations.size());
  }
  // The checks arrived 3 s apart, as a script asserts of a client's monitor.
  HttpAsk checks = Ask("GET", "/requests.json");
  checks.query = {{"operation", "checksession"}, {"session", first}};
  const auto times = nlohmann::json::parse(service.Handle(checks).body)["requests"];
  // Newest first, so entry 0 arrived at 9 s and entry 1 at 6 s. Both share the same fraction of a
  // millisecond, so rounding cannot disturb the 3000.
  EXPECT_EQ(times[0]["time_ms"].get<std::int64_t>() - times[1]["time_ms"].get<std::int64_t>(),
            3000);
  // The control payer's card is masked like the payer page's.
  HttpAsk pays = Ask("GET", "/requests.json");
  pays.query = {{"operation", "ControlPay"}};
  const std::string paid = service.Handle(pays).body;
  EXPECT_EQ(paid.find("4111 1111 1111 1111"), std::string::npos) << paid;
  EXPECT_NE(paid.find("**** **** **** 1111"), std::string::npos) << paid;

  // A value that is not a whole, non-negative number is refused outright. Reading "12x" as 12 or
  // dropping the filter would hand a script the wrong requests without a word.
  for (const char* since : {"yesterday", "-5", "12x"}) {
    HttpAsk bad = Ask("GET", "/requests.json");
    bad.query = {{"since", since}};
    EXPECT_EQ(service.Handle(bad).status, 400) << since;
  }
}

TEST_F(ScenarioServiceTest, TheFormNeedsItsTokenAndThePassword) {
  const HttpAnswer page = service.Handle(Ask("GET", "/scenarios"));
  ASSERT_EQ(page.status, 200);
  const std::string marker = "name=\"csrf\" value=\"";
  const auto at = page.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The token has to be read from a page served by this same service; it is the 32 characters
  // right after the marker. A made-up one of that length is what the wrong-token row sends.
  const std::string csrf = page.body.substr(at + marker.size(), 32);
  const Headers form = {{"content-type", "application/x-www-form-urlencoded"}};
  // The operation and the seconds are left empty, as a browser sends fields nobody filled in. The
  // good row shows that these count as not given and are not refused as bad values.
  const std::string arm = "action=arm&fault=http_503&operation=&count=2&seconds=";
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    int status;
    const char* refused = "";  // a piece of the page's notice, for a refusal
  };
  // As in the API test, each refused row has one thing wrong. Success is 303, which sends the
  // browser on to a page it can reload without posting the form again. The clock row puts the
  // control token in the password field, which accepts either secret.
  const Case cases[] = {
      {.name = "no token",
       .body = arm + "&password=" + kPassword,
       .headers = form,
       .status = 403,
       .refused = "The form is out of date or comes from another site"},
      {.name = "a wrong token",
       .body = arm + "&csrf=" + std::string(32, 'x') + "&password=" + kPassword,
       .headers = form,
       .status = 403,
       .refused = "The form is out of date or comes from another site"},
      {.name = "a wrong password",
       .body = arm + "&csrf=" + csrf + "&password=654321",
       .headers = form,
       .status = 401,
       .refused = "Wrong password or control token"},
      {.name = "from another site",
       .body = arm + "&csrf=" + csrf + "&password=" + kPassword,
       .headers = {{"origin", "https://evil.example"}},
       .status = 403,
       .refused = "Requests from other sites are refused"},
      {.name = "a bad count",
       .body = "action=arm&fault=delay&count=x&csrf=" + csrf + "&password=" + kPassword,
       .headers = form,
       .status = 400,
       .refused = "Not armed: count must be a whole number"},
      {.name = "all good",
       .body = arm + "&csrf=" + csrf + "&password=" + kPassword,
       .headers = form,
       .status = 303},
      {.name = "the clock",
       .body = "action=clock&minutes=5&csrf=" + csrf + "&password=" + kToken,
       .headers = form,
       .status = 303},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = service.Handle(Ask("POST", "/scenarios", c.body, c.headers));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find(c.refused), std::string::npos) << c.name << ": " << answer.body;
  }
  // Only the good row armed something, and its count of 2 came through the form. The clock row
  // moved the time by five minutes and added no scenario.
  ASSERT_EQ(service.scenarios().List().size(), 1u);
  EXPECT_EQ(service.scenarios().List()[0].remaining, 2);
  EXPECT_EQ(service.store().ClockOffset(), 5min);
  const HttpAnswer dashboard = service.Handle(Ask("GET", "/"));
  EXPECT_NE(dashboard.body.find("Failure scenarios armed: 1"), std::string::npos);
  EXPECT_EQ(dashboard.body.find("other machines can reach"), std::string::npos);
  // The warning depends on this setting alone: the dashboard is fetched before and after it, and
  // only the second page has the text.
  service.SetBeyondLoopback(true);
  EXPECT_NE(service.Handle(Ask("GET", "/")).body.find("other machines can reach"),
            std::string::npos);
}

// Which of 10,000 requests a scenario with a chance hits: about that share, and the same ones
// again from the same seed, whether the scenario's own or the sandbox's.
TEST(ScenarioChanceTest, ChanceHitsItsShareAndASeedRepeatsTheHits) {
  // Arms one scenario, asks 10,000 times and records hit or miss in order, so two runs can be
  // compared request by request. At a chance of 0.1 about 1,000 hits are expected; the largest
  // count allowed is used so that the scenario is not spent on the way. Clear leaves the book
  // ready for the next run.
  const auto hits = [](ScenarioBook& book, std::optional<std::uint64_t> seed) {
    Scenario s;
    s.fault = Fault::kHttp500;
    s.remaining = kMaxScenarioCount;
    s.probability = 0.1;
    s.seed = seed;
    EXPECT_TRUE(book.Arm(s).scenario);
    std::vector<bool> hit;
    hit.reserve(10000);
    for (int i = 0; i < 10000; ++i) hit.push_back(book.Take("createsession", "").has_value());
    book.Clear();
    return hit;
  };
  ScenarioBook seeded(7), sameSeed(7), unseeded, otherUnseeded;
  const auto first = hits(seeded, std::nullopt);
  const double share = static_cast<double>(std::count(first.begin(), first.end(), true)) / 1e4;
  // Between 800 and 1,200 hits pass. The standard deviation is √(10000 × 0.1 × 0.9) = 30 hits, so
  // the limits are more than six deviations from the mean, and the book's fixed seed makes the
  // result repeatable anyway.
  EXPECT_GE(share, 0.08);
  EXPECT_LE(share, 0.12);
  EXPECT_EQ(hits(sameSeed, std::nullopt), first);
  // A scenario's own seed overrides whatever the book would draw. `unseeded` is used for several
  // runs, so this also shows that arming starts the sequence afresh, however many draws went
  // before.
  EXPECT_EQ(hits(unseeded, 99), hits(otherUnseeded, 99));
  EXPECT_NE(hits(unseeded, 99), hits(unseeded, 100));

  // Hits count against `count`, misses do not: three hits and the scenario is gone.
  Scenario few;
  few.fault = Fault::kHttp503;
  few.remaining = 3;
  few.probability = 0.5;
  few.seed = 1;
  ASSERT_TRUE(seeded.Arm(few).scenario);
  int taken = 0;
  // take's result converts to 1 for a hit and 0 for a miss. A hundred tries at even odds would
  // give about 50 hits, so stopping at 3 is the count at work.
  for (int i = 0; i < 100; ++i) taken += seeded.Take("checksession", "").has_value();
  EXPECT_EQ(taken, 3);
  EXPECT_TRUE(seeded.List().empty());
}

TEST(ScenarioChanceTest, DrawnLengthsFallInTheirRange) {
  ScenarioBook book(3);
  // One fault of each kind, because they are taken by different calls: a delay by operation and
  // session, a TLS stall by the address of the connection.
  for (const Fault fault : {Fault::kDelay, Fault::kTlsStall}) {
    Scenario s;
    s.fault = fault;
    // Equal to the number of draws below, so the scenario is used up exactly when the loop ends
    // and cannot answer for the one armed next. No chance is set, so each draw has to hit.
    s.remaining = 500;
    s.seconds = 2;
    s.secondsMax = 4;
    ASSERT_TRUE(book.Arm(s).scenario);
    // Start values beyond both ends of the range, so the first draw replaces both.
    std::chrono::milliseconds least = 1h, most = 0ms;
    for (int i = 0; i < 500; ++i) {
      const auto taken =
          fault == Fault::kDelay ? book.Take("createsession", "") : book.TakeConnection("::1");
      ASSERT_TRUE(taken);
      least = std::min(least, Length(*taken));
      most = std::max(most, Length(*taken));
    }
    EXPECT_GE(least, 2s);
    EXPECT_LE(most, 4s);
    // Spread over the range, not stuck at an end.
    EXPECT_LT(least, 2100ms);
    // Each margin is 100 ms of a 2,000 ms range, or 5%. The chance that 500 even draws all miss
    // one of them is 0.95^500, less than one in a billion, and the seed fixes the draws in any
    // case.
    EXPECT_GT(most, 3900ms);
    EXPECT_EQ(DeliveryFor(Scenario{}).delay, 0ms);
  }
  // Without secondsMax there is no range to draw from, so the delay is exactly the seconds given.
  Scenario fixed;
  fixed.fault = Fault::kDelay;
  fixed.seconds = 3;
  ASSERT_TRUE(book.Arm(fixed).scenario);
  EXPECT_EQ(DeliveryFor(*book.Take("createsession", "")).delay, 3s);
}

// The faults that live in the HTTP layer, over TLS.
class ScenarioWireTest : public ServedSandboxTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function. Without the check, Serve
  // would go on with a fixture that was not fully prepared.
  void SetUp() override {
    ServedSandboxTest::SetUp();
    if (HasFatalFailure()) return;
    ServerLimits limits;
    limits.threads = 2;
    Serve(Config(), limits);
  }

  // One request over a connection of its own, returned raw with status line and headers, so that a
  // cut answer can be seen as it arrived. It returns a value, which rules out ASSERT macros; a
  // failed connection therefore becomes a text that no status or body check will accept. `limit`
  // bounds the reading.
  std::string Exchange(const std::string& body, std::chrono::milliseconds limit = 10s) {
    auto c = Connect();
    if (!c) return "<no connection>";
    c->Send("POST " + std::string(kCreateSessionPath) +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    return c->ReadAnswer(limit);
  }

  // Puts the scenario straight into the running server's book, which saves a control request on
  // the wire. It is good for one request. The assertion ends only this helper, not the test that
  // called it.
  void Arm(Fault fault, int seconds = 1) {
    Scenario s;
    s.fault = fault;
    s.seconds = seconds;
    ASSERT_TRUE(server_->service().scenarios().Arm(s).scenario);
  }
};

TEST_F(ScenarioWireTest, DelayAndTrickleAnswerLateButWhole) {
  for (const Fault fault : {Fault::kDelay, Fault::kTrickle}) {
    SCOPED_TRACE(std::string(FaultName(fault)));
    Arm(fault);
    const auto start = Clock::now();
    // The 100 ms pause below lets this request reach the server first and take the scenario. If
    // the other one overtook it, that would be the late one and both time checks would fail.
    auto late = std::async(std::launch::async, [&] { return Exchange(CreateBody()); });
    // Meanwhile the sandbox serves others at once: the wait is a timer, not a busy thread.
    std::this_thread::sleep_for(100ms);
    const auto otherStart = Clock::now();
    EXPECT_EQ(RawTlsClient::Status(Exchange(CreateBody())), 200);
    EXPECT_LT(Clock::now() - otherStart, 900ms);
    const std::string answer = late.get();
    // Measured from before the request was sent, with 100 ms of slack on the one second armed. The
    // same 900 ms is the upper limit for the undisturbed request, so the two cannot be mistaken
    // for each other.
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(Text(RawTlsClient::Body(answer), "/reply/response"), "Success") << answer;
  }
}

// The request log says of each request whether a scenario hit it, and which.
TEST_F(ScenarioWireTest, TheLogSaysWhichRequestsAFaultHit) {
  Scenario s;
  s.fault = Fault::kHttp500;
  s.remaining = 100;
  s.probability = 0.5;
  s.seed = 11;
  ASSERT_TRUE(server_->service().scenarios().Arm(s).scenario);
  std::vector<bool> failed;
  failed.reserve(20);
  for (int i = 0; i < 20; ++i)
    failed.push_back(RawTlsClient::Status(Exchange(CreateBody())) == 500);
  // Both outcomes must occur, or the comparison below would prove only half of what it claims. The
  // seed keeps the pattern the same from run to run.
  ASSERT_NE(std::count(failed.begin(), failed.end(), true), 0);
  ASSERT_NE(std::count(failed.begin(), failed.end(), false), 0);
  auto& log = server_->service().requestLog();
  std::vector<LoggedRequest> entries;
  // An entry may reach the log shortly after the client has its answer, so the test flushes and
  // looks again every 10 ms until 20 are there, for at most five seconds. The assertion after the
  // loop reports a log that stayed short.
  for (const auto deadline = Clock::now() + 5s; entries.size() < 20 && Clock::now() < deadline;) {
    log.Flush();
    entries = log.Newest(0, 100).entries;
    if (entries.size() < 20) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entries.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    // Newest first.
    EXPECT_EQ(entries[19 - i].fault, failed[i] ? "http_500" : "") << i;
  }
}

TEST_F(ScenarioWireTest, CutAnswersEndTheConnectionEarly) {
  Arm(Fault::kCloseAfterHeaders);
  // A limit of 3 s is enough, since a cut ends the reading by itself.
  const std::string headersOnly = Exchange(CreateBody(), 3s);
  EXPECT_EQ(RawTlsClient::Status(headersOnly), 200);
  EXPECT_EQ(RawTlsClient::Body(headersOnly), "");

  Arm(Fault::kCloseMidBody);
  const std::string half = Exchange(CreateBody(), 3s);
  // The header still announces the full length. Comparing it with what arrived is how a client can
  // notice the cut, and the remaining piece no longer parses as XML.
  const auto length = RawTlsClient::Header(half, "content-length");
  ASSERT_TRUE(length) << half;
  const std::string body = RawTlsClient::Body(half);
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), std::stoul(*length));
  EXPECT_EQ(Text(body, "/reply/response"), "<not XML>");
  // Both operations were done: the client just never heard of them.
  EXPECT_EQ(server_->service().store().Sessions().size(), 2u);
}

}  // namespace
}  // namespace paydemo::sandbox
