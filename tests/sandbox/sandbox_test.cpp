// paydemo_sandbox as the programs meet it: a real process on a free loopback port, spoken to
// over TLS with core's PostForm, request builders and ReplyReader.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/ansi_code_page.h"
#include "core/form_encode.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "core/settings.h"
#include "tests/support/har_check.h"
#include "tests/support/posted_reply.h"
#include "tests/support/raw_tls_client.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/secret_spellings.h"

namespace paydemo {
namespace {

using namespace std::chrono_literals;
using paydemo::testing::SandboxProcess;
using Clock = std::chrono::steady_clock;

// A plain, case-sensitive substring test. An empty piece is found in any text, which the Case rows
// without a description in CreateSessionAnswers rely on.
bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

using Reply = testing::PostedReply;

// Gives a test a sandbox process of its own, together with the account, addresses and poster that
// belong to it. Tests count sessions and outbox entries from zero and read the newest session as
// sessions[0], so they would break if two of them shared one sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  // The process has to be up first: the account, the base URL with its port and the CA file are
  // all read from it. ASSERT_NE leaves SetUp when the start fails, and GoogleTest then skips the
  // test body, so no test runs with a null sandbox.
  void SetUp() override {
    // The sandbox may hang up on a request it refuses while the test is still sending it.
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    account = sandbox->credentials();
    endpoints = ServiceEndpoints::FromBaseURL(sandbox->baseUrl());
    // The poster is given the CA file of this very sandbox, so it has to be made anew for each
    // process.
    post = MakeFormPoster(CurlTransportFactory(TlsOptions{sandbox->caFile()}));
  }

  // Returns the parsed reply without judging it, so that refusals can be tested too. The limit
  // bounds the whole exchange and must be longer than any wait the body asks for.
  Reply Post(const std::string& url, const std::string& body, std::int32_t limit = 30) const {
    return testing::ReadPosted(post(url, body, limit));
  }

  // A request the sandbox accepts as it stands; refusal tests take a copy and spoil one field. The
  // values are positional, so they must stay in the order in which DirectCreateSessionRequest
  // declares its members.
  DirectCreateSessionRequest DirectCreate(std::string amount = "1.00") const {
    return {std::to_string(account.clientid),
            std::to_string(account.siteid),
            std::to_string(account.priceid),
            account.password,
            "Simple",
            "SALE",
            std::move(amount),
            "7"};
  }

  // The counterpart of DirectCreate for the other request builder, with the account passed as a
  // whole and the payer's details filled in.
  ObjectCreateSessionRequest ObjectCreate(std::string amountText = "1.00") const {
    ObjectCreateSessionRequest r;
    r.credentials = account;
    r.formname = "Simple";
    r.transtype = "SALE";
    r.amountText = std::move(amountText);
    r.first_name = "Bob";
    r.last_name = "Smith";
    r.client_transref = "42";
    // PathsMethodsAndSizes takes the length of this literal into its arithmetic for the body size,
    // so a change here has to be made there too.
    r.MyCustomField = "CustomValue";
    return r;
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. After a failure the test is marked failed but goes on with whatever ID came
  // back, possibly an empty one.
  std::string CreateSession(std::string amount = "1.00") const {
    const Reply reply = Post(endpoints.CreateSessionURL,
                             DirectCreateSessionBody(DirectCreate(std::move(amount)), cp));
    EXPECT_EQ(reply.response, "Success") << reply.text;
    std::string id = reply.Field(ServiceReply::sessionid);
    EXPECT_FALSE(id.empty()) << reply.text;
    return id;
  }

  // The time limit follows the wait: a wait of "30" gives 50, so the sandbox's own answer comes
  // before the client gives up. std::stoi throws on text such as "soon", so a malformed wait has
  // to be posted with a body built by hand.
  Reply Check(const std::string& id, const std::string& wait = "0",
              const std::string& waitForCompleted = "no") const {
    const std::string client = std::to_string(account.clientid);
    return Post(endpoints.CheckSessionURL,
                DirectCheckSessionBody(client, account.password, id, wait, waitForCompleted, cp),
                std::stoi(wait) + 20);
  }

  // Runs Check on a thread of its own. The arguments are captured by copy since the references
  // would dangle once this returns. The future comes from std::async, so its destructor blocks
  // until the check is answered: a test that fails early still waits here, and the fixture
  // outlives the thread.
  std::future<Reply> CheckLater(const std::string& id, const std::string& wait,
                                const std::string& waitForCompleted) const {
    return std::async(std::launch::async, [=, this] { return Check(id, wait, waitForCompleted); });
  }

  // Returns once the sandbox has seen `count` checks of the session arrive. A check is recorded
  // in the same step that starts its wait, so from then on it is held.
  void AwaitChecks(const std::string& id, std::size_t count) const {
    // A generous bound for a slow machine; normally the loop ends after a few polls.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto doc = Dashboard();
      for (const auto& s : doc["sessions"]) {
        // checks_ms keeps the checks already answered as well, so count is the total for the
        // session so far and not the number held now. The second check of a session is awaited
        // with 2, even when the first is long done.
        if (s["sessionid"] == id && s["checks_ms"].size() >= count) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Not fatal: the caller carries on, and its own assertions on the future show what followed.
    ADD_FAILURE() << "the sandbox never saw check " << count << " of " << id;
  }

  Reply Cancel(const std::string& id) const {
    return Post(endpoints.CancelSessionURL,
                CancelSessionBody(std::to_string(account.clientid), account.password, id, cp));
  }

  // Submits the card form and returns the page the payer gets. A decline or a cancelled session
  // also gives a page, so a non-empty result doesn't mean the payment went through; callers look
  // at the title or text.
  std::string Pay(const std::string& id, const char* card) const {
    std::string error;
    std::string page = sandbox->Pay(id, card, &error);
    EXPECT_NE(page, "") << error;
    return page;
  }

  // Reads the first page of the dashboard, which lists the newest session first and holds up to
  // 200, as DashboardIsPaged shows. Text that isn't JSON gives a discarded value instead of an
  // exception.
  nlohmann::json Dashboard() const {
    std::string error;
    const std::string text = sandbox->Get("/dashboard.json", &error);
    EXPECT_NE(text, "") << error;
    return nlohmann::json::parse(text, nullptr, false);
  }

  // For answers that PostForm does not show: the HTTP status and headers, over a connection
  // that checks the sandbox's certificate.
  struct RawAnswer {
    std::string text;
    // Empty when no status could be read or no connection was made. An empty optional compares
    // unequal to any number, so a comparison with the expected status then fails as it should.
    std::optional<int> status;
    std::string body;
  };
  // Writes the HTTP request by hand, so a test can send methods, paths and framing that PostForm
  // wouldn't. A failed connection gives an empty RawAnswer rather than a failure of its own.
  RawAnswer Raw(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& extraHeaders = "") const {
    const int port = std::stoi(sandbox->baseUrl().substr(sandbox->baseUrl().rfind(':') + 1));
    auto client = paydemo::testing::RawTlsClient::Connect(port, "127.0.0.1", 5s, sandbox->caFile());
    if (!client) return {};
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // Headers from the caller replace these two entirely. The chunked request depends on that, as
    // it must not declare a Content-Length next to its Transfer-Encoding. A caller that passes
    // headers therefore has to describe the body itself.
    if (extraHeaders.empty() && (method == "POST" || method == "PUT")) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    client->Send(request + "\r\n" + body);
    RawAnswer answer;
    answer.text = client->ReadAnswer(10s);
    answer.status = paydemo::testing::RawTlsClient::Status(answer.text);
    answer.body = paydemo::testing::RawTlsClient::Body(answer.text);
    return answer;
  }

  const AnsiCodePage& cp = AnsiCodePage::Default();
  // There is no TearDown here: the process ends with the fixture object, after the test body and
  // the futures local to it are gone, so a check still held at the end of a failed test has a
  // sandbox to answer it.
  std::unique_ptr<SandboxProcess> sandbox;
  ServiceCredentials account;
  ServiceEndpoints endpoints;
  // Called from several threads at once, by CheckLater and by the workers of
  // ManySessionsFromSeveralThreadsAtOnce.
  FormPoster post;
};

// Follows one session from creation over the outbox link and the payer's page to the reply of a
// check, so a break at any joint between the operations shows here.
TEST_F(SandboxTest, FullRoundWithTheDatablockOfAnApproval) {
  const std::string id = CreateSession("12.34");

  const Reply sent = Post(endpoints.SendSessionURL,
                          SendSessionBody(std::to_string(account.clientid), account.password, id,
                                          "Click to Pay", "+15550100", "payer@example.com", cp),
                          60);
  EXPECT_EQ(sent.response, "Success") << sent.text;
  const auto outbox = Dashboard()["outbox"];
  // One SendSession with both a phone number and an e-mail address makes two entries, the SMS
  // first. Both carry the same message and the same link.
  ASSERT_EQ(outbox.size(), 2u);
  const std::string page = SessionPageAddress(endpoints.ShowSessionURL, id);
  for (const auto& entry : outbox) {
    EXPECT_EQ(entry["link"], page);
    EXPECT_EQ(entry["message"], "Click to Pay");
  }
  EXPECT_EQ(outbox[0]["channel"], "SMS");
  EXPECT_EQ(outbox[0]["address"], "+15550100");
  EXPECT_EQ(outbox[1]["channel"], "E-mail");
  EXPECT_EQ(outbox[1]["address"], "payer@example.com");

  std::string error;
  // Get takes a path, so the base URL is cut off the front of the link. Following the very address
  // the outbox holds shows that the link sent to a payer works.
  const std::string payerPage = sandbox->Get(page.substr(sandbox->baseUrl().size()), &error);
  EXPECT_TRUE(Has(payerPage, "<title>Pay 12.34 \xE2\x80\x94 paydemo sandbox</title>")) << error;
  EXPECT_TRUE(Has(payerPage, "moves no money"));
  EXPECT_TRUE(Has(payerPage, "name=\"card_number\""));
  // The payer is not the merchant: the account password must not appear in the page's source
  // either.
  EXPECT_FALSE(Has(payerPage, account.password));

  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kApprovingCard), "<title>Payment approved"));

