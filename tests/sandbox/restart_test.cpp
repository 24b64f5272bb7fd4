// A real paydemo_sandbox killed and started again on the same state folder and address: what it
// answered before is there after, the payment goes on, and the state folder is one sandbox's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "tests/support/posted_reply.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scratch_folder.h"

namespace paydemo {
namespace {

using paydemo::testing::SandboxProcess;

using Reply = testing::PostedReply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SandboxRestartAfterKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(stateDir.empty());
    Start({});
  }
  // The sandbox stops before its folder goes.
  void TearDown() override { sandbox.reset(); }

  // A sandbox on the state folder, at the address of the one before it: at first a port of the
  // test's own, below those the kernel hands out, so that nothing takes it between a kill and
  // the next start.
  void Start(std::vector<std::string> extraArgs) {
    SandboxProcess::Options options;
    options.stateDir = stateDir;
    if (sandbox) options.listen = sandbox->listenAddress();
    options.extraArgs = std::move(extraArgs);
    const std::string before = sandbox ? sandbox->baseUrl() : "";
    sandbox.reset();
    std::string error;
    sandbox = before.empty() ? SandboxProcess::StartOnOwnPort(options, &error)
                             : SandboxProcess::Start(options, &error);
    ASSERT_NE(sandbox, nullptr) << error;
    if (!before.empty()) {
      ASSERT_EQ(sandbox->baseUrl(), before);
    }
    account = sandbox->credentials();
    endpoints = ServiceEndpoints::FromBaseURL(sandbox->baseUrl());
    post = MakeFormPoster(CurlTransportFactory(TlsOptions{sandbox->caFile()}));
  }

  Reply Post(const std::string& url, const std::string& body, std::int32_t limit = 30) const {
    return testing::ReadPosted(post(url, body, limit));
  }
  std::string Client() const { return std::to_string(account.clientid); }

  std::string Create(const std::string& amount) const {
    const DirectCreateSessionRequest request{Client(),
                                             std::to_string(account.siteid),
                                             std::to_string(account.priceid),
                                             account.password,
                                             "Simple",
                                             "SALE",
                                             amount,
                                             "7"};
    const Reply reply = Post(endpoints.CreateSessionURL, DirectCreateSessionBody(request, cp));
    EXPECT_EQ(reply.response, "Success") << reply.text;
    return reply.Field(ServiceReply::sessionid);
  }
  Reply Check(const std::string& id, const std::string& wait, const std::string& forCompleted) {
    return Post(endpoints.CheckSessionURL,
                DirectCheckSessionBody(Client(), account.password, id, wait, forCompleted, cp),
                std::stoi(wait) + 20);
  }

  nlohmann::json SessionOnDashboard(const std::string& id) const {
    std::string error;
    const auto doc = nlohmann::json::parse(sandbox->Get("/dashboard.json", &error), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << error;
    for (const auto& s : doc["sessions"])
      if (s["sessionid"] == id) return s;
    return nullptr;
  }
  nlohmann::json Outbox() const {
    const auto doc = nlohmann::json::parse(sandbox->Get("/dashboard.json"), nullptr, false);
    return doc.is_object() ? doc["outbox"] : nlohmann::json();
  }

  const AnsiCodePage& cp = AnsiCodePage::Default();
  testing::ScratchFolder scratch{"paydemo-restart"};
  const std::string stateDir = scratch.path();
  std::unique_ptr<SandboxProcess> sandbox;
  ServiceCredentials account;
  ServiceEndpoints endpoints;
  FormPoster post;
};

TEST_F(SandboxRestartAfterKillTest, EverythingAnsweredSurvivesAndThePaymentCompletes) {
  const std::string id = Create("12.34");
  const std::string cancelled = Create("1.00");
  ASSERT_EQ(
      Post(endpoints.SendSessionURL, SendSessionBody(Client(), account.password, id, "Click to Pay",
                                                     "", "payer@example.com", cp))
          .response,
      "Success");
  std::string error;
  ASSERT_NE(sandbox->Pay(id, SandboxProcess::kDecliningCard, &error), "") << error;
  ASSERT_EQ(
      Post(endpoints.CancelSessionURL, CancelSessionBody(Client(), account.password, cancelled, cp))
          .response,
      "Success");

  // The request log is written a moment after each answer; a view waits for that.
  const auto logBefore = nlohmann::json::parse(sandbox->Get("/requests.json"), nullptr, false);
  const int status = sandbox->Kill();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Start({});

  const auto session = SessionOnDashboard(id);
  ASSERT_TRUE(session.is_object()) << "the session is gone after the kill";
  EXPECT_EQ(session["state"], "declined");
  EXPECT_EQ(session["attempts"], 1);
  EXPECT_EQ(session["amount"], "12.34");
  const auto outbox = Outbox();
  ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
  EXPECT_EQ(outbox[0]["sessionid"], id);
  EXPECT_EQ(outbox[0]["address"], "payer@example.com");
  EXPECT_EQ(outbox[0]["link"],
            sandbox->baseUrl() + std::string(kShowSessionPath) + "?sessionid=" + id);
  // The request log of the killed run, as its last view showed it.
  const auto log = nlohmann::json::parse(sandbox->Get("/requests.json"), nullptr, false);
  ASSERT_TRUE(logBefore.is_object() && log.is_object());
  std::vector<std::string> before, after;
  for (const auto& r : logBefore["requests"]) before.push_back(r.dump());
  for (const auto& r : log["requests"]) after.push_back(r.dump());
  ASSERT_GE(after.size(), before.size() + 1);  // the view after the restart is in it too
  EXPECT_EQ(std::vector<std::string>(after.end() - static_cast<std::ptrdiff_t>(before.size()),
                                     after.end()),
            before);
  std::vector<std::string> operations;
  for (const auto& r : logBefore["requests"]) {
    if (r["method"] == "POST") operations.insert(operations.begin(), r["operation"]);
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"CreateSession", "CreateSession", "SendSession",
                                                  "PayerCardForm", "CancelSession"}));
  EXPECT_EQ(Check(cancelled, "0", "no").response, "Cancel");
  // The decline is still news to a check that does not wait for completion.
  EXPECT_EQ(Check(id, "0", "no").response, "FAIL");

  // A check held on the new process is woken by the payment made there.
  auto held = std::async(std::launch::async, [&] { return Check(id, "30", "yes"); });
  ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_NE(sandbox->Pay(id, SandboxProcess::kApprovingCard, &error), "") << error;
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Reply done = held.get();
  EXPECT_EQ(done.response, "Success") << done.text;
  EXPECT_EQ(done.Field(ServiceReply::completed), "yes") << done.text;

  // And that too survives the next kill.
  sandbox->Kill();
  Start({});
  EXPECT_EQ(SessionOnDashboard(id)["state"], "approved");
  EXPECT_EQ(SessionOnDashboard(id)["attempts"], 2);
}

