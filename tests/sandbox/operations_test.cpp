// The running paydemo_sandbox as CI and a team's server use it: a reset between tests, the
// health probe, and what /metrics tells Prometheus (checked with Prometheus' own promtool).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/service_protocol.h"
#include "tests/support/posted_reply.h"
#include "tests/support/raw_tls_client.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scratch_folder.h"

namespace paydemo {
namespace {

using paydemo::testing::RawTlsClient;
using paydemo::testing::SandboxProcess;
using Reply = testing::PostedReply;

// An answer read by Fetch. The status stays 0 when the connection failed or no status could be
// read, so an expectation on a real code fails instead of passing by accident.
struct Got {
  int status = 0;
  std::string body;
};

// Gives each test its own sandbox process on a fresh state folder. The account, endpoints and
// poster describe the process now running, so Connected has to follow every start.
class SandboxOperationsTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a write to a connection the sandbox has already closed would
  // otherwise end the whole test program, not just fail one test.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // Tests build paths by appending to this, so an empty value would turn "/sandbox.db" into a
    // file at the root of the disk.
    ASSERT_FALSE(stateDir.empty());
    SandboxProcess::Options options;
    options.stateDir = stateDir;
    std::string error;
    sandbox = SandboxProcess::Start(options, &error);
    ASSERT_NE(sandbox, nullptr) << error;
    Connected();
  }
  // The sandbox stops before its folder goes.
  void TearDown() override { sandbox.reset(); }
  // Rereads everything that comes from the process: credentials, base URL and the CA file that the
  // poster's TLS options point to. SetUp and Restart both end with it.
  void Connected() {
    account = sandbox->credentials();
    endpoints = ServiceEndpoints::FromBaseURL(sandbox->baseUrl());
    post = MakeFormPoster(CurlTransportFactory(TlsOptions{sandbox->caFile()}));
  }
  // Stops the sandbox, which must exit with 0, and starts it again from the same object. The old
  // object is replaced once the new one exists, so a failed start leaves a non-null pointer. An
  // ASSERT here leaves this helper, not the test that called it.
  void Restart() {
    ASSERT_EQ(sandbox->Stop(), 0);
    std::string error;
    auto again = sandbox->StartAgain(&error);
    ASSERT_NE(again, nullptr) << error;
    sandbox = std::move(again);
    Connected();
  }

  Got Fetch(const std::string& path) const {
    const int port = std::stoi(sandbox->baseUrl().substr(sandbox->baseUrl().rfind(':') + 1));
    auto client = RawTlsClient::Connect(port, "127.0.0.1", std::chrono::seconds(5));
    if (!client) return {};
    client->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = client->ReadAnswer(std::chrono::seconds(30));
    return {RawTlsClient::Status(answer).value_or(0), RawTlsClient::Body(answer)};
  }
  // Parses with exceptions off, so text that isn't JSON gives a discarded value here; indexing
  // that value by name then throws, which fails the test.
  nlohmann::json Json(const std::string& path) const {
    return nlohmann::json::parse(sandbox->Get(path), nullptr, false);
  }

  Reply Post(const std::string& url, const std::string& body, std::int32_t limit = 30) const {
    return testing::ReadPosted(post(url, body, limit));
  }
  std::string Client() const { return std::to_string(account.clientid); }
  // An empty password stands for the account's own, which lets a test pass a wrong one. The amount
  // goes out as given, since some amounts, such as "1.91", make the sandbox answer with a fault.
  Reply Create(const std::string& amount, const std::string& password = "") const {
    return Post(endpoints.CreateSessionURL,
                DirectCreateSessionBody(
                    {Client(), std::to_string(account.siteid), std::to_string(account.priceid),
                     password.empty() ? account.password : password, "Simple", "SALE", amount, "7"},
                    cp));
  }
  // Uses EXPECT because an ASSERT can't be used in a function that returns a value. After a failed
  // create the caller therefore goes on with whatever the reply held as session ID.
  std::string NewSession() const {
    const Reply r = Create("1.00");
    EXPECT_EQ(r.response, "Success") << r.text;
    return r.Field(ServiceReply::sessionid);
  }
  // The poster's limit is 20 above the wait asked for, so a check held for 60 gets 80 and the
  // client doesn't give up before the sandbox answers.
  Reply Check(const std::string& id, const std::string& wait = "0") const {
    return Post(endpoints.CheckSessionURL,
                DirectCheckSessionBody(Client(), account.password, id, wait, "No", cp),
                std::stoi(wait) + 20);
  }
  // The invoice and gate numbers a paid session was given.
  std::pair<long, long> PaidNumbers(const std::string& id) const {
    std::string error;
    // An empty result from the script means the payment failed, and error then says why.
    EXPECT_NE(sandbox->PayByScript(id, SandboxProcess::kApprovingCard, &error), "") << error;
    const Reply r = Check(id);
    // std::stol throws when the field is empty or not a number, so an unpaid session can't pass as
    // one numbered 0.
    return {std::stol(r.Field("/reply/datablock/invoiceno")),
            std::stol(r.Field("/reply/datablock/gateid"))};
  }
  // A paid session cancelled, which the integration report finds (cancel-after-approval), and
  // the report once it has judged it; the report's checks run a moment after each answer.
  int CancelPaidAndAwaitFinding(const std::string& id) const {
    // Read before the cancel; read after it, the total might already include the new finding, and
    // the loop would wait for a change that had happened.
    const int before = Json("/report.json")["total"].get<int>();
    Post(endpoints.CancelSessionURL, CancelSessionBody(Client(), account.password, id, cp));
    int now = before;
    // Polls up to 100 times with 50 ms between, about five seconds plus the requests, and stops at
    // the first change.
    for (int i = 0; i < 100 && now == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = Json("/report.json")["total"].get<int>();
    }
    EXPECT_GT(now, before) << "no finding for a paid session cancelled";
    return now;
  }

