// A recording sandbox in front of another sandbox (a real TLS service with a CA of its own):
// a client that is not ours (curl) goes through it and its recording replays to the same
// answers; the failure scenarios still stand in front of the service; and two hundred clients
// whose service never answers hold a bounded amount of the proxy's memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/service_protocol.h"
#include "tests/support/har_check.h"
#include "tests/support/raw_tls_client.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/tls_test_server.h"

namespace paydemo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "(cannot run " + command + ")";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A recording sandbox in front of `service`, handing out the service's account.
std::unique_ptr<SandboxProcess> RecordingFrom(const std::string& origin, const std::string& ca,
                                              const std::string& settings = "") {
  SandboxProcess::Options options;
  options.extraArgs = {"--record-from", origin, "--record-ca", ca};
  if (!settings.empty())
    options.extraArgs.insert(options.extraArgs.end(), {"--settings", settings});
  std::string error;
  auto proxy = SandboxProcess::Start(options, &error);
  EXPECT_NE(proxy, nullptr) << error;
  return proxy;
}

// The newest entry of a sandbox's request log for `operation`, once it is there.
json NewestEntry(const SandboxProcess& sandbox, const std::string& operation) {
  for (int i = 0; i < 100; ++i) {
    const json doc = json::parse(sandbox.Get("/requests.json"), nullptr, false);
    if (doc.is_object()) {
      for (const auto& entry : doc["requests"]) {
        if (entry["operation"] == operation) return entry;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    service = SandboxProcess::Start(&error);
    ASSERT_NE(service, nullptr) << error;
    proxy = RecordingFrom(service->baseUrl(), service->caFile(), service->settingsPath());
    ASSERT_NE(proxy, nullptr);
  }

  // curl posting `form` to `path` of `base`, trusting `ca`: the body, then the status on a line.
  static std::string Curl(const std::string& base, const std::string& ca, const std::string& path,
                          const std::string& form) {
    return Shell("curl -sS --max-time 20 --cacert " + Quoted(ca) + " -w '\\n%{http_code}' " +
                 Quoted(base + path) + " --data-raw " + Quoted(form));
  }

  std::unique_ptr<SandboxProcess> service, proxy;
};

// curl's exchanges through the proxy are the service's own answers, the payer's page is the
// service's, the log has both sides, and the saved HAR replays to curl as it was.
TEST_F(RecordingTest, ACurlClientIsRecordedAndReplayed) {
  const ServiceCredentials& account = proxy->credentials();
  EXPECT_EQ(account.password, service->credentials().password);
  const std::string login =
      "clientid=" + std::to_string(account.clientid) + "&password=" + account.password;
  const std::string create = login + "&siteid=" + std::to_string(account.siteid) +
                             "&priceid=" + std::to_string(account.priceid) +
                             "&formname=curl_form&transtype=SALE&amount=2.50&nonce=";
  const std::string created =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCreateSessionPath), create + "r1");
  ASSERT_NE(created.find("<response>Success</response>"), std::string::npos) << created;
  const auto at = created.find("<sessionid>") + 11;
  const std::string id = created.substr(at, created.find("</sessionid>") - at);
  const json session = json::parse(service->Get("/dashboard.json"))["sessions"][0];
  EXPECT_EQ(session["sessionid"], id);
  EXPECT_EQ(session["formname"], "curl_form");
  const json dashboard = json::parse(proxy->Get("/dashboard.json"));
  EXPECT_EQ(dashboard["recording_from"], service->baseUrl());
  // The session is the service's, not gone: the report has nothing to say of it yet.
  EXPECT_EQ(dashboard["findings"], 0);

  // The payer is sent to the service's page, which a browser following it finds there.
  const std::string bundle = ::testing::TempDir() + "recording_cas_" + std::to_string(::getpid());
  Shell("cat " + Quoted(proxy->caFile()) + " " + Quoted(service->caFile()) + " > " +
        Quoted(bundle));
  const std::string page = Shell(
      "curl -sS -L -o /dev/null -w '%{http_code} %{url_effective}' --cacert " + Quoted(bundle) +
      " " + Quoted(SessionPageAddress(proxy->baseUrl() + std::string(kShowSessionPath), id)));
  std::remove(bundle.c_str());
  EXPECT_EQ(page,
            "200 " + SessionPageAddress(service->baseUrl() + std::string(kShowSessionPath), id));
  ASSERT_NE(service->PayByScript(id, SandboxProcess::kApprovingCard), "");

  const std::string check = "sessionid=" + id + "&" + login + "&wait=0";
  const std::string checked =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCheckSessionPath), check);
  EXPECT_NE(checked.find("<approved>"), std::string::npos) << checked;
  const std::string cancel = login + "&sessionid=" + id;
  const std::string cancelled =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCancelSessionPath), cancel);

  const json logged = NewestEntry(*proxy, "CheckSession");
  ASSERT_TRUE(logged.contains("upstream")) << logged.dump();
  EXPECT_EQ(logged["upstream"]["url"], service->baseUrl() + std::string(kCheckSessionPath));
  EXPECT_EQ(logged["upstream"]["status"], 200);
  EXPECT_GE(logged["duration_ms"].get<double>(), logged["upstream"]["time"].get<double>());

  const std::string har = ::testing::TempDir() + "recording_" + std::to_string(::getpid()) + ".har";
  std::ofstream(har) << proxy->Get("/requests.har");
  const json doc = CheckHarFile(har, account.password);
  ASSERT_TRUE(doc.is_object());
  bool sawUpstream = false;
  for (const auto& entry : doc["log"]["entries"]) sawUpstream |= entry.contains("_upstream");
  EXPECT_TRUE(sawUpstream);

  SandboxProcess::Options options;
  // curl draws a new nonce for each run, which the replay is told to leave out.
  options.extraArgs = {"--replay", har, "--replay-timing", "instant", "--replay-ignore", "nonce"};
  std::string error;
  auto replaying = SandboxProcess::Start(options, &error);
  std::remove(har.c_str());
  ASSERT_NE(replaying, nullptr) << error;
  // The replaying sandbox's login is its own; everything else is as recorded.
  const auto own = [&](std::string form) {
    const std::string theirs = "password=" + account.password;
    form.replace(form.find(theirs), theirs.size(), "password=" + replaying->credentials().password);
    return form;
  };
  const std::string r = replaying->baseUrl(), ca = replaying->caFile();
  EXPECT_EQ(Curl(r, ca, std::string(kCreateSessionPath), own(create + "r2")), created);
  EXPECT_EQ(Curl(r, ca, std::string(kCheckSessionPath), own(check)), checked);
  EXPECT_EQ(Curl(r, ca, std::string(kCancelSessionPath), own(cancel)), cancelled);
}