TEST_F(SandboxRestartAfterKillTest, OneSandboxPerFolderAndTheClockAndResetOptions) {
  const std::string id = Create("1.00");
  const std::string settings = ReadFile(sandbox->settingsPath());

  // A second sandbox on the same folder stops at start and leaves the first one's settings
  // alone, also one that would keep its own state in memory only.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--memory-only"}}) {
    SandboxProcess::Options second;
    second.stateDir = stateDir;
    second.extraArgs = extra;
    EXPECT_EQ(SandboxProcess::Start(second), nullptr) << ::testing::PrintToString(extra);
    EXPECT_EQ(ReadFile(sandbox->settingsPath()), settings);
  }
  EXPECT_TRUE(SessionOnDashboard(id).is_object());

  // The test clock adds up over restarts: 30 minutes keep the session, 30 more end its hour.
  sandbox->Kill();
  Start({"--advance-clock", "30"});
  EXPECT_TRUE(SessionOnDashboard(id).is_object());
  sandbox->Kill();
  Start({"--advance-clock", "30"});
  EXPECT_TRUE(SessionOnDashboard(id).is_null());
  EXPECT_EQ(Check(id, "0", "no").description, "Unknown session ID");

  const std::string kept = Create("2.00");
  ASSERT_EQ(Post(endpoints.SendSessionURL, SendSessionBody(Client(), account.password, kept,
                                                           "Click to Pay", "5551234", "", cp))
                .response,
            "Success");
  sandbox->Stop();
  Start({"--reset"});
  EXPECT_TRUE(SessionOnDashboard(kept).is_null());
  EXPECT_TRUE(Outbox().empty());
  // The identity and the password are not part of the store.
  EXPECT_EQ(ReadFile(sandbox->settingsPath()), settings);
}

// The integration report is the state folder's too: what a client's developer was told before
// a restart is still there after it.
TEST_F(SandboxRestartAfterKillTest, FindingsSurviveARestart) {
  const std::string id = Create("3.00");
  std::string error;
  ASSERT_NE(sandbox->PayByScript(id, SandboxProcess::kApprovingCard, &error), "") << error;
  ASSERT_EQ(Post(endpoints.CancelSessionURL, CancelSessionBody(Client(), account.password, id, cp))
                .response,
            "FAIL");
  const auto findings = [&] {
    const auto doc = nlohmann::json::parse(sandbox->Get("/report.json"), nullptr, false);
    return doc.is_object() ? doc["findings"] : nlohmann::json();
  };
  nlohmann::json before;
  // The checks judge an exchange a moment after its answer.
  for (int i = 0; i < 250 && before.empty(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    before = findings();
  }
  ASSERT_EQ(before.size(), 1u) << before.dump(1);
  EXPECT_EQ(before[0]["check"], "cancel-after-approval");
  EXPECT_EQ(before[0]["session"], id);

  const int status = sandbox->Stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Start({});
  EXPECT_EQ(findings(), before);
}

// A closed terminal stops the sandbox as SIGTERM does: held checks are answered and the log is
// folded into the database. SIGQUIT ends it at once, with a core dump where they are allowed,
// and what it answered is still there after it, as after a kill.
TEST_F(SandboxRestartAfterKillTest, SighupStopsCleanlyAndSigquitLosesNothingAnswered) {
  const rlimit noCore{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);  // a core dump here would fill the disk
  {
    const std::string id = Create("1.00");
    auto held = std::async(std::launch::async, [&] { return Check(id, "30", "yes"); });
    ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_EQ(::kill(sandbox->pid(), SIGHUP), 0);
    ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(held.get().description, "The sandbox is stopping");
    const int status = sandbox->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/sandbox.db-wal"));
    Start({});
    EXPECT_TRUE(SessionOnDashboard(id).is_object());
  }
  const std::string id = Create("2.00");
  ASSERT_EQ(::kill(sandbox->pid(), SIGQUIT), 0);
  const int status = sandbox->Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  Start({});
  EXPECT_TRUE(SessionOnDashboard(id).is_object());
}

}  // namespace
}  // namespace paydemo
