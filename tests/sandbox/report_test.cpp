// The integration report over TLS, as a client's developer meets it: for each check, a scripted
// client that makes exactly that mistake gets exactly that finding, naming its session and the
// requests that show it, and one that does the same job correctly gets none. Then the report's
// views: filters, fail_on for CI, the page, and clearing it with the control token.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/form_encode.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "tests/sandbox/served_sandbox.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using paydemo::testing::RawTlsClient;

// SetUp gives this password to the sandbox's account and kAccount repeats it in each form body, so
// the two have to change together. ChecksTest also searches every finding's message for it,
// because a report must not show it.
constexpr const char* kPassword = "123456";
constexpr const char* kToken = "TokenTokenTokenTokenTokenToken42";
// The start of the form bodies that Create, Check and Cancel send. What follows it has to begin
// with "&", which is why Create's `more` argument is written like "&first_name=Ren%E9".
constexpr const char* kAccount = "clientid=1032&password=123456";

// The fixture plays the client over real connections, while service() reaches into the same
// running sandbox to pay, arm faults or move the clock. Each request sent adds one to sent_, and
// Settle compares that count with the number the checks have observed. A report is therefore read
// only after all earlier requests were judged.
class ReportTest : public ServedSandboxTest {
 protected:
  void SetUp() override {
    ServedSandboxTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // Serve would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    ServiceConfig config;
    config.account = {1032, 228226448, 74, kPassword};
    config.controlToken = kToken;
    config.log = [](const std::string&) {};
    // Held checks end in seconds here, not minutes.
    config.maxWait = 2s;
    ServerLimits limits;
    // TwoChecksHeldAtOnce keeps two checks waiting at the same moment, so the server must be able
    // to handle two requests side by side.
    limits.threads = 2;
    Serve(std::move(config), limits);
  }

  // The scripts below drive the client through these.
 public:
  using ServedSandboxTest::Connect;
  // What a script does through this is not a request: it adds nothing to sent_.
  SandboxService& service() { return server_->service(); }

