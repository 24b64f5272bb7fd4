// paydemo_object's Form1 with the real PostForm against a sandbox started for the test: the
// payer pays while the monitor loop waits, and a session is cancelled while it is open.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ansi_code_page.h"
#include "core/post_form.h"
#include "core/settings.h"
#include "object/form1.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scripted_window.h"

namespace paydemo::object {
namespace {

using paydemo::testing::SandboxProcess;
using paydemo::testing::ScriptedWindow;

class ObjectEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    SettingsOrError loaded = LoadSettings(sandbox->settingsPath());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    const Settings& settings = *loaded.settings;
    form =
        std::make_unique<Form1>(window, MakeFormPoster(CurlTransportFactory({sandbox->caFile()})),
                                settings.base_url, settings.account, AnsiCodePage::Default());
    form->Form_Load();
  }

  // The sandbox's own record of the sessions and the messages it sent.
  nlohmann::json Dashboard() const {
    std::string error;
    const std::string text = sandbox->Get("/dashboard.json", &error);
    EXPECT_NE(text, "") << error;
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }
  // The dashboard's entry for `sessionId`; null when there is none.
  static nlohmann::json SessionEntry(const nlohmann::json& dashboard,
                                     const std::string& sessionId) {
    if (dashboard.is_object() && dashboard["sessions"].is_array()) {
      for (const auto& entry : dashboard["sessions"])
        if (entry.value("sessionid", "") == sessionId) return entry;
    }
    return nullptr;
  }

  ScriptedWindow window;
  std::unique_ptr<SandboxProcess> sandbox;
  std::unique_ptr<Form1> form;
};

TEST_F(ObjectEndToEndTest, PayerPaysWhileTheLoopWatchesThroughAnSmsLink) {
  window.texts["Phone"] = "5551234";
  std::string payError, paid;
  window.AtWait(1, [&] {
    paid = sandbox->Pay(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
  });

  form->StartPayment(DeliveryMode::SmsLink);

  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  EXPECT_NE(paid, "") << payError;
  ASSERT_EQ(window.messages.size(), 1u);  // the link was sent; no time-out after completion
  EXPECT_EQ(window.messages[0].rfind("sendsession result=Success\r\n", 0), 0u)
      << window.messages[0];
  const nlohmann::json dashboard = Dashboard();
  ASSERT_TRUE(dashboard.is_object()) << dashboard.dump();
  bool texted = false;
  for (const auto& entry : dashboard["outbox"]) {
    texted =
        texted ||
        (entry.value("sessionid", "") == session.SessionID && entry.value("channel", "") == "SMS" &&
         entry.value("address", "") == "5551234" && entry.value("message", "") == "Click to Pay");
  }
  EXPECT_TRUE(texted) << dashboard.dump();
  EXPECT_EQ(SessionEntry(dashboard, session.SessionID).value("state", ""), "approved")
      << dashboard.dump();
  EXPECT_EQ(window.waits, 1);  // the check after the payment saw the session completed
  EXPECT_EQ(session.completed, "yes");
  EXPECT_EQ(window.captions["ID"], session.SessionID);
  EXPECT_EQ(window.captions["ApprovedText"], "Sent");

  form->CheckSession_Button_Click();

  ASSERT_EQ(window.messages.size(), 2u);
  EXPECT_EQ(session.replytext, "Success");
  EXPECT_EQ(session.approved, "Y");
  EXPECT_EQ(session.declinestr, "");
  EXPECT_EQ(session.MyCustomField, "CustomValue");  // sent at creation, read back
  EXPECT_EQ(window.messages[1], "Session Complete\r\nreplytext=Success\r\nApproved=" +
                                    session.approved + "\r\nDecline Reason=" + session.declinestr);
}

TEST_F(ObjectEndToEndTest, CancelsAnOpenSession) {
  window.checked["Check1"] = false;
  form->StartPayment(DeliveryMode::EmbeddedBrowser);
  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  ASSERT_EQ(window.navigated.size(), 1u);
  EXPECT_EQ(window.navigated[0], SessionPageAddress(session.ShowSessionURL, session.SessionID));

  form->CancelSession_Button_Click();

  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(session.replytext, "Success") << session.description;
  EXPECT_EQ(window.messages[0],
            "CancelSession result=" + session.replytext + "\r\n" + session.description);
  const nlohmann::json dashboard = Dashboard();
  EXPECT_EQ(SessionEntry(dashboard, session.SessionID).value("state", ""), "cancelled")
      << dashboard.dump();
}

// The sandbox is killed and started again on its state folder and address while the monitor
// loop runs; the session object goes on against the new process and sees the payment.
TEST_F(ObjectEndToEndTest, MonitorLoopSeesThePaymentAcrossASandboxKill) {
  std::unique_ptr<SandboxProcess> killed;
  window.AtWait(1, [this, &killed] {
    killed = std::move(sandbox);
    killed->Kill();
    SandboxProcess::Options options;
    options.stateDir = killed->stateDir();
    options.listen = killed->listenAddress();
    std::string error;
    sandbox = SandboxProcess::Start(options, &error);
    ASSERT_NE(sandbox, nullptr) << error;
  });
  std::string payError, paid;
  window.AtWait(2, [&] {
    paid = sandbox->Pay(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
  });

  form->StartPayment(DeliveryMode::EmbeddedBrowser);

  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  EXPECT_NE(paid, "") << payError;
  EXPECT_EQ(window.waits, 2);
  EXPECT_EQ(session.completed, "yes") << session.description;
  EXPECT_EQ(session.replytext, "Success") << session.description;
  EXPECT_TRUE(window.messages.empty()) << window.messages[0];
}

}  // namespace
}  // namespace paydemo::object