// A scenario that changes how the answer travels applies to the service's answer, and the
// client's mistakes after it are in the proxy's report; one that replaces the answer is answered
// by the proxy, and the service never hears of the request.
TEST_F(RecordingTest, ScenariosStandInFrontOfTheService) {
  const ServiceCredentials& a = proxy->credentials();
  const std::string create = "clientid=" + std::to_string(a.clientid) +
                             "&siteid=" + std::to_string(a.siteid) +
                             "&priceid=" + std::to_string(a.priceid) + "&password=" + a.password +
                             "&formname=f&transtype=SALE&amount=1.00";
  std::string error;
  ASSERT_TRUE(proxy->Arm(R"({"fault":"close_after_headers","operation":"createsession"})", &error))
      << error;
  const std::string cut =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCreateSessionPath), create);
  EXPECT_EQ(cut.find("<response>"), std::string::npos) << cut;
  const json entry = NewestEntry(*proxy, "CreateSession");
  EXPECT_EQ(entry["fault"], "close_after_headers");
  EXPECT_EQ(entry["upstream"]["status"], 200);
  const json made = json::parse(service->Get("/dashboard.json"));
  ASSERT_EQ(made["total_sessions"], 1);
  const std::string first = made["sessions"][0]["sessionid"];

  // The client's mistake is judged on the proxy as on a sandbox of its own: creating again at
  // once after the cut answer may charge the payer twice.
  const std::string again =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCreateSessionPath), create);
  ASSERT_NE(again.find("<response>Success</response>"), std::string::npos) << again;
  json findings;
  for (int i = 0; i < 250 && findings.empty(); ++i) {
    if (i) std::this_thread::sleep_for(20ms);
    const json report = json::parse(proxy->Get("/report.json"), nullptr, false);
    if (report.is_object()) findings = report["findings"];
  }
  ASSERT_EQ(findings.size(), 1u) << findings.dump(1);
  EXPECT_EQ(findings[0]["check"], "duplicate-after-lost-answer");
  EXPECT_EQ(findings[0]["session"], first);

  ASSERT_TRUE(proxy->Arm(R"({"fault":"http_500","operation":"createsession"})", &error)) << error;
  const std::string replaced =
      Curl(proxy->baseUrl(), proxy->caFile(), std::string(kCreateSessionPath), create);
  EXPECT_EQ(replaced.substr(replaced.size() - 3), "500") << replaced;
  EXPECT_EQ(json::parse(service->Get("/dashboard.json"))["total_sessions"], 2);
}

// Resident memory of a process, in KiB, as the kernel counts it.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Two hundred clients whose calls the service never answers: each costs the proxy its client
// connection and one call's socket and TLS state, a few tens of KiB, not a thread or a buffer
// that grows.
TEST(RecordingMemoryTest, TwoHundredStalledCallsHoldBoundedMemory) {
  std::string error;
  auto stalling = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(stalling, nullptr) << error;
  stalling->SetReply({.body = "<reply/>", .stallBeforeReply = 60s});
  auto proxy = RecordingFrom(stalling->baseUrl(), stalling->caFile());
  ASSERT_NE(proxy, nullptr);
  const std::string body = "clientid=1&password=x&sessionid=S&wait=0";
  const std::string request =
      "POST " + std::string(kCheckSessionPath) +
      " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
  const int port = std::stoi(proxy->baseUrl().substr(proxy->baseUrl().rfind(':') + 1));
  // One round first, so that what the first calls make once (the TLS context's tables, the
  // allocator's arenas) is not counted as what each call holds.
  std::vector<std::unique_ptr<RawTlsClient>> clients;
  const auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = RawTlsClient::Connect(port);
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->Send(request));
      clients.push_back(std::move(c));
    }
  };
  open(10);
  std::this_thread::sleep_for(500ms);
  const long before = ResidentKiB(proxy->pid());
  open(190);
  std::this_thread::sleep_for(1s);
  const long during = ResidentKiB(proxy->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(during - before, 32 * 1024) << "KiB for 190 stalled calls";
  // None of them was answered meanwhile: the calls are still waiting, within their limit.
  for (auto& c : clients) EXPECT_EQ(c->ReadSome(1ms), "");
}

}  // namespace
}  // namespace paydemo::testing