  const Reply checked = Check(id);
  EXPECT_EQ(checked.response, "Success") << checked.text;
  // paydemo_object reads the datablock only when these literal start tags are there.
  EXPECT_TRUE(Has(checked.text, "<datablock>"));
  EXPECT_TRUE(Has(checked.text, "<approved>"));
  // The amount must come back as created, "12.34", and declinestr must be empty after an approval.
  // The last four digits are those of the approving card.
  const std::pair<const char*, std::string> expected[] = {
      {ServiceReply::sessionid, id},
      {ServiceReply::completed, "yes"},
      {ServiceReply::approved, "Y"},
      {ServiceReply::declinestr, ""},
      {ServiceReply::approvedamt, "12.34"},
      {ServiceReply::transtype, "SALE"},
      {ServiceReply::cardtype, "VISA"},
      {ServiceReply::cardname, "Test Payer"},
      {ServiceReply::last4, "1111"},
      {ServiceReply::expmonth, "12"},
      {ServiceReply::MyCustomField, "CustomValue"},
  };
  for (const auto& [path, value] : expected) EXPECT_EQ(checked.Field(path), value) << path;
  // These have to be filled, but their values are not fixed by this test.
  for (const char* path :
       {ServiceReply::authcode, ServiceReply::gateid, ServiceReply::invoiceno,
        ServiceReply::avsreply, ServiceReply::cvv2reply, ServiceReply::expyear}) {
    EXPECT_NE(checked.Field(path), "") << path;
  }
  // Looked for in the raw text, so that an element without content counts as present. A
  // self-closed element would not match.
  for (const char* tag : {"<corporatecardindicator>", "<bal>", "<tip>", "<keyed>"}) {
    EXPECT_TRUE(Has(checked.text, tag)) << tag;
  }

  // The page of a paid session says so and offers no form.
  const std::string after = sandbox->Get(page.substr(sandbox->baseUrl().size()));
  EXPECT_TRUE(Has(after, "<title>Session completed"));
  EXPECT_FALSE(Has(after, "card_number"));
  EXPECT_EQ(Dashboard()["sessions"][0]["state"], "approved");
}

