#pragma once
// What both programs' end-to-end tests share: a sandbox started for each test with the settings
// it wrote, the scripted window, the sandbox's own record, a kill and restart of the sandbox in
// the middle of a flow, and one loop over the failure scenarios as a program's Form1 meets them
// (the programs differ only in what the operator is shown).

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scripted_window.h"
#include "window/pos_window.h"

namespace paydemo::testing {

class SandboxEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // On a port of its own: a restart in the middle of a flow must find it free again.
    sandbox = SandboxProcess::StartOnOwnPort(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    SettingsOrError loaded = LoadSettings(sandbox->settingsPath());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    settings = std::move(loaded.settings);
  }

  // The programs are the reference clients of the integration report: what it found in a test's
  // flows is listed with the test, and an error finding fails it unless the test expects that
  // check (a failure scenario can make a client's mistake on purpose).
  void TearDown() override {
    if (!sandbox) return;
    std::string error;
    const auto report = nlohmann::json::parse(sandbox->Get("/report.json", &error), nullptr, false);
    ASSERT_TRUE(report.is_object()) << error;
    for (const auto& f : report["findings"]) {
      const std::string check = f["check"];
      std::printf("integration report: %s %s\n", f["severity"].get<std::string>().c_str(),
                  check.c_str());
      if (f["severity"] == "error") {
        EXPECT_TRUE(expectedErrors.count(check)) << f.dump(1);
      }
    }
  }
  // The error findings a test makes on purpose, by check.
  std::set<std::string> expectedErrors;

  // The sandbox's own record of the sessions and the messages it sent; null when unreadable.
  nlohmann::json Dashboard() const {
    std::string error;
    const std::string text = sandbox->Get("/dashboard.json", &error);
    EXPECT_NE(text, "") << error;
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  // Inside the n-th wait of the monitor loop the sandbox is killed and started again on its
  // state folder and address; `sandbox` is the new process from then on. When the new one does
  // not come up, the test fails, `sandbox` stays null and the window is closed, which ends the
  // flow without a later wait's action running against no sandbox.
  void RestartSandboxInWait(int n) {
    window.AtWait(n, [this] {
      killed_ = std::move(sandbox);
      killed_->Kill();
      std::string error;
      sandbox = killed_->StartAgain(&error);
      if (!sandbox) {
        window.Close();
        ADD_FAILURE() << "the sandbox did not come back on " << killed_->listenAddress() << ": "
                      << error;
      }
    });
  }

 private:
  // The killed sandbox's object owns the state folder that its successor runs on: declared
  // before `sandbox`, it goes after it, so the folder is not removed under a running sandbox.
  std::unique_ptr<SandboxProcess> killed_;

 protected:
  ScriptedWindow window;
  std::unique_ptr<SandboxProcess> sandbox;
  std::optional<Settings> settings;
};

// A row of a program's table: what is armed through the control API ("scenario": without a
// "fault" nothing is, and the amount alone picks it; its "operation" says which button meets
// it), the amount paid, and the boxes the operator is shown, in order.
template <class Case>
concept FailureScenarioCase = requires(const Case c) {
  { c.name } -> std::convertible_to<const char*>;
  { c.scenario } -> std::convertible_to<nlohmann::json>;
  { c.amount } -> std::convertible_to<std::string>;
  { c.messages } -> std::convertible_to<std::vector<std::string>>;
};

// How a box shown is held against the text a case expects of it.
enum class BoxMatch { kStartsWith, kHolds };

// A case's name as a test's: its letters and digits, the rest each an underscore.
template <FailureScenarioCase Case>
std::string FailureScenarioName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// On a fresh window (no waiting for completion, a one-second wait, the case's amount): arms the
// case's scenario, starts a payment into the embedded browser, lets `pay` act as the payer,
// presses the button of its operation and compares the boxes shown; `judge` checks the rest.
// A case that cannot be armed, or shows another number of boxes, ends there.
template <FailureScenarioCase Case>
void RunFailureScenario(const Case& c, SandboxProcess& sandbox, ScriptedWindow& window,
                        Form1Events& events, BoxMatch match,
                        const std::function<void(const Case&)>& pay,
                        const std::function<void(const Case&)>& judge) {
  {
    window = ScriptedWindow();
    window.checked[CheckBoxId::Check1] = false;
    window.texts[TextBoxId::WaitSeconds] = "1";
    window.texts[TextBoxId::Amount] = c.amount;
    if (c.scenario.contains("fault")) {
      std::string error;
      ASSERT_TRUE(sandbox.Arm(c.scenario.dump(), &error)) << error;
    }
    const std::string operation = c.scenario["operation"];
    events.StartPayment(DeliveryMode::EmbeddedBrowser);
    if (pay) pay(c);
    if (operation == "checksession") events.CheckSession_Button_Click();
    if (operation == "cancelsession") events.CancelSession_Button_Click();
    const std::vector<std::string>& expected = c.messages;
    ASSERT_EQ(window.messages.size(), expected.size())
        << (window.messages.empty() ? "" : window.messages[0]);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (match == BoxMatch::kStartsWith) {
        EXPECT_EQ(window.messages[i].rfind(expected[i], 0), 0u) << window.messages[i];
      } else {
        EXPECT_NE(window.messages[i].find(expected[i]), std::string::npos) << window.messages[i];
      }
    }
    judge(c);
  }
}

