// paydemo_object's Form1 with the real PostForm against a sandbox started for the test: the
// payer pays while the monitor loop waits, and a session is cancelled while it is open.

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
#include "object/form1.h"
#include "tests/support/sandbox_end_to_end.h"

namespace paydemo::object {
namespace {

using paydemo::testing::BoxMatch;
using paydemo::testing::RunFailureScenario;
using paydemo::testing::SandboxProcess;

// Fixture for running Form1 against a live sandbox. The base class supplies sandbox, window and
// settings, and SetUp builds and loads a fresh form on them for each test. A test prepares window
// first, then drives the form through StartPayment or a button handler. It judges the outcome from
// three sides: what window recorded, the fields of form->session(), and the sandbox's own
// dashboard.
class ObjectEndToEndTest : public paydemo::testing::SandboxEndToEndTest {
 protected:
  void SetUp() override {
    SandboxEndToEndTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would go on to use a sandbox or settings that may not have been set up.
    if (HasFatalFailure()) return;
    // The poster is given the sandbox's CA file so that the real curl transport can verify the
    // sandbox's certificate.
    form =
        std::make_unique<Form1>(window, MakeFormPoster(CurlTransportFactory({sandbox->caFile()})),
                                settings->base_url, settings->account, AnsiCodePage::Default());
    form->Form_Load();
  }
  // The dashboard's entry for `sessionId`; null when there is none.
  static nlohmann::json SessionEntry(const nlohmann::json& dashboard,
                                     const std::string& sessionId) {
    // The object check has to come first: on a const JSON value that is not an object, operator[]
    // with a key throws.
    if (dashboard.is_object() && dashboard["sessions"].is_array()) {
      for (const auto& entry : dashboard["sessions"])
        if (entry.value("sessionid", "") == sessionId) return entry;
    }
    // Converts to a JSON null. Calling value() on that throws instead of giving the default, so a
    // missing session fails the caller's test with an exception, not with an empty state.
    return nullptr;
  }