// Table of create requests: each refused row but the empty body differs from a good request in one
// value, so the description must name that value.
TEST_F(SandboxTest, CreateSessionAnswers) {
  // The defaults describe a success, so good rows give just a name and a body. The description is
  // matched as a piece, and an empty piece matches whatever the sandbox says.
  struct Case {
    const char* name;
    std::string body;
    const char* response = "Success";
    const char* description = "";  // a piece of it
  };
  auto wrongClient = DirectCreate();
  wrongClient.clientid = "1033";
  auto wrongPassword = DirectCreate();
  // Appending a digit makes the password wrong whatever it is. The tried password also contains
  // the right one, so the check for the password in the reply catches a refusal that echoes what
  // was tried.
  wrongPassword.password += "0";
  auto wrongSite = DirectCreate();
  wrongSite.siteid = "1";
  auto wrongPrice = DirectCreate();
  wrongPrice.priceid = "75";
  auto refund = DirectCreate();
  refund.transtype = "REFUND";
  auto noForm = DirectCreate();
  noForm.formname = "";
  // Two kinds of refusal are told apart: a wrong account value answers Error, while an amount or
  // transtype the service won't take answers FAIL. Amounts need no decimals ("5") and no leading
  // zero (".50"), but may not have three decimals or be zero or negative. An empty body fails at
  // the first thing looked up, the client ID.
  const Case cases[] = {
      {.name = "direct, 1.00", .body = DirectCreateSessionBody(DirectCreate("1.00"), cp)},
      {.name = "direct, whole number", .body = DirectCreateSessionBody(DirectCreate("5"), cp)},
      {.name = "direct, no form name", .body = DirectCreateSessionBody(noForm, cp)},
      {.name = "object, .50", .body = ObjectCreateSessionBody(ObjectCreate(".50"), cp)},
      {.name = "zero",
       .body = DirectCreateSessionBody(DirectCreate("0.00"), cp),
       .response = "FAIL",
       .description = "Invalid amount"},
      {.name = "negative",
       .body = ObjectCreateSessionBody(ObjectCreate("-1.00"), cp),
       .response = "FAIL",
       .description = "Invalid amount"},
      {.name = "three decimals",
       .body = DirectCreateSessionBody(DirectCreate("1.005"), cp),
       .response = "FAIL",
       .description = "Invalid amount"},
      {.name = "not a number",
       .body = DirectCreateSessionBody(DirectCreate("ten"), cp),
       .response = "FAIL",
       .description = "Invalid amount"},
      {.name = "empty",
       .body = DirectCreateSessionBody(DirectCreate(""), cp),
       .response = "FAIL",
       .description = "Invalid amount"},
      {.name = "refund",
       .body = DirectCreateSessionBody(refund, cp),
       .response = "FAIL",
       .description = "Unsupported transtype \"REFUND\": only SALE"},
      {.name = "client ID",
       .body = DirectCreateSessionBody(wrongClient, cp),
       .response = "Error",
       .description = "Unknown client ID"},
      {.name = "password",
       .body = DirectCreateSessionBody(wrongPassword, cp),
       .response = "Error",
       .description = "Invalid password for this client ID"},
      {.name = "site ID",
       .body = DirectCreateSessionBody(wrongSite, cp),
       .response = "Error",
       .description = "Unknown site ID for this client"},
      {.name = "price ID",
       .body = DirectCreateSessionBody(wrongPrice, cp),
       .response = "Error",
       .description = "Unknown price ID for this site"},
      {.name = "empty body", .body = "", .response = "Error", .description = "Unknown client ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Post(endpoints.CreateSessionURL, c.body);
    EXPECT_EQ(reply.response, c.response) << reply.text;
    EXPECT_TRUE(Has(reply.description, c.description)) << reply.description;
    // Compares two truth values: the session ID is missing exactly when the response is not
    // Success. A refusal that still hands out an ID fails here, and so does a success without one.
    EXPECT_EQ(reply.Field(ServiceReply::sessionid).empty(), reply.response != "Success");
    EXPECT_FALSE(Has(reply.text, account.password));
  }
  // Only the successful ones made a session.
  EXPECT_EQ(Dashboard()["sessions"].size(), 4u);
}

// Send, check and cancel must each look up the account and the session before they act; each row
// spoils one value of an otherwise good request.
TEST_F(SandboxTest, OtherOperationsCheckTheAccountAndTheSession) {
  const std::string id = CreateSession();
  const std::string client = std::to_string(account.clientid);
  const std::string wrong = account.password + "9";
  struct Case {
    const char* name;
    std::string url, body;
    const char* description;
  };
  // Three rows give a wrong password and one an unknown client ID. That stays below the six
  // failures after which FailedLoginsAreLimitedAndLogged finds the login locked, when even right
  // passwords are refused. The row with the wait "soon" builds its body here because Check would
  // throw on it.
  const Case cases[] = {
      {.name = "send, password",
       .url = endpoints.SendSessionURL,
       .body = SendSessionBody(client, wrong, id, "Click to Pay", "", "a@example.com", cp),
       .description = "Invalid password for this client ID"},
      {.name = "send, client",
       .url = endpoints.SendSessionURL,
       .body = SendSessionBody("1", account.password, id, "Click to Pay", "", "a@example.com", cp),
       .description = "Unknown client ID"},
      {.name = "send, session",
       .url = endpoints.SendSessionURL,
       .body = SendSessionBody(client, account.password, "nope", "Click to Pay", "",
                               "a@example.com", cp),
       .description = "Unknown session ID"},
      {.name = "check, password",
       .url = endpoints.CheckSessionURL,
       .body = ObjectCheckSessionBody(id, client, wrong, "0", "no", cp),
       .description = "Invalid password for this client ID"},
      {.name = "check, session",
       .url = endpoints.CheckSessionURL,
       .body = ObjectCheckSessionBody("nope", client, account.password, "0", "no", cp),
       .description = "Unknown session ID"},
      {.name = "check, wait",
       .url = endpoints.CheckSessionURL,
       .body = DirectCheckSessionBody(client, account.password, id, "soon", "no", cp),
       .description = "Invalid wait: give a whole number of seconds"},
      {.name = "cancel, password",
       .url = endpoints.CancelSessionURL,
       .body = CancelSessionBody(client, wrong, id, cp),
       .description = "Invalid password for this client ID"},
      {.name = "cancel, session",
       .url = endpoints.CancelSessionURL,
       .body = CancelSessionBody(client, account.password, "", cp),
       .description = "Unknown session ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Post(c.url, c.body);
    EXPECT_EQ(reply.response, "Error") << reply.text;
    EXPECT_TRUE(Has(reply.description, c.description)) << reply.description;
  }
  // None of them touched the session.
  EXPECT_EQ(Dashboard()["sessions"][0]["state"], "open");
  // The send requests named a valid e-mail address, so an entry here would mean a message was
  // queued before the account or the session was checked.
  EXPECT_EQ(Dashboard()["outbox"].size(), 0u);
}

// A send without any address is refused, and so is one that asks for a channel but leaves its
// address empty. In both cases nothing may reach the outbox.
TEST_F(SandboxTest, SendSessionNeedsAChannelWithAnAddress) {
  const std::string id = CreateSession();
  const std::string client = std::to_string(account.clientid);
  const Reply none = Post(endpoints.SendSessionURL, SendSessionBody(client, account.password, id,
                                                                    "Click to Pay", "", "", cp));
  EXPECT_EQ(none.response, "FAIL");
  EXPECT_TRUE(Has(none.description, "Nothing to send")) << none.description;

  // The builders never ask for a channel without its address; a client that does is told so.
  const std::string asked =
      SendSessionBody(client, account.password, id, "Click to Pay", "", "", cp);
  // The fields are appended to a body that asks for no channel, so these are the sole send_email
  // and email it carries.
  const Reply emptyEmail = Post(endpoints.SendSessionURL, asked + "&send_email=1&email=");
  EXPECT_EQ(emptyEmail.response, "FAIL");
  EXPECT_TRUE(Has(emptyEmail.description, "e-mail address is empty")) << emptyEmail.description;
  // The e-mail address here is good and just the phone number is empty. The whole request is
  // refused and the outbox stays at 0: a message isn't sent on one channel when the other can't
  // be.
  const Reply emptyPhone = Post(endpoints.SendSessionURL,
                                asked + "&send_email=1&email=a%40example%2Ecom&send_sms=1&phone=");
  EXPECT_EQ(emptyPhone.response, "FAIL");
  EXPECT_TRUE(Has(emptyPhone.description, "phone number is empty")) << emptyPhone.description;
  EXPECT_EQ(Dashboard()["outbox"].size(), 0u);

  const Reply sms = Post(endpoints.SendSessionURL, SendSessionBody(client, account.password, id,
                                                                   "Click to Pay", "555", "", cp));
  EXPECT_EQ(sms.response, "Success") << sms.text;
  // Exactly one, so the three refused requests before it left nothing behind.
  EXPECT_EQ(Dashboard()["outbox"].size(), 1u);
}

// The order matters: the check must be held before the payment is made, or it would find the
// result already there and prove nothing about waking.
TEST_F(SandboxTest, HeldCheckReturnsWithinMillisecondsOfThePayment) {
  const std::string id = CreateSession();
  auto check = CheckLater(id, "30", "Yes");
  AwaitChecks(id, 1);
  // Time for a check that is wrongly answered at once to come back. Without it the next line could
  // see a reply still on its way and take that for a held check.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(check.wait_for(0s), std::future_status::timeout) << "the check did not wait";

  Pay(id, SandboxProcess::kApprovingCard);
  // The payment is recorded before the payer's page is answered; the held check is woken by
  // it, not by a polling tick, so it is back about as soon as the page.
  ASSERT_EQ(check.wait_for(100ms), std::future_status::ready) << "the check slept through it";
  const Reply reply = check.get();
  EXPECT_EQ(reply.response, "Success") << reply.text;

  // The dashboard saw exactly that one check.
  EXPECT_EQ(Dashboard()["sessions"][0]["checks_ms"].size(), 1u);
}

// Covers both meanings of the last argument of a check: without waiting for completion any new
// attempt ends the hold, with it a decline that leaves attempts does not.
TEST_F(SandboxTest, DeclineThenApproveWithAndWithoutWaitingForCompletion) {
  const std::string id = CreateSession();

  // "No": the decline itself is news.
  auto anyNews = CheckLater(id, "30", "No");
  AwaitChecks(id, 1);
  // A session has three attempts, so the first decline leaves two.
  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kDecliningCard), "2 attempts left"));
  ASSERT_EQ(anyNews.wait_for(2s), std::future_status::ready);
  const Reply declined = anyNews.get();
  // A decline with attempts left reads FAIL but completed "no". A client has to look at both
  // fields to know whether the payer may still succeed.
  EXPECT_EQ(declined.response, "FAIL") << declined.text;
  EXPECT_EQ(declined.Field(ServiceReply::completed), "no");
  EXPECT_EQ(declined.Field(ServiceReply::approved), "N");
  EXPECT_NE(declined.Field(ServiceReply::declinestr), "");
  EXPECT_TRUE(Has(declined.text, "<approved>"));

  // "Yes" in any letter case: a second decline is not the end, the approval is.
  auto completion = CheckLater(id, "30", "YES");
  // The first check, already answered, still counts, so 2 is the number at which this one has
  // arrived.
  AwaitChecks(id, 2);
  Pay(id, SandboxProcess::kDecliningCard);
  // Time for a check woken by the second decline to be answered, so that the assertion below can
  // catch it.
  std::this_thread::sleep_for(300ms);
  // The message is built only if the assertion fails, that is when the reply is ready, so get()
  // does not block there. On the normal path it isn't called and the future stays usable for the
  // lines below.
  ASSERT_EQ(completion.wait_for(0s), std::future_status::timeout) << completion.get().text;
  Pay(id, SandboxProcess::kApprovingCard);
  ASSERT_EQ(completion.wait_for(2s), std::future_status::ready);
  const Reply approved = completion.get();
  EXPECT_EQ(approved.response, "Success") << approved.text;
  EXPECT_EQ(approved.Field(ServiceReply::completed), "yes");
  // Two declines and the approval make 3; both checks added nothing.
  EXPECT_EQ(Dashboard()["sessions"][0]["attempts"], 3);
}

