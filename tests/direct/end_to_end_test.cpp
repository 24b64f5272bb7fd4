// paydemo_direct's Form1 with the real PostForm against a sandbox started for the test: a link
// goes out by e-mail, the payer is declined once and then pays while the monitor loop watches,
// and sessions are cancelled from the button.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/settings.h"
#include "direct/form1.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scripted_window.h"

namespace paydemo::direct {
namespace {

using paydemo::testing::SandboxProcess;
using paydemo::testing::ScriptedWindow;
using Strings = std::vector<std::string>;

class DirectEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    SettingsOrError loaded = LoadSettings(sandbox->settingsPath());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    const Settings& settings = *loaded.settings;
    form = std::make_unique<Form1>(
        window, MakeFormPoster(CurlTransportFactory({sandbox->caFile()})),
        ServiceEndpoints::FromBaseURL(settings.base_url), AnsiCodePage::Default(),
        DirectAccount::FromCredentials(settings.account));
    events = form.get();
  }

  // The payer of the session that the ID label shows, as a script pays.
  void PayWith(const char* card) {
    std::string error;
    const std::string page = sandbox->PayByScript(window.captions[LabelId::ID], card, &error);
    EXPECT_NE(page, "") << error;
  }

  Strings ApprovedCaptions() const {
    Strings seen;
    for (const auto& entry : window.log)
      if (entry.rfind("caption:ApprovedText=", 0) == 0) seen.push_back(entry.substr(21));
    return seen;
  }

  nlohmann::json Dashboard() const {
    std::string error;
    const std::string text = sandbox->Get("/dashboard.json", &error);
    EXPECT_NE(text, "") << error;
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  ScriptedWindow window;
  std::unique_ptr<SandboxProcess> sandbox;
  std::unique_ptr<Form1> form;
  Form1Events* events = nullptr;
};

TEST_F(DirectEndToEndTest, PayerDeclinedOnceThenPaysWhileTheLoopWatches) {
  window.texts[TextBoxId::Email] = "payer@example.com";
  window.AtWait(1, [this] { PayWith(SandboxProcess::kDecliningCard); });
  window.AtWait(2, [this] { PayWith(SandboxProcess::kApprovingCard); });

  events->StartPayment(DeliveryMode::EmailLink);

  const std::string id = window.captions[LabelId::ID];
  ASSERT_FALSE(id.empty()) << (window.messages.empty() ? "" : window.messages[0]);
  ASSERT_EQ(window.messages.size(), 2u);
  EXPECT_EQ(window.messages[0].rfind("sendsession result=Success\r\n", 0), 0u)
      << window.messages[0];
  // The first check finds the payer still busy and leaves "Sent"; then the decline, then the
  // approval, which ends the loop.
  Strings expected = {"Posting", "Waiting", "Sent", "Declined", "Approved"};
  EXPECT_EQ(ApprovedCaptions(), expected);
  EXPECT_EQ(window.captions[LabelId::CompletedText], "yes");
  EXPECT_EQ(window.waits, 2);

  const std::string& ret = window.messages[1];
  ASSERT_EQ(ret.rfind("ret=<", 0), 0u) << ret;
  EXPECT_NE(ret.find("<completed>yes</completed>"), std::string::npos) << ret;
  EXPECT_NE(ret.find("<sessionid>" + id + "</sessionid>"), std::string::npos) << ret;
  EXPECT_NE(ret.find("<MyCustomField>CustomValue</MyCustomField>"), std::string::npos) << ret;

  const nlohmann::json dashboard = Dashboard();
  ASSERT_TRUE(dashboard.is_object());
  bool mailed = false;
  for (const auto& entry : dashboard["outbox"])
    mailed =
        mailed || (entry["sessionid"] == id && entry["channel"] == "E-mail" &&
                   entry["address"] == "payer@example.com" && entry["message"] == "Click to Pay");
  EXPECT_TRUE(mailed) << dashboard.dump();

  // Too late to cancel: the service says so, and the labels keep the outcome.
  events->CancelSession_Button_Click();
  ASSERT_EQ(window.messages.size(), 3u);
  EXPECT_EQ(window.messages[2].rfind("CancelSession result=FAIL\r\n", 0), 0u) << window.messages[2];
  EXPECT_EQ(window.captions[LabelId::ApprovedText], "Approved");
}

TEST_F(DirectEndToEndTest, CancelledSessionChecksAsCancelled) {
  window.checked[CheckBoxId::Check1] = false;
  events->StartPayment(DeliveryMode::EmbeddedBrowser);
  const std::string id = window.captions[LabelId::ID];
  ASSERT_FALSE(id.empty()) << (window.messages.empty() ? "" : window.messages[0]);
  ASSERT_EQ(window.navigated.size(), 1u);
  EXPECT_EQ(window.navigated[0], sandbox->baseUrl() + "/soft/showsession.asp?sessionid=" + id);

  events->CancelSession_Button_Click();
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].rfind("CancelSession result=Success\r\n", 0), 0u)
      << window.messages[0];

  window.texts[TextBoxId::WaitSeconds] = "0";
  events->CheckSession_Button_Click();
  EXPECT_EQ(window.captions[LabelId::ApprovedText], "Cancelled");
  EXPECT_EQ(window.captions[LabelId::CompletedText], "");
  EXPECT_EQ(window.messages, (Strings{window.messages[0], "Not complete yet..."}));
}

