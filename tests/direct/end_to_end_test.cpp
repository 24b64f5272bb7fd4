// paydemo_direct's Form1 with the real PostForm against a sandbox started for the test: a link
// goes out by e-mail, the payer is declined once and then pays while the monitor loop watches,
// and sessions are cancelled from the button.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/settings.h"
#include "direct/form1.h"
#include "tests/support/sandbox_end_to_end.h"

namespace paydemo::direct {
namespace {

using paydemo::testing::BoxMatch;
using paydemo::testing::RunFailureScenario;
using paydemo::testing::SandboxProcess;
using Strings = std::vector<std::string>;

class DirectEndToEndTest : public paydemo::testing::SandboxEndToEndTest {
 protected:
  void SetUp() override {
    SandboxEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    form = std::make_unique<Form1>(
        window, MakeFormPoster(CurlTransportFactory({sandbox->caFile()})),
        ServiceEndpoints::FromBaseURL(settings->base_url), AnsiCodePage::Default(),
        DirectAccount::FromCredentials(settings->account));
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
  // The box says where the link went.
  EXPECT_EQ(window.messages[0].rfind("sendsession result=Success\r\nLink sent by e-mail (kept in "
                                     "the outbox on the sandbox's dashboard)\r\n",
                                     0),
            0u)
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

  // Too late to cancel: the service says so, and the labels keep the outcome. The operator's
  // press is the very mistake the integration report names.
  expectedErrors = {"cancel-after-approval"};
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
  RestartSandboxInWait(1);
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

// A row of the failure scenarios' table.
struct FailureCase {
  const char* name;
  nlohmann::json scenario;
  const char* amount = "1.00";
  Strings messages;           // each the start of a box shown, in order
  bool sessionShown = false;  // the ID label holds a session
  const char* approved;       // ApprovedText at the end
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> FailureCases() {
  const std::string noXml = "Cannot create session:Cannot Load XML Response:";
  const std::string cut = noXml + "transfer closed with";
  using Json = nlohmann::json;
  const auto armed = [](const char* fault, const char* operation) {
    return Json{{"fault", fault}, {"operation", operation}};
  };
  return {
      {.name = "500 page",
       .scenario = armed("http_500", "createsession"),
       .messages = {noXml},
       .approved = "Waiting"},
      {.name = "503 page",
       .scenario = armed("http_503", "createsession"),
       .messages = {noXml},
       .approved = "Waiting"},
      {.name = "not XML",
       .scenario = armed("not_xml", "createsession"),
       .messages = {noXml},
       .approved = "Waiting"},
      {.name = "no elements",
       .scenario = armed("missing_elements", "createsession"),
       .messages = {"Cannot create session:(unknown error)"},
       .approved = "Waiting"},
      {.name = "FAIL",
       .scenario = {{"fault", "fail"},
                    {"operation", "createsession"},
                    {"description", "Processor offline"}},
       .messages = {"Cannot create session:Processor offline"},
       .approved = "Waiting"},
      {.name = "cut after headers",
       .scenario = armed("close_after_headers", "createsession"),
       .messages = {cut},
       .approved = "Waiting"},
      {.name = "cut mid-body",
       .scenario = armed("close_mid_body", "createsession"),
       .messages = {cut},
       .approved = "Waiting"},
      {.name = "late",
       .scenario = {{"fault", "delay"}, {"operation", "createsession"}, {"seconds", 1}},
       .messages = {},
       .sessionShown = true,
       .approved = "Sent"},
      {.name = "trickled",
       .scenario = {{"fault", "trickle"}, {"operation", "createsession"}, {"seconds", 1}},
       .messages = {},
       .sessionShown = true,
       .approved = "Sent"},
      {.name = "magic FAIL",
       .scenario = {{"operation", "createsession"}},
       .amount = "2.95",
       .messages = {"Cannot create session:The amount was refused by the sandbox's test processor"},
       .approved = "Waiting"},
      {.name = "magic 500",
       .scenario = {{"operation", "createsession"}},
       .amount = "2.91",
       .messages = {noXml},
       .approved = "Waiting"},
      {.name = "check 500",
       .scenario = armed("http_500", "checksession"),
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Error"},
      {.name = "check FAIL",
       .scenario = armed("fail", "checksession"),
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Declined"},
      {.name = "check cut",
       .scenario = armed("close_mid_body", "checksession"),
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Error"},
      {.name = "check timeout",
       .scenario = armed("check_timeout", "checksession"),
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Sent"},
      {.name = "magic check timeout",
       .scenario = {{"operation", "checksession"}},
       .amount = "2.89",
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Sent"},
      {.name = "expired",
       .scenario = armed("expire_now", "checksession"),
       .messages = {"Not complete yet..."},
       .sessionShown = true,
       .approved = "Error"},
      {.name = "cancel 503",
       .scenario = armed("http_503", "cancelsession"),
       .messages = {"CancelSession result=\r\nCannot Load XML Response:"},
       .sessionShown = true,
       .approved = "Sent"},
  };
}

class DirectFailureScenarioTest : public DirectEndToEndTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// Each failure scenario of the sandbox, armed through its control API for one operation (or
// picked by a magic amount), and what the operator is shown for it: CreateSession faults end the
// payment before a session is shown; CheckSession and CancelSession faults keep the session.
TEST_P(DirectFailureScenarioTest, AsTheOperatorSeesIt) {
  RunFailureScenario<FailureCase>(GetParam(), *sandbox, window, *events, BoxMatch::kStartsWith,
                                  nullptr, [this](const FailureCase& c) {
                                    EXPECT_EQ(!window.captions[LabelId::ID].empty(),
                                              c.sessionShown);
                                    EXPECT_EQ(window.captions[LabelId::ApprovedText], c.approved);
                                  });
}
INSTANTIATE_TEST_SUITE_P(FailureScenarios, DirectFailureScenarioTest,
                         ::testing::ValuesIn(FailureCases()),
                         paydemo::testing::FailureScenarioName<FailureCase>);

// Each connection fault, met by CreateSession: a clear text naming the problem, at once, and
// nothing sent over a certificate the program should refuse.
TEST_F(DirectEndToEndTest, ConnectionFaultsAsTheOperatorSeesThem) {
  paydemo::testing::RunConnectionFaults(*sandbox, window, *events, "Cannot create session:");
}

TEST_F(DirectEndToEndTest, AStalledHandshakeEndsAtTheConnectionsTimeLimit) {
  paydemo::testing::RunStalledHandshake(*sandbox, window, *events,
                                        "Cannot create session:", std::chrono::seconds(40));
}

}  // namespace
}  // namespace paydemo::direct