  // One request on a connection of its own; the whole answer as it came.
  std::string Send(const std::string& method, std::string_view path, const std::string& body,
                   const std::string& type = "application/x-www-form-urlencoded",
                   const std::string& headers = "") {
    // Counted before connecting. If no connection is made the count stays one ahead of what the
    // server sees, and the next Settle fails after its deadline.
    ++sent_;
    auto c = Connect();
    if (!c) return "<no connection>";
    // Each line in `headers` must bring its own CRLF, since the blank line that ends the header
    // block is added later, just before the body.
    std::string request =
        method + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    // A POST with an empty body still states a Content-Length of 0; a GET without a body gets
    // neither header.
    if (!body.empty() || method == "POST") {
      request +=
          "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    c->Send(request + "\r\n" + body);
    // Ten seconds is longer than the 2 s cap on held checks and the 5 s that Arm uses by default,
    // so an answer that is merely slow still arrives.
    return c->ReadAnswer(10s);
  }
  std::string Post(std::string_view path, const std::string& body) {
    return RawTlsClient::Body(Send("POST", path, body));
  }

  // A reply that cannot be loaded gives "", the same as one without a value. The scripts use this
  // to recognise an answer that was cut off or a 503.
  static std::string Text(const std::string& reply, const char* path) {
    ReplyReader reader;
    if (!reader.Load(reply)) return "";
    return reader.NodeText(path);
  }

  // A new session's ID ("" when the answer did not come whole).
  std::string Create(const std::string& more = "", const std::string& amount = "1.00") {
    // The amount is 1.00 unless a script says otherwise, so two plain calls look like the same
    // sale made twice. The duplicate-after-lost-answer cases depend on that.
    return Text(Post(kCreateSessionPath, std::string(kAccount) +
                                             "&siteid=228226448&priceid=74&transtype=SALE"
                                             "&amount=" +
                                             amount + more),
                ServiceReply::sessionid);
  }
  // `wait` is in seconds. With 0 an unpaid session is answered TIMEOUT at once; with more, the
  // service holds the check up to maxWait, here 2 s.
  std::string Check(const std::string& id, int wait) {
    return Text(Post(kCheckSessionPath,
                     std::string(kAccount) + "&sessionid=" + id + "&wait=" + std::to_string(wait)),
                ServiceReply::response);
  }
  std::string Cancel(const std::string& id) {
    return Text(Post(kCancelSessionPath, std::string(kAccount) + "&sessionid=" + id),
                ServiceReply::response);
  }
  // Approves the payment directly in the store, with no card form and no request. The assertion
  // leaves only this helper when it fails, so the calling script carries on.
  void Pay(const std::string& id) {
    Attempt approved;
    approved.approved = true;
    approved.authcode = "TEST01";
    ASSERT_EQ(service().store().Pay(id, approved).status, SessionStore::PayStatus::kApproved);
  }
  // `count` is how many requests to the operation meet the fault, and `seconds` is how long a
  // kDelay fault holds the answer back.
  void Arm(Fault fault, const char* operation, int count = 1, int seconds = 5) {
    Scenario s;
    s.fault = fault;
    s.operation = operation;
    s.remaining = count;
    s.seconds = seconds;
    ASSERT_TRUE(service().scenarios().Arm(s).scenario);
  }
  // For a create whose answer was lost, so that the client never learned the ID. The scripts that
  // call it have made just one session by then.
  std::string Newest() { return service().store().Sessions().at(0).id; }

  // A CreateSession of 1.00 whose answer the client waits for up to `patience`; what came of it.
  std::string CreateWaiting(std::chrono::milliseconds patience) {
    // Send always waits up to 10 s, so a client with less patience needs its own request, and that
    // has to be counted here as well. When `patience` runs out, `c` goes out of scope and the
    // connection closes.
    ++sent_;
    auto c = Connect();
    if (!c) return "<no connection>";
    const std::string body =
        std::string(kAccount) + "&siteid=228226448&priceid=74&transtype=SALE&amount=1.00";
    c->Send("POST " + std::string(kCreateSessionPath) +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    return RawTlsClient::Body(c->ReadAnswer(patience));
  }

  // Once the checks have seen every request sent so far: an answer reaches the client a moment
  // before the server logs it and the checks judge it.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (service().checks().observed() < sent_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // At least, not exactly: the count may only be short if a request was never judged. A failure
    // here ends Settle but not Report, which still fetches the document.
    ASSERT_GE(service().checks().observed(), sent_.load());
  }

  // Fetching the report is itself a request and is counted, so the next Report waits for this one
  // too. `status` becomes 0 if the answer has no status line.
  json Report(const std::string& query = "", int* status = nullptr) {
    Settle();
    const std::string answer = Send("GET", "/report.json" + query, "");
    if (status) *status = RawTlsClient::Status(answer).value_or(0);
    // Parsing without exceptions turns a broken body into a discarded value, which the callers
    // catch by asking is_object().
    return json::parse(RawTlsClient::Body(answer), nullptr, false);
  }

  // Public because a script that writes to the connection itself, as GaveUpBeforeWait does, must
  // add its own request. If it forgot, Settle could return one request too early.
  std::atomic<std::size_t> sent_{0};  // two threads send in one case
};

// A script plays one client and returns the session the finding should name ("" for none).
using Script = std::function<std::string(ReportTest&)>;
// One mistake and its correct counterpart. `name` becomes part of a test name, so it must be
// unique and hold only letters, digits and underscores; `check` is the value expected in the
// finding's "check" field, and several cases may share it.
struct CheckCase {
  const char* name;
  const char* check;
  Script mistake, correct;
};

// ChecksTest accepts exactly one finding for a mistake and none for a correct script. A script
// must therefore avoid every other check as well as trigger, or not trigger, its own.
const CheckCase kCases[] = {
    {.name = "AbandonedSession",
     .check = "abandoned-session",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // The create has to be judged at the time it was made, before the clock jumps ahead.
           t.Settle();
           EXPECT_EQ(t.service().store().AdvanceClock(11min), "");
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // The one difference from the mistake: a single check of the session before the same 11
           // minutes pass.
           t.Check(id, 0);
           t.Settle();
           EXPECT_EQ(t.service().store().AdvanceClock(11min), "");
           return std::string();
         }},
    {.name = "DuplicateAfterLostAnswer",
     .check = "duplicate-after-lost-answer",
     .mistake =
         [](ReportTest& t) {
           t.Arm(Fault::kCloseAfterHeaders, "createsession");
           // The connection closes after the headers, so the client reads no ID, yet the session
           // exists and Newest can find it.
           EXPECT_EQ(t.Create(), "");
           std::string first = t.Newest();
           EXPECT_NE(t.Create(), "");
           // The finding should name the session whose answer was lost, not the one created after
           // it.
           return first;
         },
     .correct =
         [](ReportTest& t) {
           // Looked for the first one instead, and created again only once it was sure.
           t.Arm(Fault::kCloseAfterHeaders, "createsession");
           EXPECT_EQ(t.Create(), "");
           t.Settle();
           // With three minutes gone on the service's clock, a second create of the same amount no
           // longer counts as a blind repeat. Nothing actually sleeps.
           EXPECT_EQ(t.service().store().AdvanceClock(3min), "");
           EXPECT_NE(t.Create(), "");
           return std::string();
         }},
    {.name = "DuplicateAfterGivingUpOnASlowAnswer",
     .check = "duplicate-after-lost-answer",
     .mistake =
         [](ReportTest& t) {
           // The session is made before its answer is held back; the client's limit is shorter.
           t.Arm(Fault::kDelay, "createsession");
           // The answer is held for Arm's default 5 s and the client leaves after 0.3 s, so it
           // reads nothing.
           EXPECT_EQ(t.CreateWaiting(300ms), "");
           // No answer tells this client that its create was handled. Waiting until it is judged
           // makes sure that Newest finds the session and that the second create comes after the
           // first.
           t.Settle();
           std::string first = t.Newest();
           EXPECT_NE(t.Create(), "");
           return first;
         },
     .correct =
         [](ReportTest& t) {
           // A slow answer that arrived whole: the next sale of the same amount is another one.
           t.Arm(Fault::kDelay, "createsession", 1, 1);
           // Held for 1 s against a patience of 5 s: the ID arrives, so the create that follows is
           // no repeat of a lost one.
           EXPECT_NE(ReportTest::Text(t.CreateWaiting(5s), ServiceReply::sessionid), "");
           EXPECT_NE(t.Create(), "");
           return std::string();
         }},
    {.name = "PollingTooFast",
     .check = "polling-too-fast",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // Five checks of an unpaid session with no wait and no pause between them.
           for (int i = 0; i < 5; ++i) t.Check(id, 0);
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           t.Pay(id);
           EXPECT_EQ(t.Check(id, 2), "Success");  // held, and answered as the payer pays
           return std::string();
         }},
    {.name = "TwoChecksHeldAtOnce",
     .check = "polling-too-fast",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // The second check runs on its own thread and connection, so both are held during the
           // same second. The lambda borrows `id` and `t`, and get() below makes sure it has
           // finished before they go.
           auto other = std::async(std::launch::async, [&] { return t.Check(id, 1); });
           EXPECT_EQ(t.Check(id, 1), "TIMEOUT");
           EXPECT_EQ(other.get(), "TIMEOUT");
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // The same two waits as in the mistake, but one after the other.
           EXPECT_EQ(t.Check(id, 1), "TIMEOUT");
           EXPECT_EQ(t.Check(id, 1), "TIMEOUT");
           return std::string();
         }},
    {.name = "CallsAfterEnd",
     .check = "calls-after-end",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           t.Pay(id);
           // The first Success already tells the client how the session ended, and the three
           // checks after it are the needless ones. Four quick checks must also stay below what
           // polling-too-fast reports, since only one finding is allowed.
           for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Check(id, 0), "Success");
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           t.Pay(id);
           EXPECT_EQ(t.Check(id, 0), "Success");
           return std::string();
         }},
    {.name = "CancelAfterApproval",
     .check = "cancel-after-approval",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           t.Pay(id);
           // The approval came first, so the cancel is refused. The correct script cancels a
           // session nobody has paid.
           EXPECT_EQ(t.Cancel(id), "FAIL");
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           EXPECT_EQ(t.Cancel(id), "Success");
           return std::string();
         }},
    {.name = "GaveUpBeforeWait",
     .check = "gave-up-before-wait",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // Written out by hand because Send would wait for the answer, while this client has to
           // hang up during the wait.
           ++t.sent_;
           auto c = t.Connect();
           const std::string body = std::string(kAccount) + "&sessionid=" + id + "&wait=2";
           c->Send("POST " + std::string(kCheckSessionPath) +
                   " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
           // Time for the request to arrive and be held. The connection then closes about 1.7 s
           // before the 2 s wait is over.
           std::this_thread::sleep_for(300ms);
           c.reset();  // its own time limit, shorter than its wait
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           EXPECT_EQ(t.Check(id, 1), "TIMEOUT");
           return std::string();
         }},
    {.name = "WaitAboveCap",
     .check = "wait-above-cap",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // Asks for 3 s where maxWait is 2 s. The reply is an ordinary TIMEOUT, so only the
           // report tells the client that its wait was too long.
           EXPECT_EQ(t.Check(id, 3), "TIMEOUT");
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // Exactly the cap, which is still allowed.
           EXPECT_EQ(t.Check(id, 2), "TIMEOUT");
           return std::string();
         }},
    {.name = "RetryWithoutBackoff",
     .check = "retry-without-backoff",
     .mistake =
         [](ReportTest& t) {
           std::string id = t.Create();
           // As many faults as checks below, so each of the four gets a 503 and is followed by the
           // next without a pause.
           t.Arm(Fault::kHttp503, "checksession", 4);
           for (int i = 0; i < 4; ++i) t.Check(id, 0);
           return id;
         },
     .correct =
         [](ReportTest& t) {
           const std::string id = t.Create();
           t.Arm(Fault::kHttp503, "checksession", 1);
           EXPECT_EQ(t.Check(id, 0), "");
           // A pause of just over a second before the only retry is enough to count as backing
           // off. The TIMEOUT after it shows that the single fault was used up.
           std::this_thread::sleep_for(1100ms);
           EXPECT_EQ(t.Check(id, 0), "TIMEOUT");
           return std::string();
         }},
    {.name = "Utf8WhereTheCodePageWasExpected",
     .check = "mis-encoded-text",
     .mistake = [](ReportTest& t) { return t.Create("&first_name=Ren%C3%A9"); },
     .correct =
         [](ReportTest& t) {
           // %E9 is é as one byte in Windows-1252, while the mistake sends %C3%A9, the two bytes
           // of the same letter in UTF-8.
           t.Create("&first_name=Ren%E9");
           return std::string();
         }},
    {.name = "LowerCaseHex",
     .check = "mis-encoded-text",
     .mistake = [](ReportTest& t) { return t.Create("&first_name=Ren%e9"); },
     .correct =
         [](ReportTest& t) {
           // The same byte as in the mistake, which differs only in writing the hex digits in
           // lower case.
           t.Create("&first_name=Ren%E9");
           return std::string();
         }},
    {.name = "PlusAndPercent20Mixed",
     .check = "mis-encoded-text",
     .mistake = [](ReportTest& t) { return t.Create("&address=1%20Main+Street"); },
     .correct =
         [](ReportTest& t) {
           // Both spaces are written as "+"; the mistake writes the first as %20 and the second as
           // "+" within one value.
           t.Create("&address=1+Main+Street");
           return std::string();
         }},
    {.name = "MisspeltKey",
     .check = "malformed-request",
     .mistake =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // The reply speaks only of an unknown session, which hides the real cause, the misspelt
           // key. As no valid session ID was sent, the finding names none and the script returns
           // "".
           EXPECT_EQ(ReportTest::Text(
                         t.Post(kCheckSessionPath, std::string(kAccount) + "&sesionid=" + id),
                         ServiceReply::description),
                     "Unknown session ID");
           t.Check(id, 0);
           return std::string();
         },
     .correct =
         [](ReportTest& t) {
           t.Check(t.Create(), 0);
           return std::string();
         }},
    {.name = "MissingKey",
     .check = "malformed-request",
     .mistake =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // Here the sessionid pair is left out altogether, and the reply is the same as for a
           // misspelt key.
           EXPECT_EQ(ReportTest::Text(t.Post(kCheckSessionPath, std::string(kAccount) + "&wait=0"),
                                      ServiceReply::description),
                     "Unknown session ID");
           t.Check(id, 0);
           return std::string();
         },
     .correct =
         [](ReportTest& t) {
           t.Check(t.Create(), 0);
           return std::string();
         }},
    {.name = "WrongMethod",
     .check = "malformed-request",
     .mistake =
         [](ReportTest& t) {
           t.Check(t.Create(), 0);
           EXPECT_EQ(RawTlsClient::Status(t.Send("GET", kCheckSessionPath, "")), 405);
           return std::string();
         },
     .correct =
         [](ReportTest& t) {
           t.Check(t.Create(), 0);
           return std::string();
         }},
    {.name = "WrongContentType",
     .check = "malformed-request",
     .mistake =
         [](ReportTest& t) {
           const std::string id = t.Create();
           // The fields are right but arrive as JSON instead of a form. The answer is not looked
           // at, only the finding.
           t.Send("POST", kCheckSessionPath,
                  R"({"clientid": 1032, "password": "123456", "sessionid": ")" + id + "\"}",
                  "application/json");
           t.Check(id, 0);
           return std::string();
         },
     .correct =
         [](ReportTest& t) {
           t.Check(t.Create(), 0);
           return std::string();
         }},
};