  // As a member of the derived class it is destroyed before the base's members, so the window it
  // was built on outlives it.
  std::unique_ptr<Form1> form;
};

TEST_F(ObjectEndToEndTest, PayerPaysWhileTheLoopWatchesThroughAnSmsLink) {
  window.texts[TextBoxId::Phone] = "5551234";
  std::string payError, paid;
  // Must be registered before StartPayment, which runs the monitor loop and returns only when that
  // ends. The lambda reads form->session() when the wait happens, by which time the session
  // exists; paid and payError are captured by reference and read afterwards.
  window.AtWait(1, [&] {
    paid =
        sandbox->PayByScript(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
  });

  form->StartPayment(DeliveryMode::SmsLink);

  // Taken after StartPayment, once there is a session to refer to. Being a reference, it also
  // shows what later button clicks change in the session.
  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  EXPECT_NE(paid, "") << payError;
  ASSERT_EQ(window.messages.size(), 1u);  // the link was sent; no time-out after completion
  // rfind with position 0 gives 0 only when the text starts with the prefix, so whatever follows
  // in the box is left unchecked.
  EXPECT_EQ(window.messages[0].rfind("sendsession result=Success\r\nLink sent by SMS (kept in the "
                                     "outbox on the sandbox's dashboard)\r\n",
                                     0),
            0u)
      << window.messages[0];
  const nlohmann::json dashboard = Dashboard();
  ASSERT_TRUE(dashboard.is_object()) << dashboard.dump();
  // One outbox entry must match on all four fields at once. The defaults given to value() let an
  // entry that lacks a field simply not match.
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

  // Asks again by hand after completion, which adds a second box and fills the reply fields
  // checked below.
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
  // The loop tests leave this box alone; it is cleared here so that StartPayment comes back with
  // the session still open and there is something to cancel.
  window.checked[CheckBoxId::Check1] = false;
  form->StartPayment(DeliveryMode::EmbeddedBrowser);
  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  ASSERT_EQ(window.navigated.size(), 1u);
  EXPECT_EQ(window.navigated[0], SessionPageAddress(session.ShowSessionURL, session.SessionID));

  form->CancelSession_Button_Click();

  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(session.replytext, "Success") << session.description;
  // Built from the session's own fields, so this pins the wording of the box, while the line
  // before pins the result itself.
  EXPECT_EQ(window.messages[0],
            "CancelSession result=" + session.replytext + "\r\n" + session.description);
  const nlohmann::json dashboard = Dashboard();
  // Read from the sandbox, to show that the cancellation reached it and was not just noted by the
  // form.
  EXPECT_EQ(SessionEntry(dashboard, session.SessionID).value("state", ""), "cancelled")
      << dashboard.dump();
}

// The sandbox is killed and started again on its state folder and address while the monitor
// loop runs; the session object goes on against the new process and sees the payment.
TEST_F(ObjectEndToEndTest, MonitorLoopSeesThePaymentAcrossASandboxKill) {
  RestartSandboxInWait(1);
  std::string payError, paid;
  // Paid one wait after the restart, so the payment goes to the new process. The lambda reads
  // sandbox when it runs, not when it is registered.
  window.AtWait(2, [&] {
    paid =
        sandbox->PayByScript(form->session()->SessionID, SandboxProcess::kApprovingCard, &payError);
  });

  form->StartPayment(DeliveryMode::EmbeddedBrowser);

  ASSERT_NE(sandbox, nullptr);
  const SessionClass& session = *form->session();
  ASSERT_FALSE(session.SessionID.empty()) << session.description;
  EXPECT_NE(paid, "") << payError;
  // The restart takes the first wait and the payment the second; the check that follows ends the
  // loop before a third.
  EXPECT_EQ(window.waits, 2);
  EXPECT_EQ(session.completed, "yes") << session.description;
  EXPECT_EQ(session.replytext, "Success") << session.description;
  // The streamed text is evaluated only on failure, so messages[0] is not read while the list is
  // empty.
  EXPECT_TRUE(window.messages.empty()) << window.messages[0];
}

// A row of the failure scenarios' table.
struct FailureCase {
  const char* name;
  // Every row needs an "operation" key, even without a fault, because the test reads it to decide
  // whether a session should exist.
  nlohmann::json scenario;
  const char* amount = "1.00";
  // Empty means no payment. It must not be null, since the test reads its first character.
  const char* card = "";  // paid with three times (every attempt allowed) before the check
  std::vector<std::string> messages;  // a text that each box shown holds, in order
  std::string description;            // the start of the session's description
};

// Found by googletest through argument-dependent lookup, so it must stay in FailureCase's
// namespace; otherwise a failing row would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The designated initialisers must follow the order of the struct's fields. Empty messages mean
// that no box is expected, as in the "late" and "trickled" rows, where the session is still
// created.
std::vector<FailureCase> FailureCases() {
  const std::string noXml = "Cannot Load XML Response:";
  const std::string notCreated = "Could not create session: ";
  // Only the start of libcurl's text is kept, because what follows it depends on how the transfer
  // was cut.
  const std::string cut = noXml + "transfer closed with";
  using Json = nlohmann::json;
  const auto armed = [](const char* fault, const char* operation) {
    return Json{{"fault", fault}, {"operation", operation}};
  };
  // These two name no fault: the row's amount or card brings about the outcome instead.
  const Json create = {{"operation", "createsession"}};
  const Json check = {{"operation", "checksession"}};
  return {
      {.name = "500 page",
       .scenario = armed("http_500", "createsession"),
       .messages = {notCreated + noXml},
       .description = noXml},
      {.name = "503 page",
       .scenario = armed("http_503", "createsession"),
       .messages = {notCreated + noXml},
       .description = noXml},
      {.name = "not XML",
       .scenario = armed("not_xml", "createsession"),
       .messages = {notCreated + noXml},
       .description = noXml},
      {.name = "no elements",
       .scenario = armed("missing_elements", "createsession"),
       .messages = {notCreated + "(unknown error)"},
       .description = "(unknown error)"},
      {.name = "FAIL",
       .scenario = {{"fault", "fail"},
                    {"operation", "createsession"},
                    {"description", "Processor offline"}},
       .messages = {notCreated + "Processor offline"},
       .description = "Processor offline"},
      {.name = "cut after headers",
       .scenario = armed("close_after_headers", "createsession"),
       .messages = {notCreated + cut},
       .description = cut},
      {.name = "cut mid-body",
       .scenario = armed("close_mid_body", "createsession"),
       .messages = {notCreated + cut},
       .description = cut},
      {.name = "late",
       .scenario = {{"fault", "delay"}, {"operation", "createsession"}, {"seconds", 1}},
       .messages = {},
       .description = ""},
      {.name = "trickled",
       .scenario = {{"fault", "trickle"}, {"operation", "createsession"}, {"seconds", 1}},
       .messages = {},
       .description = ""},
      {.name = "magic FAIL",
       .scenario = create,
       .amount = "2.95",
       .messages = {notCreated + "The amount was refused by the sandbox's test processor"},
       .description = "The amount was refused"},
      {.name = "check 503",
       .scenario = armed("http_503", "checksession"),
       .messages = {"Not complete yet..."},
       .description = noXml},
      {.name = "check FAIL",
       .scenario = {{"fault", "fail"},
                    {"operation", "checksession"},
                    {"description", "Gateway down"}},
       .messages = {"Not complete yet..."},
       .description = "Gateway down"},
      {.name = "check cut",
       .scenario = armed("close_after_headers", "checksession"),
       .messages = {"Not complete yet..."},
       .description = cut},
      // Paid, yet the check hears TIMEOUT after its whole wait.
      {.name = "check timeout",
       .scenario = armed("check_timeout", "checksession"),
       .card = SandboxProcess::kApprovingCard,
       .messages = {"Not complete yet..."},
       .description = "The payer has not finished yet"},
      {.name = "magic check timeout",
       .scenario = check,
       .amount = "2.89",
       .card = SandboxProcess::kApprovingCard,
       .messages = {"Not complete yet..."},
       .description = "The payer has not finished yet"},
      {.name = "expired",
       .scenario = armed("expire_now", "checksession"),
       .messages = {"Not complete yet..."},
       .description = "Unknown session ID"},
      {.name = "insufficient funds",
       .scenario = check,
       .card = "4000000000000119",
       .messages = {"Decline Reason=DECLINED: insufficient funds"},
       .description = "Declined on the last attempt allowed"},
      {.name = "expired card",
       .scenario = check,
       .card = "4000000000000127",
       .messages = {"Decline Reason=DECLINED: expired card"},
       .description = "Declined on the last attempt allowed"},
      {.name = "cancel 500",
       .scenario = armed("http_500", "cancelsession"),
       .messages = {"CancelSession result=Error\r\n" + noXml},
       .description = noXml},
  };
}

// Uses WithParamInterface, not TestWithParam, because the fixture already derives from
// testing::Test and a second such base would be ambiguous.
class ObjectFailureScenarioTest : public ObjectEndToEndTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// Each failure scenario of the sandbox, armed through its control API for one operation (or
// picked by a magic amount or a declining test card), and what the operator is shown for it:
// the boxes, and the description the session object keeps for the window's later reading.
TEST_P(ObjectFailureScenarioTest, AsTheOperatorSeesIt) {
  RunFailureScenario<FailureCase>(
      GetParam(), *sandbox, window, *form, BoxMatch::kHolds,
      [this](const FailureCase& c) {
        std::string error;
        // An empty card stops the loop before its first round. A declining card such as
        // 4000000000000119 needs all three rounds to use up the attempts and reach "Declined on
        // the last attempt allowed". The calls' results are ignored, since the boxes and the
        // description tell the outcome.
        for (int i = 0; *c.card && i < 3; ++i)
          sandbox->PayByScript(form->session()->SessionID, c.card, &error);
      },
      [this](const FailureCase& c) {
        const SessionClass& session = *form->session();
        // A prefix match, so an empty expected description accepts any text.
        EXPECT_EQ(session.description.rfind(c.description, 0), 0u) << session.description;
        // The ID must be empty exactly when creation was the target and a box was expected. "500
        // page" meets both, so there must be no ID; "late" targets creation but expects no box,
        // and "cancel 500" targets another operation, so both must have one.
        EXPECT_EQ(session.SessionID.empty(),
                  c.scenario["operation"] == "createsession" && !c.messages.empty());
      });
}
// Test names may hold only letters, digits and underscores and must be unique, while row names
// such as "500 page" contain spaces. They therefore go through FailureScenarioName, and new rows
// need names that stay distinct.
INSTANTIATE_TEST_SUITE_P(FailureScenarios, ObjectFailureScenarioTest,
                         ::testing::ValuesIn(FailureCases()),
                         paydemo::testing::FailureScenarioName<FailureCase>);

// Each connection fault, met by CreateSession: a clear text naming the problem, at once, and
// nothing sent over a certificate the program should refuse.
TEST_F(ObjectEndToEndTest, ConnectionFaultsAsTheOperatorSeesThem) {
  // The last argument is the same box prefix as notCreated in the table above, so a change to
  // Form1's wording has to be made in both places.
  paydemo::testing::RunConnectionFaults(*sandbox, window, *form, "Could not create session: ");
}

TEST_F(ObjectEndToEndTest, AStalledHandshakeEndsAtTheConnectionsTimeLimit) {
  paydemo::testing::RunStalledHandshake(*sandbox, window, *form,
                                        "Could not create session: ", std::chrono::seconds(40));
}

}  // namespace
}  // namespace paydemo::object