// Counts attempts by the words on the payer's page, with a rejected form put first so that
// miscounting it would shift every later answer.
TEST_F(SandboxTest, ThirdDeclineIsTheLastAndAFormErrorIsNoAttempt) {
  const std::string id = CreateSession();
  // The last digit breaks the Luhn check: 4111111111111111 sums to 30, a multiple of ten, and this
  // number to 31. It is turned down as a typing error before any payment is tried.
  const std::string bad = sandbox->PayWith(id, {"4111111111111112", "12", "2040", "123", "X"});
  EXPECT_TRUE(Has(bad, "not a valid card number")) << bad;
  Pay(id, SandboxProcess::kDecliningCard);
  // The second real decline. If the form error had counted, this would already be the third and
  // the page would say it was the last.
  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kDecliningCard), "1 attempt left"));
  EXPECT_EQ(Check(id).Field(ServiceReply::completed), "no");

  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kDecliningCard), "last attempt"));
  const Reply last = Check(id, "30", "yes");  // answers at once: nothing more can happen
  EXPECT_EQ(last.response, "FAIL") << last.text;
  EXPECT_EQ(last.Field(ServiceReply::completed), "yes");
  // The session is closed for good: even the approving card gets the declined page, and a cancel
  // on the next line is refused because there is nothing open to end.
  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kApprovingCard), "<title>Payment declined"));
  EXPECT_EQ(Cancel(id).response, "FAIL");
}

// A refused form comes back as the payer left it, less the security code; markup in what was
// typed stays text.
TEST_F(SandboxTest, ARefusedFormKeepsWhatThePayerTypedButTheSecurityCode) {
  const std::string id = CreateSession();
  const std::string fresh = sandbox->Get(
      SessionPageAddress(endpoints.ShowSessionURL, id).substr(sandbox->baseUrl().size()));
  for (const char* field : {"card_number", "exp_month", "exp_year", "cvv", "name_on_card"}) {
    const std::string input = "<input id=\"" + std::string(field) + "\"";
    const auto at = fresh.find(input);
    ASSERT_NE(at, std::string::npos) << field;
    // Cuts out this one input element, up to its closing bracket, so that an attribute of a
    // neighbouring field can't satisfy or spoil the checks on it.
    const std::string tag = fresh.substr(at, fresh.find('>', at) - at);
    EXPECT_TRUE(Has(tag, "required=\"required\"") && Has(tag, "aria-required=\"true\"")) << tag;
    EXPECT_FALSE(Has(tag, "value=")) << tag;
  }
  EXPECT_TRUE(Has(fresh, "Every field is required"));

  // Just the security code is wrong, two digits instead of three, so all the other fields should
  // be kept. The name has quotes and angle brackets, which would break out of the value attribute
  // if they were written back as typed.
  const std::string wrongCvv =
      sandbox->PayWith(id, {"4111 1111 1111 1111", "12", "2040", "12", "Ann \"<b>\" O'Neil"});
  EXPECT_TRUE(Has(wrongCvv, "class=\"error\"")) << wrongCvv;
  EXPECT_TRUE(Has(wrongCvv, "value=\"4111 1111 1111 1111\""));
  // The month and the refused security code are both "12", so this can't tell which field holds
  // it. That is why the cvv element is cut out and checked by itself below.
  EXPECT_TRUE(Has(wrongCvv, "value=\"12\""));
  EXPECT_TRUE(Has(wrongCvv, "value=\"2040\""));
  // The double quotes and angle brackets come back as entities; the apostrophe may stay, since the
  // attribute is enclosed in double quotes.
  EXPECT_TRUE(Has(wrongCvv, "value=\"Ann &quot;&lt;b&gt;&quot; O'Neil\"")) << wrongCvv;
  const auto cvv = wrongCvv.find("<input id=\"cvv\"");
  ASSERT_NE(cvv, std::string::npos);
  EXPECT_FALSE(Has(wrongCvv.substr(cvv, wrongCvv.find('>', cvv) - cvv), "value="));

  // A decline keeps the payer's details too, for another card or another try.
  const std::string declined =
      sandbox->PayWith(id, {"4000 0000 0000 0002", "11", "2041", "123", "Ann"});
  EXPECT_TRUE(Has(declined, "declined")) << declined;
  EXPECT_TRUE(Has(declined, "value=\"4000 0000 0000 0002\""));
  // No other field was given 123 as its whole value, so finding it would mean the security code
  // was kept.
  EXPECT_FALSE(Has(declined, "value=\"123\""));
}