// Points into kCases, which lives as long as the program, so gtest can copy it freely.
struct CheckRun {
  const CheckCase* c;
  bool mistake;
};

class ChecksTest : public ReportTest, public ::testing::WithParamInterface<CheckRun> {};

TEST_P(ChecksTest, TheMistakeGetsItsFindingAndTheCorrectClientNone) {
  const CheckRun& run = GetParam();
  // The script runs on this fixture, with a fresh sandbox for each run, and returns the session
  // that the finding should name.
  const std::string session = (run.mistake ? run.c->mistake : run.c->correct)(*this);
  const json report = Report();
  ASSERT_TRUE(report.is_object());
  const json& findings = report["findings"];
  if (!run.mistake) {
    // No finding of any check is allowed here, not just none of the one under test.
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
    return;
  }
  ASSERT_EQ(findings.size(), 1u) << findings.dump(1);
  const json& f = findings[0];
  EXPECT_EQ(f["check"], run.c->check);
  EXPECT_EQ(f["session"], session);
  EXPECT_FALSE(f["message"].get<std::string>().empty());
  EXPECT_EQ(f["message"].get<std::string>().find(kPassword), std::string::npos);
  // Its evidence is the request log's entries, which a link opens.
  ASSERT_FALSE(f["evidence"].empty());
  // Each evidence entry is looked up by its number in the request log, and equal times show that
  // both speak of the same request.
  for (const json& e : f["evidence"]) {
    const std::string seq = std::to_string(e["request"].get<std::uint64_t>());
    const json entry =
        json::parse(RawTlsClient::Body(Send("GET", "/requests.json?request=" + seq, "")));
    ASSERT_EQ(entry["requests"].size(), 1u) << seq;
    EXPECT_EQ(entry["requests"][0]["time_ms"], e["time_ms"]);
    // A CreateSession body cannot hold the session's ID, which is only given out in its reply.
    // Findings without a session have nothing to search for.
    if (!session.empty() && entry["requests"][0]["operation"] != "CreateSession") {
      EXPECT_NE(entry["requests"][0]["request"]["body"].get<std::string>().find(session),
                std::string::npos);
    }
  }
}

