#pragma once
// What both programs' end-to-end tests share: a sandbox started for each test with the settings
// it wrote, the scripted window, the sandbox's own record, a kill and restart of the sandbox in
// the middle of a flow, and one loop over the failure scenarios as a program's Form1 meets them
// (the programs differ only in what the operator is shown).

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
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
    sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    SettingsOrError loaded = LoadSettings(sandbox->settingsPath());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    settings = std::move(loaded.settings);
  }

  // The sandbox's own record of the sessions and the messages it sent; null when unreadable.
  nlohmann::json Dashboard() const {
    std::string error;
    const std::string text = sandbox->Get("/dashboard.json", &error);
    EXPECT_NE(text, "") << error;
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  // Inside the n-th wait of the monitor loop the sandbox is killed and started again on its
  // state folder and address; `sandbox` is the new process from then on.
  void RestartSandboxInWait(int n) {
    window.AtWait(n, [this] {
      killed_ = std::move(sandbox);
      killed_->Kill();
      std::string error;
      sandbox = killed_->StartAgain(&error);
      ASSERT_NE(sandbox, nullptr) << error;
    });
  }

  ScriptedWindow window;
  std::unique_ptr<SandboxProcess> sandbox;
  std::optional<Settings> settings;

 private:
  std::unique_ptr<SandboxProcess> killed_;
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

// For each case, on a fresh window (no waiting for completion, a one-second wait, the case's
// amount): arms its scenario, starts a payment into the embedded browser, lets `pay` act as the
// payer, presses the button of its operation and compares the boxes shown; `judge` checks the
// rest. A case that cannot be armed, or shows another number of boxes, ends the run.
template <FailureScenarioCase Case>
void RunFailureScenarios(std::span<const Case> cases, SandboxProcess& sandbox,
                         ScriptedWindow& window, Form1Events& events, BoxMatch match,
                         const std::function<void(const Case&)>& pay,
                         const std::function<void(const Case&)>& judge) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

}  // namespace paydemo::testing