// What a developer reads back from the sandbox after a payment: every request in order with
// its reply, as HAR that an independent validator accepts, and no secret of the merchant's or
// the payer's in any of its views.
TEST_F(SandboxTest, TheRequestLogShowsEachRequestInOrderAndNoSecret) {
  // From here to the last check the test makes six POST requests: a create, a check, two card
  // forms, a check with a wrong password and a final check. The expected list of operations
  // further down depends on this order.
  const std::string id = CreateSession("2.50");
  EXPECT_EQ(Check(id).response, "TIMEOUT");
  const std::string declined =
      sandbox->PayWith(id, {"4000 0000 0000 0002", "11", "2041", "735", "Ann"});
  ASSERT_TRUE(Has(declined, "value=\"4000 0000 0000 0002\"")) << declined;
  sandbox->PayWith(id, {"4111111111111111", "11", "2041", "735", "Ann"});
  const std::string client = std::to_string(account.clientid);
  // The right password sits inside the wrong one, so the scan also catches a log that masks a
  // password just when it is correct.
  const std::string wrongPassword = "x" + account.password + "x";
  EXPECT_EQ(Post(endpoints.CheckSessionURL,
                 DirectCheckSessionBody(client, wrongPassword, id, "0", "no", cp))
                .description,
            "Invalid password for this client ID");
  EXPECT_EQ(Check(id).response, "Success");

  // The security code is looked for as the form carries it: three digits alone turn up in any
  // timestamp. The fields themselves are checked below.
  const std::vector<std::string> secrets = {account.password, "4000 0000 0000", "400000000000",
                                            "411111111111", "cvv=735"};
  // ASSERT_FALSE leaves only the lambda, not the test. The test for empty text matters because a
  // view that failed to load would otherwise hold no secret and pass. The card pieces looked for
  // stop before the last four digits, which the log may show.
  const auto scan = [&](const std::string& what, const std::string& text) {
    ASSERT_FALSE(text.empty()) << what;
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << what;
    }
  };

  const std::string har = Raw("GET", "/requests.har").body;
  scan("/requests.har", har);
  // The process ID keeps test programs that run at the same time from writing over each other's
  // file.
  const std::string harPath =
      ::testing::TempDir() + "sandbox_requests_" + std::to_string(::getpid()) + ".har";
  {
    // The inner block closes the stream, and so flushes it, before the validator opens the file by
    // name.
    std::ofstream out(harPath, std::ios::binary);
    out << har;
  }
  EXPECT_EQ(paydemo::testing::HarValidatorComplaint(harPath), "");
  std::remove(harPath.c_str());
  const auto doc = nlohmann::json::parse(har, nullptr, false);
  ASSERT_TRUE(doc.is_object());

  struct Seen {
    std::string operation;
    int status;
  };
  std::vector<Seen> posted;  // oldest first
  std::vector<std::string> cards, cvvs;
  for (const auto& e : doc["log"]["entries"]) {
    // Leaves out page views and other GET requests, so the list below holds just the operations
    // and card forms the test posted.
    if (e["request"]["method"] != "POST") continue;
    posted.push_back({e["_operation"], e["response"]["status"]});
    EXPECT_TRUE(Has(e["request"]["url"], sandbox->baseUrl() + "/")) << e["request"]["url"];
    // The first POST is the create, so its logged reply must hold the new session ID. This shows
    // that replies are kept and not just requests.
    if (posted.size() == 1) {
      EXPECT_TRUE(Has(e["response"]["content"]["text"], id)) << e;
    }
    for (const auto& p : e["request"]["postData"]["params"]) {
      if (p["name"] == "card_number") cards.push_back(p["value"]);
      if (p["name"] == "cvv") cvvs.push_back(p["value"]);
    }
  }
  // Masking keeps the last four digits and the spacing as typed: the first card was sent in groups
  // of four, the second as sixteen digits in a row, giving twelve stars before 1111.
  EXPECT_EQ(cards, (std::vector<std::string>{"**** **** **** 0002", "************1111"}));
  // Both submissions count, the declined one as well as the approved one; the security code keeps
  // none of its digits.
  EXPECT_EQ(cvvs, (std::vector<std::string>{"***", "***"}));
  const std::vector<std::string> expected = {"CreateSession", "CheckSession", "PayerCardForm",
                                             "PayerCardForm", "CheckSession", "CheckSession"};
  ASSERT_EQ(posted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(posted[i].operation, expected[i]) << i;
    // The check with the wrong password is 200 as well: the service reports its refusals in the
    // reply's text, not in the HTTP status.
    EXPECT_EQ(posted[i].status, 200) << i;
  }

  const std::string json = Raw("GET", "/requests.json").body;
  scan("/requests.json", json);
  const auto list = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(list.is_object());
  // Newest first: the request for the HAR just above.
  EXPECT_EQ(list["requests"][0]["operation"], "RequestsHar");
  EXPECT_EQ(list["requests"][0]["client"], "127.0.0.1");
  const std::string page = Raw("GET", "/requests").body;
  scan("/requests", page);
  EXPECT_TRUE(Has(page, "<details>")) << page;
}