std::vector<CheckRun> Runs() {
  std::vector<CheckRun> runs;
  for (const auto& c : kCases) {
    runs.push_back({&c, true});
    runs.push_back({&c, false});
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Checks, ChecksTest, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<CheckRun>& info) {
                           // Gives names such as WaitAboveCap_Mistake and WaitAboveCap_Correct, so
                           // a failure shows which script it was.
                           return std::string(info.param.c->name) +
                                  (info.param.mistake ? "_Mistake" : "_Correct");
                         });

// For CI: fail_on answers 409 while a finding of that severity or worse is there (so that
// `curl -f` fails the step), 200 otherwise; the filters narrow what counts.
TEST_F(ReportTest, FailOnFiltersAndClearing) {
  const std::string slow = Create();
  // One second above the 2 s cap gives the single warning that the table below counts on.
  EXPECT_EQ(Check(slow, 3), "TIMEOUT");  // wait-above-cap: a warning
  int status = 0;
  struct Case {
    std::string query;
    int status = 200;
    std::size_t shown = 0;
    std::string refused{};  // the error of a 400
  };
  // fail_on decides only the status: with "error" the warning is still shown but the answer is
  // 200. severity, session and since decide which findings are left, and fail_on then judges
  // those, so another session's filter turns 409 into 200.
  const Case before[] = {
      {.query = "?fail_on=error", .status = 200, .shown = 1},
      {.query = "?fail_on=warning", .status = 409, .shown = 1},
      {.query = "?severity=error", .status = 200, .shown = 0},
      {.query = "?session=" + slow + "&fail_on=warning", .status = 409, .shown = 1},
      {.query = "?session=other&fail_on=warning", .status = 200, .shown = 0},
      {.query = "?since=99999999999999&fail_on=warning", .status = 200, .shown = 0},
      {.query = "?fail_on=fatal",
       .status = 400,
       .refused = "fail_on must be warning or error, on /report.json"},
      {.query = "?since=yesterday",
       .status = 400,
       .refused = "since must be a time in milliseconds since the epoch"},
      {.query = "?page=0", .status = 400, .refused = "page must be a page number from 1"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.query);
    const json doc = Report(c.query, &status);
    EXPECT_EQ(status, c.status);
    if (status != 400) {
      EXPECT_EQ(doc["findings"].size(), c.shown);
    } else {
      // value() throws on anything but an object, so a body that did not parse is compared as an
      // empty string and fails the test normally.
      EXPECT_EQ(doc.is_object() ? doc.value("error", std::string()) : std::string(), c.refused);
    }
  }
  const std::string paid = Create();
  Pay(paid);
  EXPECT_EQ(Cancel(paid), "FAIL");  // cancel-after-approval: an error
  Report("?fail_on=error", &status);
  EXPECT_EQ(status, 409);
  const json errors = Report("?severity=error");
  // The earlier warning about `slow` is still in the report, but this filter leaves it out.
  ASSERT_EQ(errors["findings"].size(), 1u);
  EXPECT_EQ(errors["findings"][0]["session"], paid);

  // The page shows each finding with links to its evidence, and the dashboard counts them.
  const std::string page = RawTlsClient::Body(Send("GET", "/report", ""));
  EXPECT_NE(page.find("cancel-after-approval"), std::string::npos);
  EXPECT_NE(page.find("href=\"/requests?request="), std::string::npos);
  const std::string dashboard = RawTlsClient::Body(Send("GET", "/", ""));
  // Two findings are the warning for `slow` and the error for `paid`.
  EXPECT_NE(dashboard.find("Integration report (2 findings, 1 error)"), std::string::npos)
      << dashboard;

  // Clearing takes the control token, and then CI passes again.
  const std::string refused = Send("POST", "/control/report/clear", "{}", "application/json");
  EXPECT_EQ(RawTlsClient::Status(refused), 401);
  // The refused request must have cleared nothing.
  EXPECT_EQ(Report()["total"], 2);
  const std::string cleared = Send("POST", "/control/report/clear", "{}", "application/json",
                                   "Authorization: Bearer " + std::string(kToken) + "\r\n");
  EXPECT_EQ(RawTlsClient::Status(cleared), 200) << cleared;
  // The stricter threshold is used on purpose: 200 here means that the warning is gone as well as
  // the error.
  Report("?fail_on=warning", &status);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace paydemo::sandbox