// The connection faults a CreateSession meets, and what libcurl says of each after "Cannot Load
// XML Response:": the text names the problem (expired, the name, ...).
struct ConnectionFaultText {
  const char* fault;
  const char* text;
};
inline constexpr ConnectionFaultText kConnectionFaultTexts[] = {
    {"tls_untrusted", "SSL certificate problem: unable to get local issuer certificate"},
    {"tls_expired", "SSL certificate problem: certificate has expired"},
    {"tls_not_yet_valid", "SSL certificate problem: certificate is not yet valid"},
    {"tls_wrong_name", "SSL certificate problem: IP address mismatch"},
    {"tls_self_signed", "SSL certificate problem: self-signed certificate"},
    {"tls_old_protocol", "alert protocol version"},
    {"tcp_reset", "Connection reset by peer"},
    {"tls_cut", "OpenSSL SSL_connect: SSL_ERROR_SYSCALL"},
};

// Each connection fault armed for the next connection, met by the CreateSession of a payment
// into the embedded browser: one box, `prefix` and the fault's text, shown within a few seconds;
// no session, and nothing the program sent reached the sandbox's operations.
inline void RunConnectionFaults(SandboxProcess& sandbox, ScriptedWindow& window,
                                Form1Events& events, const std::string& prefix) {
  for (const auto& c : kConnectionFaultTexts) {
    SCOPED_TRACE(c.fault);
    window = ScriptedWindow();
    window.checked[CheckBoxId::Check1] = false;
    window.texts[TextBoxId::WaitSeconds] = "1";
    window.texts[TextBoxId::Amount] = "1.00";
    std::string error;
    ASSERT_TRUE(sandbox.Arm(nlohmann::json{{"fault", c.fault}}.dump(), &error)) << error;
    const auto start = std::chrono::steady_clock::now();
    events.StartPayment(DeliveryMode::EmbeddedBrowser);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(window.messages.size(), 1u);
    const std::string& box = window.messages[0];
    EXPECT_EQ(box.rfind(prefix + "Cannot Load XML Response:", 0), 0u) << box;
    EXPECT_NE(box.find(c.text), std::string::npos) << box;
    EXPECT_EQ(window.captions[LabelId::ID], "");
  }
  std::string error;
  const auto log = nlohmann::json::parse(
      sandbox.Get("/requests.json?operation=createsession", &error), nullptr, false);
  ASSERT_TRUE(log.is_object()) << error;
  EXPECT_EQ(log["total"], 0) << log.dump();
}

// A handshake that stalls for longer than the program waits: CreateSession gives up at the time
// limit of connecting (`limit`, TLS included) and says so.
inline void RunStalledHandshake(SandboxProcess& sandbox, ScriptedWindow& window,
                                Form1Events& events, const std::string& prefix,
                                std::chrono::seconds limit) {
  window.checked[CheckBoxId::Check1] = false;
  window.texts[TextBoxId::Amount] = "1.00";
  std::string error;
  ASSERT_TRUE(sandbox.Arm(R"({"fault": "tls_stall", "seconds": 600})", &error)) << error;
  const auto start = std::chrono::steady_clock::now();
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, limit - std::chrono::seconds(1));
  EXPECT_LT(took, limit + std::chrono::seconds(5));
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].rfind(prefix + "Cannot Load XML Response:", 0), 0u)
      << window.messages[0];
  EXPECT_NE(window.messages[0].find("SSL connection timeout"), std::string::npos)
      << window.messages[0];
}

}  // namespace paydemo::testing