// The control token and the password under names of the client's own choosing, in the query
// and in forms, plain or percent-encoded once or twice: no view of the log and no file of the
// database shows them.
TEST_F(SandboxTest, ASecretUnderAnotherNameReachesNoViewAndNoDatabaseFile) {
  // Reads in binary, since the database files scanned below are not text. A file that can't be
  // opened gives an empty string, which the assertions on size and emptiness then catch.
  const auto readFile = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string token = readFile(sandbox->stateDir() + "/control-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // Guards what follows: an empty token would be found in any text, and a very short one could
  // turn up by chance.
  ASSERT_GE(token.size(), 32u);
  const std::string& password = account.password;
  std::vector<std::string> spellings;
  // Collects the encoded forms of both secrets in one list, which serves twice: as the values to
  // send and as the texts to look for.
  for (const std::string& secret : {token, password}) {
    for (const auto& [how, text] : paydemo::testing::AsciiSecretSpellings(secret)) {
      spellings.push_back(text);
    }
  }
  for (const std::string& s : spellings) {
    // Covers the places a client might put a secret: a query parameter, two fields of a form and,
    // in the requests after it, a query with no name at all, the session ID and a one-letter
    // parameter. The answers don't matter here, just what the log keeps.
    Raw("POST", "/soft/checksession.asp?token=" + s,
        std::string("sessionid=").append(s).append("&note=").append(s));
    Raw("POST", "/soft/checksession.asp?" + s, "pass=" + s);
    Raw("GET", "/soft/showsession.asp?sessionid=" + s);
    Raw("GET", "/soft/showsession.asp?p=" + s);
  }
  const auto scan = [&](const std::string& what, const std::string& text) {
    ASSERT_FALSE(text.empty()) << what;
    for (const std::string& s : spellings) EXPECT_FALSE(Has(text, s)) << s << " in " << what;
  };
  const std::string har = Raw("GET", "/requests.har").body;
  scan("/requests.har", har);
  // Shows that the requests did reach the log with their value masked. Without this, the scans
  // would also pass on a log that had dropped them.
  EXPECT_TRUE(Has(har, "\"name\":\"token\",\"value\":\"********\"")) << har.substr(0, 2000);
  scan("/requests.json", Raw("GET", "/requests.json").body);
  scan("/requests", Raw("GET", "/requests").body);
  // The sandbox must still be running here: recent writes may sit in the write-ahead file alone,
  // and a clean stop removes that file, which would make its scan fail as empty.
  for (const char* file : {"/sandbox.db", "/sandbox.db-wal"}) {
    scan(file, readFile(sandbox->stateDir() + file));
  }
}

// A wait of 0 asks for the present state and answers at once; a wait of 1 holds the request for
// about a second. With no payment made, both end in TIMEOUT.
TEST_F(SandboxTest, WaitRunsOutWithTimeout) {
  const std::string id = CreateSession();
  const auto started = Clock::now();
  EXPECT_EQ(Check(id, "0").response, "TIMEOUT");
  EXPECT_LT(Clock::now() - started, 1s);
  const Reply waited = Check(id, "1", "yes");
  EXPECT_EQ(waited.response, "TIMEOUT") << waited.text;
  EXPECT_GE(Clock::now() - started, 1s);
}

// Cancelling wakes a held check just as a payment does, and it closes the session to later
// payments and to a second cancel. A session already paid can't be cancelled.
TEST_F(SandboxTest, CancelEndsAnOpenSessionOnly) {
  const std::string id = CreateSession();
  auto held = CheckLater(id, "30", "yes");
  AwaitChecks(id, 1);
  const Reply cancelled = Cancel(id);
  EXPECT_EQ(cancelled.response, "Success") << cancelled.text;
  ASSERT_EQ(held.wait_for(2s), std::future_status::ready);
  const Reply check = held.get();
  // A cancelled session has a response word of its own, neither Success nor FAIL, and counts as
  // completed, so clients stop asking.
  EXPECT_EQ(check.response, "Cancel") << check.text;
  EXPECT_EQ(check.Field(ServiceReply::completed), "yes");
  EXPECT_TRUE(Has(check.text, "<approved>"));

  const std::string page = sandbox->Get(std::string(kShowSessionPath) + "?sessionid=" + id);
  EXPECT_TRUE(Has(page, "<title>Session cancelled"));
  // The payer may still have the form open when the merchant cancels. Submitting it must lead to
  // the cancelled page and not to a payment.
  EXPECT_TRUE(Has(Pay(id, SandboxProcess::kApprovingCard), "<title>Session cancelled"));
  EXPECT_EQ(Cancel(id).response, "FAIL");

  const std::string paid = CreateSession();
  Pay(paid, SandboxProcess::kApprovingCard);
  const Reply late = Cancel(paid);
  EXPECT_EQ(late.response, "FAIL");
  EXPECT_TRUE(Has(late.description, "completed")) << late.description;
}

TEST_F(SandboxTest, ValuesAreDecodedWithTheCodePageAndEscapedOnTheWayOut) {
  auto request = ObjectCreate();
  request.formname = "<script>alert(1)</script>";
  // In Windows-1252 the accented letter is the single byte E9 and the euro sign the byte 80.
  // Neither is valid UTF-8 alone, so the value survives the round trip just when both ends use the
  // code page.
  request.MyCustomField = "caf\xC3\xA9 \xE2\x82\xAC & <b> \"q\"";  // "café € & <b> "q"" in 1252
  const Reply created = Post(endpoints.CreateSessionURL, ObjectCreateSessionBody(request, cp));
  ASSERT_EQ(created.response, "Success") << created.text;
  const std::string id = created.Field(ServiceReply::sessionid);
  Pay(id, SandboxProcess::kApprovingCard);
  EXPECT_EQ(Check(id).Field(ServiceReply::MyCustomField), request.MyCustomField);

  for (const std::string& page :
       {sandbox->Get("/"), sandbox->Get(std::string(kShowSessionPath) + "?sessionid=" + id)}) {
    EXPECT_FALSE(Has(page, "<script>"));
  }
  // This session stays open and unpaid, so its page still shows the form name. The loop above
  // proves merely that no raw tag appears; this one proves that the name does appear, escaped.
  auto named = ObjectCreate();
  named.formname = "<i>x</i>";
  const std::string other = Post(endpoints.CreateSessionURL, ObjectCreateSessionBody(named, cp))
                                .Field(ServiceReply::sessionid);
  const std::string page = sandbox->Get(std::string(kShowSessionPath) + "?sessionid=" + other);
  EXPECT_TRUE(Has(page, "&lt;i&gt;x&lt;/i&gt;")) << page;
  // JSON needs no HTML escaping, so the name is there as sent. The session created last is the
  // first in the list.
  EXPECT_EQ(Dashboard()["sessions"][0]["formname"], "<i>x</i>");
}

TEST_F(SandboxTest, PathsMethodsAndSizes) {
  const std::string id = CreateSession();
  struct Case {
    const char* method = "GET";
    std::string path;
    int status;
    const char* error = nullptr;  // what a JSON view's refusal says, where it matters
  };
  const char* const kBadPage = "page must be a whole number from 1 on";
  // An unknown path is 404 whatever the method, while a known path with a wrong method is 405.
  // createsessionXasp makes sure that the dot in a path matches a dot and not just any character.
  const Case cases[] = {
      {.path = "/", .status = 200},
      {.path = "/dashboard.json", .status = 200},
      {.path = std::string(kShowSessionPath) + "?sessionid=" + id, .status = 200},
      {.path = std::string(kShowSessionPath) + "?sessionid=unknown", .status = 404},
      {.path = "/soft/createsession.asp", .status = 405},
      {.method = "PUT", .path = "/soft/checksession.asp", .status = 405},
      {.method = "DELETE", .path = "/", .status = 405},
      {.method = "POST", .path = "/dashboard.json", .status = 405},
      {.path = "/soft/createsessionXasp", .status = 404},
      {.path = "/favicon.ico", .status = 404},
      {.method = "POST", .path = "/soft/other.asp", .status = 404},
      {.path = "/requests", .status = 200},
      {.path = "/requests.har?page=1", .status = 200},
      {.path = "/requests.json?page=0", .status = 400, .error = kBadPage},
      {.path = "/dashboard.json?page=x", .status = 400, .error = kBadPage},
      {.path = "/requests.har?page=-1", .status = 400, .error = kBadPage},
      {.method = "POST", .path = "/requests.json", .status = 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto result = Raw(c.method, c.path);
    EXPECT_EQ(result.status, c.status) << result.text;
    if (c.status == 405) {
      // HTTP requires a 405 answer to name the allowed methods in an Allow header.
      EXPECT_TRUE(paydemo::testing::RawTlsClient::Header(result.text, "allow")) << result.text;
    }
    // A JSON view's refusal is JSON that says why.
    const std::string view = c.path.substr(0, c.path.find('?'));
    // The query has been cut off, so that /requests.json?page=0 is recognised by its ending. This
    // takes in the 405 rows too, such as POST to /dashboard.json, and not just the bad page
    // numbers.
    if (c.status >= 400 && (view.ends_with(".json") || view.ends_with(".har"))) {
      EXPECT_EQ(paydemo::testing::RawTlsClient::Header(result.text, "content-type"),
                "application/json");
      const auto doc = nlohmann::json::parse(result.body, nullptr, false);
      EXPECT_TRUE(doc.is_object() && doc["error"].is_string()) << result.body;
      if (c.error && doc.is_object()) {
        EXPECT_EQ(doc.value("error", std::string()), c.error);
      }
    }
  }

  // Up to 64 KiB is read and answered (here refused for its one over-long field); past it, 413.
  auto request = ObjectCreate();
  const std::string base = ObjectCreateSessionBody(request, cp);
  // Pads the body to exactly 65536 bytes; each x is sent as one byte. The base body already holds
  // the 11 characters of CustomValue, which the padding replaces. With a base of 300 bytes the
  // padding is 65536 - 300 + 11 = 65247, and 289 + 65247 is 65536 again.
  request.MyCustomField =
      std::string(64 * 1024 - base.size() + std::string("CustomValue").size(), 'x');
  const std::string fits = ObjectCreateSessionBody(request, cp);
  ASSERT_EQ(fits.size(), 64u * 1024);
  // The field is far beyond the 4 KiB a value may have, so the service refuses it by name. That
  // reply, with status 200, proves the whole body was read and parsed.
  const auto accepted = Raw("POST", std::string(kCreateSessionPath), fits);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_TRUE(Has(accepted.body, "<response>FAIL</response>")) << accepted.text;
  EXPECT_TRUE(Has(accepted.body, "MyCustomField")) << accepted.text;
  // One byte more, 65537 in all, is enough to cross the limit.
  request.MyCustomField += "x";
  const auto refused =
      Raw("POST", std::string(kCreateSessionPath), ObjectCreateSessionBody(request, cp));
  EXPECT_EQ(refused.status, 413) << refused.text;

  // A chunked body declares no length and is cut off as it arrives.
  const std::string chunk = "4000\r\n" + std::string(16 * 1024, 'x') + "\r\n";
  // Each chunk is hexadecimal 4000, or 16384 bytes. Four of them make exactly 65536, which is
  // still allowed, and the fifth takes the body past the limit.
  std::string chunks;
  for (int i = 0; i < 5; ++i) chunks += chunk;
  const auto chunked = Raw("POST", std::string(kCreateSessionPath), chunks + "0\r\n\r\n",
                           "Transfer-Encoding: chunked\r\n");
  EXPECT_EQ(chunked.status, 413) << chunked.text;
  // Still just the session made at the start: none of the three large requests created another.
  EXPECT_EQ(Dashboard()["sessions"].size(), 1u);
}

TEST_F(SandboxTest, ManySessionsFromSeveralThreadsAtOnce) {
  // 8 threads with 15 sessions each make 120, which fits on the first dashboard page of 200. With
  // larger numbers the count read from the dashboard below would fall short.
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::vector<std::future<std::vector<std::string>>> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this] {
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = CreateSession();
        // Each thread also pays half of its sessions and checks them, to mix writers and readers.
        if (i % 2 == 0) {
          Pay(id, SandboxProcess::kApprovingCard);
          EXPECT_EQ(Check(id).response, "Success");
        }
        ids.push_back(id);
      }
      return ids;
    }));
  }
  // A set drops duplicates, so its size reaches 120 only if no ID was handed out twice.
  std::set<std::string> all;
  for (auto& w : workers) {
    for (const auto& id : w.get()) all.insert(id);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  const auto sessions = Dashboard()["sessions"];
  ASSERT_EQ(sessions.size(), all.size());
  int approved = 0;
  for (const auto& s : sessions) {
    EXPECT_TRUE(all.count(s["sessionid"].get<std::string>()));
    // The comparison gives 0 or 1, so the sum counts the approved sessions.
    approved += s["state"] == "approved";
  }
  // The even values of i from 0 to 14 are eight, which is (15 + 1) / 2, so 8 threads pay 64
  // sessions.
  EXPECT_EQ(approved, kThreads * ((kEach + 1) / 2));
}

