// paydemo_object's Form1 with the real PostForm against a sandbox started for the test: the
// payer pays while the monitor loop waits, and a session is cancelled while it is open.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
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
  window.texts[TextBoxId::Phone] = "5551234";
  std::string payError, paid;
  window.AtWait(1, [&] {
    paid =
        sandbox->PayByScript(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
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
  EXPECT_EQ(window.captions[LabelId::ID], session.SessionID);
  EXPECT_EQ(window.captions[LabelId::ApprovedText], "Sent");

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
  window.checked[CheckBoxId::Check1] = false;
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
    std::string error;
    sandbox = killed->StartAgain(&error);
    ASSERT_NE(sandbox, nullptr) << error;
  });
  std::string payError, paid;
  window.AtWait(2, [&] {
    paid =
        sandbox->PayByScript(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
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

// Each failure scenario of the sandbox, armed through its control API for one operation (or
// picked by a magic amount or a declining test card), and what the operator is shown for it:
// the boxes, and the description the session object keeps for the window's later reading.
TEST_F(ObjectEndToEndTest, FailureScenariosAsTheOperatorSeesThem) {
  const std::string noXml = "Cannot Load XML Response:";
  const std::string notCreated = "Could not create session: ";
  const std::string cut = noXml + "transfer closed with";
  struct Case {
    const char* name;
    // What is armed; without a fault nothing is, and the amount or card alone picks it.
    // "operation" says which button meets it.
    nlohmann::json scenario;
    const char* amount;
    const char* card;  // paid with three times (every attempt allowed) before the check
    std::vector<std::string> messages;  // a text that each box shown holds, in order
    std::string description;            // the start of the session's description
  };
  const nlohmann::json create = {{"operation", "createsession"}};
  const nlohmann::json check = {{"operation", "checksession"}};
  const Case cases[] = {
      {"500 page",
       {{"fault", "http_500"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + noXml},
       noXml},
      {"503 page",
       {{"fault", "http_503"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + noXml},
       noXml},
      {"not XML",
       {{"fault", "not_xml"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + noXml},
       noXml},
      {"no elements",
       {{"fault", "missing_elements"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + "(unknown error)"},
       "(unknown error)"},
      {"FAIL",
       {{"fault", "fail"}, {"operation", "createsession"}, {"description", "Processor offline"}},
       "1.00",
       "",
       {notCreated + "Processor offline"},
       "Processor offline"},
      {"cut after headers",
       {{"fault", "close_after_headers"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + cut},
       cut},
      {"cut mid-body",
       {{"fault", "close_mid_body"}, {"operation", "createsession"}},
       "1.00",
       "",
       {notCreated + cut},
       cut},
      {"late",
       {{"fault", "delay"}, {"operation", "createsession"}, {"seconds", 1}},
       "1.00",
       "",
       {},
       ""},
      {"trickled",
       {{"fault", "trickle"}, {"operation", "createsession"}, {"seconds", 1}},
       "1.00",
       "",
       {},
       ""},
      {"magic FAIL",
       create,
       "2.95",
       "",
       {notCreated + "The amount was refused by the sandbox's test processor"},
       "The amount was refused"},
      {"check 503",
       {{"fault", "http_503"}, {"operation", "checksession"}},
       "1.00",
       "",
       {"Not complete yet..."},
       noXml},
      {"check FAIL",
       {{"fault", "fail"}, {"operation", "checksession"}, {"description", "Gateway down"}},
       "1.00",
       "",
       {"Not complete yet..."},
       "Gateway down"},
      {"check cut",
       {{"fault", "close_after_headers"}, {"operation", "checksession"}},
       "1.00",
       "",
       {"Not complete yet..."},
       cut},
      // Paid, yet the check hears TIMEOUT after its whole wait.
      {"check timeout",
       {{"fault", "check_timeout"}, {"operation", "checksession"}},
       "1.00",
       SandboxProcess::kApprovingCard,
       {"Not complete yet..."},
       "The payer has not finished yet"},
      {"magic check timeout",
       check,
       "2.89",
       SandboxProcess::kApprovingCard,
       {"Not complete yet..."},
       "The payer has not finished yet"},
      {"expired",
       {{"fault", "expire_now"}, {"operation", "checksession"}},
       "1.00",
       "",
       {"Not complete yet..."},
       "Unknown session ID"},
      {"insufficient funds",
       check,
       "1.00",
       "4000000000000119",
       {"Decline Reason=DECLINED: insufficient funds"},
       "Declined on the last attempt allowed"},
      {"expired card",
       check,
       "1.00",
       "4000000000000127",
       {"Decline Reason=DECLINED: expired card"},
       "Declined on the last attempt allowed"},
      {"cancel 500",
       {{"fault", "http_500"}, {"operation", "cancelsession"}},
       "1.00",
       "",
       {"CancelSession result=Error\r\n" + noXml},
       noXml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window = ScriptedWindow();
    window.checked[CheckBoxId::Check1] = false;
    window.texts[TextBoxId::WaitSeconds] = "1";
    window.texts[TextBoxId::Amount] = c.amount;
    std::string error;
    if (c.scenario.contains("fault")) {
      ASSERT_TRUE(sandbox->Arm(c.scenario.dump(), &error)) << error;
    }
    const std::string op = c.scenario["operation"];
    form->StartPayment(DeliveryMode::EmbeddedBrowser);
    const SessionClass& session = *form->session();
    for (int i = 0; *c.card && i < 3; ++i) sandbox->PayByScript(session.SessionID, c.card, &error);
    if (op == "checksession") form->CheckSession_Button_Click();
    if (op == "cancelsession") form->CancelSession_Button_Click();
    ASSERT_EQ(window.messages.size(), c.messages.size())
        << (window.messages.empty() ? "" : window.messages[0]);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_NE(window.messages[i].find(c.messages[i]), std::string::npos) << window.messages[i];
    }
    EXPECT_EQ(session.description.rfind(c.description, 0), 0u) << session.description;
    EXPECT_EQ(session.SessionID.empty(), op == "createsession" && !c.messages.empty());
  }
}

}  // namespace
}  // namespace paydemo::object