// The sandbox is killed and started again on its state folder and address while the monitor
// loop runs; the loop goes on against the new process and sees the payment made there.
TEST_F(DirectEndToEndTest, MonitorLoopSeesThePaymentAcrossASandboxKill) {
  std::unique_ptr<SandboxProcess> killed;
  window.AtWait(1, [this, &killed] {
    killed = std::move(sandbox);
    killed->Kill();
    std::string error;
    sandbox = killed->StartAgain(&error);
    ASSERT_NE(sandbox, nullptr) << error;
  });
  window.AtWait(2, [this] { PayWith(SandboxProcess::kApprovingCard); });

  events->StartPayment(DeliveryMode::EmbeddedBrowser);

  ASSERT_NE(sandbox, nullptr);
  EXPECT_EQ(window.waits, 2);
  EXPECT_EQ(ApprovedCaptions(), (Strings{"Posting", "Waiting", "Sent", "Approved"}));
  EXPECT_EQ(window.captions[LabelId::CompletedText], "yes");
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_NE(window.messages[0].find("<completed>yes</completed>"), std::string::npos)
      << window.messages[0];
}

// Each failure scenario of the sandbox, armed through its control API for one operation (or
// picked by a magic amount), and what the operator is shown for it: CreateSession faults end the
// payment before a session is shown; CheckSession and CancelSession faults keep the session.
TEST_F(DirectEndToEndTest, FailureScenariosAsTheOperatorSeesThem) {
  const std::string noXml = "Cannot create session:Cannot Load XML Response:";
  struct Case {
    const char* name;
    // What is armed; without a fault nothing is, and the amount alone picks the scenario.
    // "operation" says which button meets it.
    nlohmann::json scenario;
    const char* amount;
    Strings messages;      // each the start of a box shown, in order
    bool sessionShown;     // the ID label holds a session
    const char* approved;  // ApprovedText at the end
  };
  const Case cases[] = {
      {"500 page",
       {{"fault", "http_500"}, {"operation", "createsession"}},
       "1.00",
       {noXml},
       false,
       "Waiting"},
      {"503 page",
       {{"fault", "http_503"}, {"operation", "createsession"}},
       "1.00",
       {noXml},
       false,
       "Waiting"},
      {"not XML",
       {{"fault", "not_xml"}, {"operation", "createsession"}},
       "1.00",
       {noXml},
       false,
       "Waiting"},
      {"no elements",
       {{"fault", "missing_elements"}, {"operation", "createsession"}},
       "1.00",
       {"Cannot create session:(unknown error)"},
       false,
       "Waiting"},
      {"FAIL",
       {{"fault", "fail"}, {"operation", "createsession"}, {"description", "Processor offline"}},
       "1.00",
       {"Cannot create session:Processor offline"},
       false,
       "Waiting"},
      {"cut after headers",
       {{"fault", "close_after_headers"}, {"operation", "createsession"}},
       "1.00",
       {noXml + "transfer closed with"},
       false,
       "Waiting"},
      {"cut mid-body",
       {{"fault", "close_mid_body"}, {"operation", "createsession"}},
       "1.00",
       {noXml + "transfer closed with"},
       false,
       "Waiting"},
      {"late",
       {{"fault", "delay"}, {"operation", "createsession"}, {"seconds", 1}},
       "1.00",
       {},
       true,
       "Sent"},
      {"trickled",
       {{"fault", "trickle"}, {"operation", "createsession"}, {"seconds", 1}},
       "1.00",
       {},
       true,
       "Sent"},
      {"magic FAIL",
       {{"operation", "createsession"}},
       "2.95",
       {"Cannot create session:The amount was refused by the sandbox's test processor"},
       false,
       "Waiting"},
      {"magic 500", {{"operation", "createsession"}}, "2.91", {noXml}, false, "Waiting"},
      {"check 500",
       {{"fault", "http_500"}, {"operation", "checksession"}},
       "1.00",
       {"Not complete yet..."},
       true,
       "Error"},
      {"check FAIL",
       {{"fault", "fail"}, {"operation", "checksession"}},
       "1.00",
       {"Not complete yet..."},
       true,
       "Declined"},
      {"check cut",
       {{"fault", "close_mid_body"}, {"operation", "checksession"}},
       "1.00",
       {"Not complete yet..."},
       true,
       "Error"},
      {"check timeout",
       {{"fault", "check_timeout"}, {"operation", "checksession"}},
       "1.00",
       {"Not complete yet..."},
       true,
       "Sent"},
      {"magic check timeout",
       {{"operation", "checksession"}},
       "2.89",
       {"Not complete yet..."},
       true,
       "Sent"},
      {"expired",
       {{"fault", "expire_now"}, {"operation", "checksession"}},
       "1.00",
       {"Not complete yet..."},
       true,
       "Error"},
      {"cancel 503",
       {{"fault", "http_503"}, {"operation", "cancelsession"}},
       "1.00",
       {"CancelSession result=\r\nCannot Load XML Response:"},
       true,
       "Sent"},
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
    events->StartPayment(DeliveryMode::EmbeddedBrowser);
    if (op == "checksession") events->CheckSession_Button_Click();
    if (op == "cancelsession") events->CancelSession_Button_Click();
    ASSERT_EQ(window.messages.size(), c.messages.size())
        << (window.messages.empty() ? "" : window.messages[0]);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(window.messages[i].rfind(c.messages[i], 0), 0u) << window.messages[i];
    }
    EXPECT_EQ(!window.captions[LabelId::ID].empty(), c.sessionShown);
    EXPECT_EQ(window.captions[LabelId::ApprovedText], c.approved);
  }
}

}  // namespace
}  // namespace paydemo::direct