// The stop must not wait for the 60-second check or for clients that never finish a request: the
// check gets an answer and the unfinished connections must not delay the exit.
TEST_F(SandboxTest, SigtermWithAHeldCheckAndTricklingClientsAnswersAndEndsWithinTwoSeconds) {
  const std::string id = CreateSession();
  auto held = CheckLater(id, "60", "yes");
  AwaitChecks(id, 1);
  ASSERT_EQ(held.wait_for(0s), std::future_status::timeout);
  // Clients that send a byte now and then, in the header and in a body, until the end.
  const int port = std::stoi(sandbox->baseUrl().substr(sandbox->baseUrl().rfind(':') + 1));
  std::vector<std::unique_ptr<paydemo::testing::RawTlsClient>> slow;
  // Half of the clients stop inside a header, the other half inside a body that declares 900 bytes
  // and has sent 9. At one byte every 100 ms that body would take about 89 seconds more, so none
  // completes during the test.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(paydemo::testing::RawTlsClient::Connect(port));
    ASSERT_TRUE(slow.back());
    slow.back()->Send(i % 2 ? "GET / HTTP/1.1\r\nHo"
                            : "POST /soft/createsession.asp HTTP/1.1\r\nHost: h\r\n"
                              "Content-Length: 900\r\n\r\nclientid=");
  }
  std::atomic<bool> done = false;
  // Keeps the connections busy, so that a limit on idle time alone would not end them. Sending
  // goes on after the sandbox has closed them, which is harmless to the test since SetUp ignores
  // SIGPIPE.
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->Send("x");
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto stopping = Clock::now();
  const int status = sandbox->Stop();
  // EXPECT and not ASSERT: leaving the test before trickle.join() would destroy a running thread,
  // which ends the whole test program.
  EXPECT_LT(Clock::now() - stopping, 2s);
  done = true;
  trickle.join();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(held.wait_for(1s), std::future_status::ready);
  const Reply reply = held.get();
  EXPECT_EQ(reply.response, "Error") << reply.text;
  EXPECT_TRUE(Has(reply.description, "stopping")) << reply.description;
}

// The state folder and the start-up errors, with the program run directly.
struct ProgramRun {
  // The wait status from pclose, to be read with WIFEXITED and WEXITSTATUS; it stays -1 if the
  // command could not be started.
  int status = -1;
  std::string output;
};

// Runs the program through the shell and returns when it has ended, so it suits runs that stop by
// themselves; a sandbox that starts up properly would block here. The arguments reach the shell
// unquoted, so paths in them must have no blanks. Error output is merged into the result, and the
// prefix goes before the program, as with timeout.
ProgramRun RunSandbox(const std::string& args, const std::string& prefix = "") {
  ProgramRun run;
  const std::string command =
      prefix + std::string(PAYDEMO_SANDBOX_EXECUTABLE) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  run.status = ::pclose(pipe);
  return run;
}