  // Entries of the request log for `operation` ("createsession", ...).
  int Logged(const std::string& operation) const {
    return Json("/requests.json?operation=" + operation)["total"].get<int>();
  }

  const AnsiCodePage& cp = AnsiCodePage::Default();
  // Has to stand before stateDir, which is initialised from it. Members are destroyed in reverse
  // order, so the folder also outlives the sandbox pointer.
  testing::ScratchFolder scratch{"paydemo-ops"};
  const std::string stateDir = scratch.path();
  std::unique_ptr<SandboxProcess> sandbox;
  ServiceCredentials account;
  ServiceEndpoints endpoints;
  FormPoster post;
};

// Puts something of each kind in place (sessions, a finding, a mail, a scenario, a moved and
// frozen clock, a held check), resets, and compares the counts. Invoice and gate numbers are taken
// before the reset, after it and after a restart, and must rise each time.
TEST_F(SandboxOperationsTest, ResetEmptiesEverythingAndNumbersNeverComeRoundAgain) {
  const std::string paid = NewSession();
  const auto [invoiceBefore, gateBefore] = PaidNumbers(paid);
  CancelPaidAndAwaitFinding(paid);
  const std::string open = NewSession();
  ASSERT_EQ(Post(endpoints.SendSessionURL, SendSessionBody(Client(), account.password, open, "Pay",
                                                           "", "payer@example.com", cp))
                .response,
            "Success");
  std::string error;
  // Armed after the cancel above, which would otherwise have met the fault. With no later cancel
  // it is still waiting at the reset and counts as the one scenario cleared.
  ASSERT_TRUE(sandbox->Arm(R"({"fault": "http_503", "operation": "cancelsession"})", &error))
      << error;
  ASSERT_EQ(sandbox->Control("/control/clock", R"({"advance_minutes": 10})").status, 200);
  ASSERT_EQ(sandbox->Control("/control/clock", R"({"freeze": true})").status, 200);
  // Runs on its own thread because the session is unpaid and the check waits. The future's
  // destructor joins that thread, so even a failed ASSERT below waits for the check to end.
  auto held = std::async(std::launch::async, [&] { return Check(open, "60"); });
  // The reset must not overtake the check, or held_checks would be 0. This relies on the open
  // session being listed first: the paid one has been checked already and would end the wait at
  // once.
  for (int i = 0; i < 100 && Json("/dashboard.json")["sessions"][0]["checks_ms"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const auto reset = sandbox->Control("/control/reset", "{}");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const auto cleared = nlohmann::json::parse(reset.body)["cleared"];
  EXPECT_EQ(cleared["sessions"], 2) << cleared;
  EXPECT_EQ(cleared["held_checks"], 1) << cleared;
  EXPECT_EQ(cleared["outbox"], 1) << cleared;
  EXPECT_EQ(cleared["scenarios"], 1) << cleared;
  EXPECT_EQ(cleared["clock_offset_minutes"], 10) << cleared;
  EXPECT_EQ(cleared["clock_frozen"], true) << cleared;
  // A lower bound, because the polling loops above make a varying number of requests.
  EXPECT_GT(cleared["requests"], 5) << cleared;
  EXPECT_GE(cleared["findings"], 1) << cleared;

  const Reply told = held.get();
  EXPECT_EQ(told.response, "Error") << told.text;
  EXPECT_EQ(told.description, "The sandbox was reset: every session is gone");

  // Shared by both calls so that the restart is held to the same counts, which shows that the
  // reset reached the stored state. Each further create or check changes those counts, so it runs
  // before the ones that follow.
  const auto checkEmpty = [&](const char* when) {
    const auto dashboard = Json("/dashboard.json");
    EXPECT_EQ(dashboard["total_sessions"], 1) << when;  // the one made after the reset
    EXPECT_TRUE(dashboard["outbox"].empty()) << when;
    EXPECT_EQ(Json("/report.json")["total"], 0) << when;
    const auto scenarios = Json("/control/scenarios");
    EXPECT_TRUE(scenarios["scenarios"].empty()) << when;
    const auto clock = Json("/control/clock");
    EXPECT_EQ(clock["clock_offset_ms"], 0) << when << clock;
    EXPECT_EQ(clock["frozen"], false) << when << clock;
    // Nothing from before the reset is left: of the three creates, only the one after it.
    EXPECT_EQ(Logged("createsession"), 1) << when;
    EXPECT_EQ(Logged("sendsession"), 0) << when;
    // The held check, answered by the reset, and the two checks made after it.
    EXPECT_EQ(Logged("checksession"), 3) << when;
  };
  const std::string after = NewSession();
  EXPECT_EQ(Check(paid).description, "Unknown session ID");
  const auto [invoiceAfter, gateAfter] = PaidNumbers(after);
  // The reset clears sessions but must not restart the numbering, or two payments could carry the
  // same invoice number.
  EXPECT_GT(invoiceAfter, invoiceBefore);
  EXPECT_GT(gateAfter, gateBefore);
  checkEmpty("after the reset");

  Restart();
  checkEmpty("after a restart");
  EXPECT_EQ(Check(after).response, "Success");
  const auto [invoiceLater, gateLater] = PaidNumbers(NewSession());
  EXPECT_GT(invoiceLater, invoiceAfter);
  EXPECT_GT(gateLater, gateAfter);
}

// Keeps the log and the scenarios while the session goes, then sends bodies that must be refused
// whole.
TEST_F(SandboxOperationsTest, ResetKeepsWhatItIsToldToAndRefusesTheRest) {
  NewSession();
  std::string error;
  ASSERT_TRUE(sandbox->Arm(R"({"fault": "http_500", "operation": "cancelsession"})", &error));
  const auto kept = sandbox->Control("/control/reset", R"({"keep": ["log", "scenarios"]})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(Json("/dashboard.json")["total_sessions"], 0);
  EXPECT_EQ(Json("/control/scenarios")["scenarios"].size(), 1u);
  EXPECT_EQ(Logged("createsession"), 1);

  // In turn: a string instead of a list, a name that can't be kept, a number in the list, an
  // unknown key, and a body that isn't an object.
  for (const char* body : {R"({"keep": "log"})", R"({"keep": ["sessions"]})", R"({"keep": [1]})",
                           R"({"everything": true})", "[]"}) {
    const auto refused = sandbox->Control("/control/reset", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_NE(refused.body.find("\"error\""), std::string::npos) << body;
  }
  EXPECT_EQ(Json("/control/scenarios")["scenarios"].size(), 1u) << "a refused reset did nothing";
}

TEST_F(SandboxOperationsTest, HealthIsOkUntilTheDatabaseGoesAndIsNeverLogged) {
  const int logged = Json("/requests.json")["total"].get<int>();
  const Got ok = Fetch("/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(Fetch("/metrics").status, 200);
  // The CA that clients in other containers trust, for whoever asks.
  std::ifstream ca(sandbox->caFile());
  // Reads the file byte for byte, line ends included, as the served body must match exactly. The
  // extra parentheses stop the line from being parsed as a function declaration.
  const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Fetch("/ca.pem").body, pem);
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  // The view before them and /ca.pem are all that came since.
  EXPECT_EQ(Json("/requests.json")["total"], logged + 2) << "neither probe is in the request log";

  // A process that has the file open can go on using it after its name is gone, so failing writes
  // alone wouldn't reveal this; the probe must notice it.
  std::filesystem::remove(stateDir + "/sandbox.db");
  const Got gone = Fetch("/healthz");
  EXPECT_EQ(gone.status, 503);
  EXPECT_NE(gone.body.find("deleted or replaced"), std::string::npos) << gone.body;
  // The sessions it can no longer save are refused, and the probe says so until a restart.
  EXPECT_EQ(Create("1.00").response, "Error");
  EXPECT_EQ(Fetch("/healthz").status, 503);
}

// Samples of the text format by name and labels ("name{a=\"b\"}"), as Prometheus reads them.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space because label values may hold spaces: a{b="c d"} 2 gives the key
    // a{b="c d"} and the value 2. It expects no timestamp after the value, which would be read in
    // its place.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Runs the cases in order on one sandbox, scraping after each and comparing with the scrape
// before. Samples a case doesn't name may move freely.
TEST_F(SandboxOperationsTest, MetricsMoveWithWhatIsAskedAndPassPromtool) {
  const std::string id = NewSession();
  struct Case {
    const char* what;
    std::function<void()> ask;
    std::vector<std::pair<std::string, double>> moves;  // sample, by how much
  };
  const std::string ops = "paydemo_sandbox_requests_total";
  const std::string control = "paydemo_sandbox_control_requests_total";
  const std::vector<Case> cases = {
      {.what = "a session created",
       .ask = [&] { NewSession(); },
       .moves = {{ops + R"({operation="createsession",response="Success"})", 1},
                 {"paydemo_sandbox_sessions", 1},
                 // and the scrape before it
                 {R"(paydemo_sandbox_http_responses_total{code="200"})", 2}}},
      {.what = "a wrong password",
       .ask = [&] { Create("1.00", "wrong!"); },
       .moves = {{ops + R"({operation="createsession",response="Error"})", 1},
                 {"paydemo_sandbox_sessions", 0}}},
      {.what = "a magic amount's error page",
       .ask = [&] { Create("1.91"); },
       .moves = {{ops + R"({operation="createsession",response="http_500"})", 1},
                 {R"(paydemo_sandbox_faults_fired_total{fault="http_500"})", 1},
                 {R"(paydemo_sandbox_http_responses_total{code="500"})", 1}}},
      {.what = "a check",
       .ask = [&] { Check(id); },
       .moves = {{ops + R"({operation="checksession",response="TIMEOUT"})", 1}}},
      {.what = "an armed scenario",
       .ask =
           [&] {
             // Armed first so that the check right after it uses it up. The reply is then not XML,
             // which is why its response label is "none".
             sandbox->Arm(R"({"fault": "not_xml", "operation": "checksession"})");
             Check(id);
           },
       .moves = {{control + R"({call="arm",code="201"})", 1},
                 {ops + R"({operation="checksession",response="none"})", 1},
                 {R"(paydemo_sandbox_faults_fired_total{fault="not_xml"})", 1}}},
      {.what = "a finding",
       .ask =
           [&] {
             const std::string paid = NewSession();
             std::string error;
             sandbox->PayByScript(paid, SandboxProcess::kApprovingCard, &error);
             // Waits until the report has judged the cancel; a scrape taken straight after it
             // could miss the finding.
             CancelPaidAndAwaitFinding(paid);
           },
       .moves = {{R"(paydemo_sandbox_findings{check="cancel-after-approval"})", 1}}},
      {.what = "the clock moved",
       .ask = [&] { sandbox->Control("/control/clock", R"({"advance_minutes": 1})"); },
       .moves = {{control + R"({call="clock",code="200"})", 1}}},
      {.what = "probes",
       .ask =
           [&] {
             Fetch("/healthz");
             Fetch("/metrics");
           },
       .moves = {{"paydemo_sandbox_request_log_entries", 0}}},
  };
  // A scrape doesn't count its own answer, the next one does. So the first case sees code 200 rise
  // by 2: this scrape and the create.
  auto before = Samples(Fetch("/metrics").body);
  for (const auto& c : cases) {
    c.ask();
    const Got scraped = Fetch("/metrics");
    ASSERT_EQ(scraped.status, 200);
    const auto now = Samples(scraped.body);
    for (const auto& [sample, by] : c.moves) {
      EXPECT_TRUE(now.count(sample)) << c.what << ": " << sample << " missing in\n" << scraped.body;
      // A labelled sample may be absent until first used, so a missing earlier value counts as 0:
      // absent before and 1 now is a move of 1. Counts this small are exact in a double, so plain
      // equality works.
      EXPECT_EQ(now.at(sample) - (before.count(sample) ? before.at(sample) : 0.0), by)
          << c.what << ": " << sample;
    }
    // Each case is measured from the end of the one before, so no case carries over another's
    // moves.
    before = now;
  }

  const Got last = Fetch("/metrics");
  EXPECT_NE(last.body.find("# TYPE paydemo_sandbox_requests_total counter"), std::string::npos);
  // Indexing the map gives 0 for a missing sample, so an absent metric fails here too.
  EXPECT_GT(Samples(last.body)["paydemo_sandbox_state_db_bytes"], 0);
  EXPECT_GT(Samples(last.body)["process_start_time_seconds"], 1.7e9);
  const std::string file = stateDir + "/scraped.txt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << last.body;
  // popen reads standard output alone, so standard error is joined to it to catch the complaints.
  const std::string command = "promtool check metrics < " + file + " 2>&1";
  FILE* promtool = ::popen(command.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, promtool)) said += buffer;
  // pclose gives a wait status, not an exit code, hence the macros. The shell exits with 127 when
  // it can't find the command, which tells a missing promtool from a failed check.
  const int status = ::pclose(promtool);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127)
      << "promtool is missing: bash scripts/setup.sh installs it (Debian's prometheus)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // Promtool must also stay silent, so a mere remark about a metric's name or help text fails the
  // test.
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace paydemo