// A file that can't be opened reads as an empty string, with no error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks the files a first start leaves behind: their permissions, and that the settings hold all
// a client program needs to reach and trust this sandbox.
TEST_F(SandboxTest, StateFolderKeepsItsSecretsPrivate) {
  const std::string dir = sandbox->stateDir();
  for (const char* name : {"paydemo.ini", "ca.key", "server.key"}) {
    // The mask keeps the permission bits and drops the file type. 0600 means that the owner alone
    // may read or write the file.
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const auto settings = LoadSettings(sandbox->settingsPath());
  ASSERT_TRUE(settings.settings) << settings.error;
  EXPECT_EQ(settings.settings->base_url, sandbox->baseUrl());
  EXPECT_EQ(settings.settings->ca_file, dir + "/ca.pem");
  EXPECT_EQ(settings.settings->account.clientid, 1032);
  EXPECT_EQ(settings.settings->account.siteid, 228226448);
  EXPECT_EQ(settings.settings->account.priceid, 74);
  const std::string& password = settings.settings->account.password;
  // A generated password is six decimal digits; the next line fails on any other character.
  EXPECT_EQ(password.size(), 6u);
  EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(Has(sandbox->Get("/"), "password"));
}

TEST_F(SandboxTest, BusyPortIsOneClearError) {
  const std::string port = sandbox->baseUrl().substr(sandbox->baseUrl().rfind(':') + 1);
  // The address is held by the fixture's sandbox. The state folder is a separate one, so that the
  // refusal comes from the port and not from the rule of one sandbox per folder.
  const ProgramRun busy =
      RunSandbox("--listen 127.0.0.1:" + port + " --state-dir " + sandbox->stateDir() + "/other");
  ASSERT_TRUE(WIFEXITED(busy.status));
  EXPECT_EQ(WEXITSTATUS(busy.status), 1);
  EXPECT_TRUE(Has(busy.output, "port is in use")) << busy.output;
  // One newline means one line of output: the error is not followed by a second message or a
  // trace.
  EXPECT_EQ(std::count(busy.output.begin(), busy.output.end(), '\n'), 1) << busy.output;
}

TEST(SandboxRestartTest, ReusesTheIdentityAndThePassword) {
  const paydemo::testing::ScratchFolder scratchDir("paydemo-sandbox-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& dir = scratchDir.path();
  std::string error;
  auto first = SandboxProcess::Start({dir}, &error);
  ASSERT_NE(first, nullptr) << error;
  const std::string ca = ReadFile(first->caFile());
  // A copy, since the process object that holds the credentials is destroyed two lines below,
  // before the comparison.
  const ServiceCredentials account = first->credentials();
  // The first sandbox has to be gone before the second starts, as one folder serves one sandbox at
  // a time.
  first.reset();

  auto second = SandboxProcess::Start({dir}, &error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(ReadFile(second->caFile()), ca);
  EXPECT_EQ(second->credentials().password, account.password);
  // It still serves with that identity: Get checks the certificate against ca.pem.
  EXPECT_NE(second->Get("/"), "");
  second.reset();
}

// Exit codes are part of what is tested: 0 for help and version, 2 for a command line that can't
// be understood, 1 for a start that fails for another reason.
TEST(SandboxCommandTest, HelpAndUnusableStateFolder) {
  const ProgramRun help = RunSandbox("--help");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 tries just the beginning of the text, so this means that the output
  // starts with the usage line.
  EXPECT_TRUE(help.output.rfind("Usage: paydemo_sandbox", 0) == 0) << help.output;

  const ProgramRun version = RunSandbox("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("paydemo_sandbox ") + PAYDEMO_VERSION + "\n");

  const ProgramRun wrong = RunSandbox("--listen nowhere");
  ASSERT_TRUE(WIFEXITED(wrong.status));
  EXPECT_EQ(WEXITSTATUS(wrong.status), 2);

  const paydemo::testing::ScratchFolder scratchDir("paydemo-sandbox-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& dir = scratchDir.path();
  const std::string file = std::string(dir) + "/file";
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // program looks at it.
  std::ofstream(file) << "not a folder";
  // Port 0 lets the kernel pick a free port, which leaves the state folder as the one thing that
  // can go wrong.
  const ProgramRun unusable = RunSandbox("--listen 127.0.0.1:0 --state-dir " + file);
  ASSERT_TRUE(WIFEXITED(unusable.status));
  EXPECT_EQ(WEXITSTATUS(unusable.status), 1);
  EXPECT_TRUE(Has(unusable.output, "cannot use the state folder " + file)) << unusable.output;
  EXPECT_EQ(std::count(unusable.output.begin(), unusable.output.end(), '\n'), 1);
}

// A password that masks more than itself in the request log is told of in one line at start.
TEST(SandboxCommandTest, AWeakPasswordIsToldOfAtStart) {
  const paydemo::testing::ScratchFolder scratchDir("paydemo-sandbox-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& dir = scratchDir.path();
  std::string error;
  // Started once to have it write a complete settings file, in which startWith then changes the
  // password line alone.
  auto first = SandboxProcess::Start({dir}, &error);
  ASSERT_NE(first, nullptr) << error;
  const std::string settingsPath = first->settingsPath();
  std::string settings = ReadFile(settingsPath);
  first.reset();
  const std::size_t at = settings.find("password = ");
  ASSERT_NE(at, std::string::npos) << settings;
  // Started on an address in use, it stops right after what it says at start. The address is
  // one a running sandbox holds, not the first one's: once that one stopped, its port was free
  // for anyone to take.
  auto busy = SandboxProcess::Start(&error);
  ASSERT_NE(busy, nullptr) << error;
  const std::string listen = busy->listenAddress();
  // Each call starts from the unchanged settings, so the position found above stays right however
  // long the last password was. The text from there up to the end of its line is replaced. The run
  // returns because the address is taken.
  const auto startWith = [&](const std::string& password) {
    std::string changed = settings;
    changed.replace(at, changed.find('\n', at) - at, "password = " + password);
    std::ofstream(settingsPath, std::ios::trunc) << changed;
    return RunSandbox("--listen " + listen + " --state-dir " + std::string(dir));
  };
  // One is very short, the other is a word the service's own replies use, so masking either would
  // also hide ordinary text in the log.
  for (const char* weak : {"abc", "Success"}) {
    const ProgramRun run = startWith(weak);
    EXPECT_TRUE(Has(run.output, "paydemo_sandbox: the password ")) << run.output;
    EXPECT_TRUE(Has(run.output, "the request log masks that text")) << run.output;
  }
  // This run fails on the busy address as well, so it does have output, but that must not mention
  // the password.
  EXPECT_FALSE(Has(startWith("s3cret-enough").output, "the password")) << "no warning";
  busy.reset();
}

// A file that cannot be replayed stops the start with one line naming it and saying why, before
// anything is written to the state folder; a FIFO with no writer is refused rather than waited
// on.
TEST(SandboxCommandTest, ReplayOfAnUnusableFileStopsWithItsReason) {
  const paydemo::testing::ScratchFolder scratchDir("paydemo-sandbox-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& folder = scratchDir.path();
  // Opening a FIFO for reading normally blocks until a writer comes, and here none ever does.
  ASSERT_EQ(::mkfifo((folder + "/fifo.har").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string content{};  // written to the file first, unless empty
    std::string message;
  };
  // The rows go from a file that can't be read at all to one that reads well but is of no use:
  // missing, a FIFO, a folder, a HAR of another version, and a valid HAR with no request to this
  // service. Each message must name the file and its own reason.
  const Case cases[] = {
      {.file = folder + "/missing.har",
       .message = "cannot read the recording " + folder + "/missing.har"},
      {.file = folder + "/fifo.har",
       .message =
           "cannot read the recording " + folder + "/fifo.har: it is a FIFO, not a regular file"},
      {.file = folder,
       .message = "cannot read the recording " + folder + ": it is a folder, not a regular file"},
      {.file = folder + "/old.har",
       .content = R"({"log": {"version": "1.1", "entries": []}})",
       .message =
           "the recording " + folder + "/old.har is not HAR 1.2 (its log.version is \"1.1\")"},
      {.file = folder + "/browser.har",
       .content = R"({"log": {"version": "1.2", "entries": [{"request": {"method": "GET",
          "url": "https://example.com/"}, "response": {"status": 200}}]}})",
       .message = "the recording " + folder +
                  "/browser.har holds no exchange with the payment-session service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Written just for rows with content; the FIFO and the folder must be left alone, and the
    // missing file must stay missing.
    if (!c.content.empty()) std::ofstream(c.file) << c.content;
    // Bounded, so that a sandbox stuck on the file fails the test rather than hangs it.
    const ProgramRun run =
        RunSandbox("--listen 127.0.0.1:0 --state-dir " + folder + "/state --replay " + c.file,
                   "timeout -s KILL 20 ");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_TRUE(Has(run.output, "paydemo_sandbox: " + c.message)) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    // All the rows share this folder name, so a run that creates it fails its own row and those
    // after it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/state"));
  }
}

// A recording from another merchant account is replayed as it stands: the settings file given
// to the programs carries the recorded IDs with this sandbox's own password, which a replayed
// request must give.
TEST(SandboxCommandTest, ReplayHandsOutTheRecordedAccount) {
  const paydemo::testing::ScratchFolder scratchDir("paydemo-sandbox-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& dir = scratchDir.path();
  const std::string har = std::string(dir) + "/merchant.har";
  // A minimal recording with one exchange, from another host and with the password already masked,
  // as a shared recording would have it. The three IDs differ from the sandbox's usual account, so
  // they can only have come from here.
  std::ofstream(har) << nlohmann::json{
      {"log",
       {{"version", "1.2"},
        {"entries",
         {{{"request",
            {{"method", "POST"},
             {"url", "https://pay.example.com/soft/createsession.asp"},
             {"postData", {{"text", "clientid=2001&siteid=3002&priceid=4003&password=********"}}}}},
           {"response", {{"status", 200}, {"content", {{"text", "<reply/>"}}}}}}}}}}};
  SandboxProcess::Options options;
  options.extraArgs = {"--replay", har};
  std::string error;
  auto sandbox = SandboxProcess::Start(options, &error);
  ASSERT_NE(sandbox, nullptr) << error;
  const ServiceCredentials& account = sandbox->credentials();
  // The IDs are the recorded ones, while the password checked below has the six digits of one the
  // sandbox made itself; the masked text in the recording can't serve as a password.
  EXPECT_EQ(account.clientid, 2001);
  EXPECT_EQ(account.siteid, 3002);
  EXPECT_EQ(account.priceid, 4003);
  EXPECT_EQ(account.password.size(), 6u);
  const FormPoster post = MakeFormPoster(CurlTransportFactory(TlsOptions{sandbox->caFile()}));
  // Sends the recorded fields in the same order, with the sandbox's password in place of the mask.
  // The request must match the recorded one in spite of that difference, and the recorded content
  // comes back unchanged.
  const PostResult created =
      post(ServiceEndpoints::FromBaseURL(sandbox->baseUrl()).CreateSessionURL,
           "clientid=2001&siteid=3002&priceid=4003&password=" + account.password, 30);
  EXPECT_EQ(created.text, "<reply/>");
  sandbox.reset();
}

}  // namespace
}  // namespace paydemo
