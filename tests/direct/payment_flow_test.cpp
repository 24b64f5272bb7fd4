// Form1's payment flow and buttons against the scripted window: a monitor loop of minutes runs
// on the virtual clock in milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/direct/direct_test_support.h"

namespace paydemo::direct::testing {
namespace {

using Strings = std::vector<std::string>;

// Compared verbatim with the box shown when a monitor loop ends without a completed check, double
// spaces and dots included.
const std::string kTimeOut =
    "The system reached the end of the wait time without a response.  Use CheckSession "
    "manually, if you like...";
const std::string kPage = std::string(kBaseUrl) + "/soft/showsession.asp?sessionid=";

// The whole address must match, host and path, so a request sent anywhere else falls through to
// the responder's failure at the end of its chain.
bool Posts(const paydemo::testing::PostCall& call, const char* path) {
  return call.url == std::string(kBaseUrl) + path;
}

// The service side of a flow: sessions S1, S2, ... in creation order, links sent, and checks
// answered from `checkReplies` in turn (then "not completed yet"), each seen at its tick.
class FlowTest : public ::testing::Test, protected DirectFixture {
 protected:
  void SetUp() override {
    // The responder reads the fixture's members at each call, so a test may set sendReply or
    // checkReplies after SetUp and still have them used, even from a hook inside a running flow.
    poster.responder = [this](const paydemo::testing::PostCall& call) -> PostResult {
      using paydemo::testing::Body;
      if (Posts(call, "/soft/createsession.asp"))
        return Body(CreatedReply("S" + std::to_string(++created)));
      if (Posts(call, "/soft/sendsession.asp")) return Body(sendReply);
      if (Posts(call, "/soft/checksession.asp")) {
        // Tick and session are recorded before the answer is chosen, so entry i of both lists
        // belongs to the i-th check, whichever reply it gets.
        checkTicks.push_back(window.tick);
        checkedSessions.push_back(Field(call.body, "sessionid"));
        // Scripted replies are used up first. After them each check says FAIL and not completed,
        // which keeps a monitor loop going until its wait is spent.
        if (nextCheck < checkReplies.size()) return Body(checkReplies[nextCheck++]);
        return Body(CheckReply("FAIL", "no"));
      }
      if (Posts(call, "/soft/cancelsession.asp"))
        return Body(Reply("Success", "Session cancelled"));
      // An unknown address gives a failed post, not a service reply, so a flow that strays shows
      // it in its boxes and captions.
      return paydemo::testing::Failure("E*Error:7:unexpected address");
    };
  }

  // Returns the value still form-encoded. In "clientid=1032&password=123456&sessionid=S1&wait=0"
  // the key sessionid is found at 30, its value starts at 40 and the next & is at 42, which gives
  // "S1". The key is matched as plain text, so it must not be the tail of an earlier key.
  static std::string Field(const std::string& body, const std::string& key) {
    const auto at = body.find(key + "=");
    if (at == std::string::npos) return "<absent>";
    const auto start = at + key.size() + 1;
    // For the last field find returns npos; the huge count that results is cut by substr to the
    // end of the body.
    return body.substr(start, body.find('&', start) - start);
  }

  // Returns copies in the order of posting, so an index counts the requests to that one path and
  // later posts do not disturb the result.
  std::vector<paydemo::testing::PostCall> CallsTo(const char* path) const {
    std::vector<paydemo::testing::PostCall> out;
    std::copy_if(poster.calls.begin(), poster.calls.end(), std::back_inserter(out),
                 [&](const auto& c) { return Posts(c, path); });
    return out;
  }

  // A fresh window and service for the next row of a table; Form1 keeps no state to reset.
  void ResetFlow() {
    // Assigned in place, because form was built on this very object. It also drops hooks and
    // settings, so a row must make its own changes after ResetFlow. The poster's responder and
    // sendReply are left as they are.
    window = paydemo::testing::ScriptedWindow();
    poster.calls.clear();
    created = 0;
    checkReplies.clear();
    nextCheck = 0;
    checkTicks.clear();
    checkedSessions.clear();
  }

  // Incremented before use, so the first session of a flow is S1, and again S1 after ResetFlow.
  int created = 0;
  std::string sendReply = Reply("Success", "Link sent");
  std::vector<std::string> checkReplies;
  // Index of the next scripted reply. It must go back to 0 whenever checkReplies is refilled for a
  // new row, or the new replies would be skipped.
  std::size_t nextCheck = 0;
  // Unsigned 32-bit like the window's tick, so differences stay right when the count wraps.
  std::vector<std::uint32_t> checkTicks;
  Strings checkedSessions;
};

// ---------------------------------------------------------------------------------------------
// Delivery, without monitoring.

TEST_F(FlowTest, EachDeliveryModeHandsTheSessionOverThenEnablesTheButtons) {
  // No row sets WaitSeconds, so the 30 seconds in the boxes is the wait of a fresh flow. The last
  // row casts 7 to a mode and expects it to be treated as ExternalBrowser.
  struct Case {
    DeliveryMode mode;
    Strings log;  // what the operator and the desktop see after CreateSession, in order
  } cases[] = {
      {DeliveryMode::EmbeddedBrowser, {"navigate:" + kPage + "S1"}},
      {DeliveryMode::ExternalBrowser,
       {"message:This application will now wait 30 seconds for the payment to be made using "
        "Internet Explorer. Click to launch IE.",
        "open:" + kPage + "S1"}},
      {DeliveryMode::SmsLink,
       {"message:sendsession result=Success\r\nLink sent\r\nThis application is now waiting 30 "
        "seconds for the payment to be made. Click to begin waiting."}},
      {DeliveryMode::EmailLink,
       {"message:sendsession result=Success\r\nLink sent\r\nThis application is now waiting 30 "
        "seconds for the payment to be made. Click to begin waiting."}},
      {static_cast<DeliveryMode>(7),
       {"message:This application will now wait 30 seconds for "
        "the payment to be made using Internet Explorer. Click "
        "to launch IE.",
        "open:" + kPage + "S1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ResetFlow();
    // Clearing Check1 turns the monitor off, so the flow ends after delivery with no check and no
    // time-out box. It must follow ResetFlow, which replaces the window.
    window.checked[CheckBoxId::Check1] = false;
    window.texts[TextBoxId::Email] = "payer@example.com";
    window.texts[TextBoxId::Phone] = "5550100";
    events.StartPayment(c.mode);

    // Captions and other entries are filtered out but the order is kept, so the test also proves
    // that the box comes before the browser is opened.
    Strings seen;
    for (const auto& entry : window.log) {
      if (entry.rfind("message:", 0) == 0 || entry.rfind("navigate:", 0) == 0 ||
          entry.rfind("open:", 0) == 0)
        seen.push_back(entry);
    }
    EXPECT_EQ(seen, c.log);
    EXPECT_EQ(window.captions[LabelId::ID], "S1");
    EXPECT_EQ(window.captions[LabelId::ApprovedText], "Sent");
    // No check was posted, so this "no" is put there by the flow itself and not read from a
    // check's reply.
    EXPECT_EQ(window.captions[LabelId::CompletedText], "no");
    EXPECT_EQ(window.enabledButtons,
              (std::set<ButtonId>{ButtonId::CheckSession_Button, ButtonId::CancelSession_Button}));
    EXPECT_TRUE(CallsTo("/soft/checksession.asp").empty());

    const auto sends = CallsTo("/soft/sendsession.asp");
    const bool link = c.mode == DeliveryMode::SmsLink || c.mode == DeliveryMode::EmailLink;
    // Fatal on purpose: sends[0] below would be out of range if the request were missing.
    ASSERT_EQ(sends.size(), link ? 1u : 0u);
    if (link) {
      // SMS and e-mail buttons make one and the same request.
      EXPECT_EQ(sends[0].body,
                "clientid=1032&password=123456&sessionid=S1&message=Click+to+Pay&send_email=1"
                "&email=payer%40example%2Ecom&send_sms=1&phone=5550100");
    }
  }
}

// The wait for the payer starts once the desktop's browser has the page, or once the operator
// has closed the box that says it could not be opened; a close meanwhile ends the flow.
TEST_F(FlowTest, TheMonitorStartsOnlyOnceTheDefaultBrowserHasThePage) {
  // One round lets the wait for the browser end normally, the other closes the window during it.
  for (const bool closeMeanwhile : {false, true}) {
    SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "box closed");
    ResetFlow();
    // A value the hook has to overwrite: if the hook never ran, 99 would fail the comparison with
    // 0 below.
    std::size_t checksMeanwhile = 99;
    // Runs inside StartPayment while it waits for the browser. The checks are counted before any
    // close, so both rounds show that none had been made by then.
    window.atBrowserWait = [&] {
      checksMeanwhile = CallsTo("/soft/checksession.asp").size();
      if (closeMeanwhile) window.Close();
    };
    events.StartPayment(DeliveryMode::ExternalBrowser);
    EXPECT_EQ(window.browserWaits, 1);
    EXPECT_EQ(checksMeanwhile, 0u);
    EXPECT_EQ(window.opened.size(), 1u);
    // One comparison serves both rounds: closed means no check at all, otherwise the monitor must
    // have made at least one.
    EXPECT_EQ(CallsTo("/soft/checksession.asp").empty(), closeMeanwhile);
  }
  // Other deliveries have nothing to wait for.
  ResetFlow();
  // With the monitor off even the external browser needs no wait. ResetFlow set browserWaits back
  // to 0, so the final count covers both starts below.
  window.checked[CheckBoxId::Check1] = false;
  events.StartPayment(DeliveryMode::ExternalBrowser);
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  EXPECT_EQ(window.browserWaits, 0);
}

TEST_F(FlowTest, CreateSessionGetsTheFormNameAndAmountAsTyped) {
  window.checked[CheckBoxId::Check1] = false;
  // An empty form name is expected to leave the field out of the request, not to send it empty.
  window.comboTexts[ComboId::Combo1] = "";
  // The amount is neither trimmed nor normalised: the leading space arrives as + and the comma as
  // %2C.
  window.texts[TextBoxId::Amount] = " 2,50";
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  const auto creates = CallsTo("/soft/createsession.asp");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(Field(creates[0].body, "formname"), "<absent>");
  EXPECT_EQ(Field(creates[0].body, "amount"), "+2%2C50");
  EXPECT_EQ(Field(creates[0].body, "transtype"), "SALE");
  EXPECT_EQ(window.log.front(), "caption:ApprovedText=Posting");
}

TEST_F(FlowTest, FailedCreateSessionShowsOnlyItsOwnMessage) {
  // Without a responder the poster answers from its queue. One reply is enough, because the flow
  // has to stop after the failed createsession.
  poster.responder = nullptr;
  poster.replies = {paydemo::testing::Body(Reply("FAIL", "Unknown form"))};
  // Stands for an earlier session's ID, which a failed creation must leave on the label.
  window.captions[LabelId::ID] = "OLD";
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  EXPECT_EQ(window.messages, Strings{"Cannot create session:Unknown form"});
  EXPECT_EQ(window.captions[LabelId::ID], "OLD");
  EXPECT_EQ(window.captions[LabelId::ApprovedText], "Waiting");
  EXPECT_TRUE(window.navigated.empty());
  EXPECT_TRUE(window.enabledButtons.empty());
  EXPECT_EQ(poster.calls.size(), 1u);
}

TEST_F(FlowTest, FailedSendSessionEndsTheFlowAfterItsBox) {
  // Lower case on purpose: the result must be exactly "Success", so this reply is shown in its box
  // and then treated as a failure.
  sendReply = Reply("success", "Sent, probably");
  events.StartPayment(DeliveryMode::EmailLink);
  ASSERT_EQ(window.messages.size(), 2u);
  EXPECT_EQ(window.messages[0].rfind("sendsession result=success\r\n", 0), 0u);
  EXPECT_EQ(window.messages[1], "Could not send session, or other error encountered");
  // The ID is shown before the link is sent, so it stays on the label although the buttons were
  // never enabled.
  EXPECT_EQ(window.captions[LabelId::ID], "S1");
  EXPECT_TRUE(window.enabledButtons.empty());
  EXPECT_TRUE(CallsTo("/soft/checksession.asp").empty());
}

// ---------------------------------------------------------------------------------------------
// The monitor loop.

TEST_F(FlowTest, MonitorChecksEveryThreeSecondsUntilTheWaitIsSpent) {
  // A check is made at second 0 and then every 3 seconds while the time used is less than the
  // wait: 30 gives 10 checks (0 to 27), 3 gives 1, 3.01 gives 2. An empty box means 330 seconds,
  // hence 110. Zero and negative waits make no check. In the last row the fourth check, 9000 ms
  // after the start, reads tick 1999.
  struct Case {
    const char* waitSeconds;
    std::uint32_t startTick;
    std::size_t checks;
  } cases[] = {
      {"30", 1000, 10},  {"4.5", 1000, 2},
      {"", 1000, 110},   {"0", 1000, 0},
      {"-3", 1000, 0},   {"3", 1000, 1},
      {"3.01", 1000, 2}, {"30", 0xFFFFFFFFu - 7000, 10},  // the tick count wraps during the loop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("WaitSeconds \"") + c.waitSeconds + "\"");
    ResetFlow();
    window.tick = c.startTick;
    window.texts[TextBoxId::WaitSeconds] = c.waitSeconds;
    events.StartPayment(DeliveryMode::EmbeddedBrowser);

    const auto checks = CallsTo("/soft/checksession.asp");
    ASSERT_EQ(checks.size(), c.checks);
    for (const auto& check : checks) {
      // The loop asks the service not to wait, since the pauses are made on the window's side. The
      // limit of 20 seconds is thus the wait of 0 plus 20.
      EXPECT_EQ(check.body,
                "clientid=1032&password=123456&sessionid=S1&wait=0&waitforcompleted=no"
                "&MyCustomField=");
      EXPECT_EQ(check.limit, 20);
    }
    // The subtraction is modulo 2^32, so it holds across the wrap: 1999 minus 4294966295 is 3000.
    // With fewer than two checks the loop has nothing to compare.
    for (std::size_t i = 1; i < checkTicks.size(); ++i)
      EXPECT_EQ(static_cast<std::uint32_t>(checkTicks[i] - checkTicks[i - 1]), 3000u);
    EXPECT_EQ(window.messages, Strings{kTimeOut});
    // The default reply is FAIL, so one check is enough to change the caption to Declined; without
    // a check "Sent" from the delivery stays.
    EXPECT_EQ(window.captions[LabelId::ApprovedText], c.checks ? "Declined" : "Sent");
  }
}

TEST_F(FlowTest, MonitorRefusesAWaitThatIsNotANumber) {
  // The session is created and delivered before the wait is read, so the caption is already
  // "Sent". The single box quotes the text, and no time-out box follows.
  window.texts[TextBoxId::WaitSeconds] = "half a minute";
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  EXPECT_TRUE(CallsTo("/soft/checksession.asp").empty());
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_NE(window.messages[0].find("\"half a minute\""), std::string::npos);
  EXPECT_EQ(window.captions[LabelId::ApprovedText], "Sent");
}

TEST_F(FlowTest, CompletionInMidLoopShowsTheReplyAndEndsTheLoop) {
  // The second reply is approved but not completed, and the loop must go on: it is completed, not
  // the response, that ends it.
  checkReplies = {CheckReply("FAIL", "no"), CheckReply("Success", "no"),
                  CheckReply("Success", "yes")};
  Strings approvedSeen;
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  // The prefix is 21 characters long, so substr(21) leaves the caption's text.
  for (const auto& entry : window.log)
    if (entry.rfind("caption:ApprovedText=", 0) == 0) approvedSeen.push_back(entry.substr(21));
  // "Approved" appears twice because each check sets the caption, even when the text does not
  // change.
  EXPECT_EQ(approvedSeen,
            (Strings{"Posting", "Waiting", "Sent", "Declined", "Approved", "Approved"}));
  EXPECT_EQ(CallsTo("/soft/checksession.asp").size(), 3u);
  EXPECT_EQ(window.messages, Strings{"ret=" + checkReplies[2]});
  EXPECT_EQ(window.captions[LabelId::CompletedText], "yes");
  // Two pauses between three checks: the completing check ends the loop without another pause.
  EXPECT_EQ(window.waits, 2);
}

// A completion that an earlier payment saw does not count for the next one: a loop that makes
// no check at all ends with the time-out message.
TEST_F(FlowTest, EachMonitorStartsWithoutTheLastPaymentsCompletion) {
  checkReplies = {CheckReply("Success", "yes")};
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  ASSERT_EQ(window.messages, Strings{"ret=" + checkReplies[0]});

  // With a wait of 0 the second loop makes no check, so a completion left over from the first
  // payment would be the one thing that could keep the time-out box away.
  window.texts[TextBoxId::WaitSeconds] = "0";
  events.StartPayment(DeliveryMode::EmbeddedBrowser);
  // Counted over both payments, as nothing is reset between them.
  EXPECT_EQ(CallsTo("/soft/checksession.asp").size(), 1u);
  EXPECT_EQ(window.messages, (Strings{"ret=" + checkReplies[0], kTimeOut}));
}

// ---------------------------------------------------------------------------------------------
// Buttons, and clicks that arrive inside a monitor pause.

TEST_F(FlowTest, CheckSessionButtonSendsTheBoxesAsTheyStand) {
  // The wait goes out as typed, form-encoded, except that an empty box becomes 330. The limit is
  // the wait plus 20 in whole seconds: 4.5 gives 24.5, cut to 24. The second row shows that an
  // approved but uncompleted session still counts as not complete.
  struct Case {
    const char* waitSeconds;
    const char* choice;
    std::string reply;
    const char* wait;  // as sent
    int limit;
    Strings messages;
  } cases[] = {
      {.waitSeconds = "30",
       .choice = "No",
       .reply = CheckReply("FAIL", "no"),
       .wait = "30",
       .limit = 50,
       .messages = {"Not complete yet..."}},
      {.waitSeconds = "",
       .choice = "Yes",
       .reply = CheckReply("Success", "no"),
       .wait = "330",
       .limit = 350,
       .messages = {"Not complete yet..."}},
      {.waitSeconds = "4.5",
       .choice = "Yes",
       .reply = CheckReply("Success", "yes"),
       .wait = "4%2E5",
       .limit = 24,
       .messages = {"ret=" + CheckReply("Success", "yes")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waitSeconds);
    ResetFlow();
    // No payment has run in this row, so the label is the button's source for the session ID.
    window.captions[LabelId::ID] = "S9";
    window.texts[TextBoxId::WaitSeconds] = c.waitSeconds;
    window.comboSelected[ComboId::Combo2] = c.choice;
    checkReplies = {c.reply};
    events.CheckSession_Button_Click();
    ASSERT_EQ(poster.calls.size(), 1u);
    EXPECT_EQ(poster.calls[0].body,
              std::string("clientid=1032&password=123456&sessionid=S9&wait=") + c.wait +
                  "&waitforcompleted=" + c.choice + "&MyCustomField=");
    EXPECT_EQ(poster.calls[0].limit, c.limit);
    EXPECT_EQ(window.messages, c.messages);
  }
}

TEST_F(FlowTest, CheckSessionButtonWithAnUnusableWaitShowsOneMessage) {
  window.captions[LabelId::ID] = "S9";
  window.texts[TextBoxId::WaitSeconds] = "soon";
  events.CheckSession_Button_Click();
  // The wait is parsed before anything is posted, and the refusal must not be followed by "Not
  // complete yet...".
  EXPECT_TRUE(poster.calls.empty());
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_NE(window.messages[0].find("\"soon\""), std::string::npos);
}

TEST_F(FlowTest, ButtonsInsideAPauseActOnTheIdShownWhileTheLoopKeepsItsSession) {
  // The hooks run inside a pause, with StartPayment still on the stack, as a real click would
  // arrive while the loop waits.
  window.AtWait(2, [this] { events.CheckSession_Button_Click(); });
  window.AtWait(3, [this] {
    // The cancel must use this text, while the loop goes on checking S1, which it holds itself and
    // does not read back from the label.
    window.captions[LabelId::ID] = "TYPED";  // whatever the label shows at the press
    events.CancelSession_Button_Click();
  });
  events.StartPayment(DeliveryMode::EmbeddedBrowser);

  const auto cancels = CallsTo("/soft/cancelsession.asp");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, "clientid=1032&password=123456&sessionid=TYPED");
  Strings expected(11, "S1");  // ten of the loop, one of the button
  EXPECT_EQ(checkedSessions, expected);
  // Two loop checks come before pause 2, so index 2 is the button's. Its limit is 30 plus 20,
  // where a check of the loop would have 20.
  EXPECT_EQ(CallsTo("/soft/checksession.asp")[2].limit, 50);  // the button's, inside pause 2
  EXPECT_EQ(window.messages,
            (Strings{"Not complete yet...", "CancelSession result=Success\r\nSession cancelled",
                     kTimeOut}));
}

TEST_F(FlowTest, PaymentStartedInsideAPauseRunsToItsEndBeforeTheOuterLoopGoesOn) {
  // Pauses are numbered across both loops: 1 is the outer loop's, 2 and 3 belong to the nested
  // one, whose 6 seconds give two checks, and 4 is the outer loop's second.
  window.AtWait(1, [this] {
    window.texts[TextBoxId::WaitSeconds] = "6";
    events.StartPayment(DeliveryMode::EmbeddedBrowser);
  });
  window.AtWait(4, [this] { events.CheckSession_Button_Click(); });
  events.StartPayment(DeliveryMode::EmbeddedBrowser);

  // Outer S1, the nested loop's two checks of S2, outer S1 again, the button on the ID shown
  // (S2), then the outer loop's remaining eight checks of S1.
  Strings expected = {"S1", "S2", "S2", "S1", "S2"};
  // With the two before, the outer loop makes its full ten checks: neither the 6 typed meanwhile
  // nor the nested loop's pauses shorten its 30 seconds.
  expected.insert(expected.end(), 8, "S1");
  EXPECT_EQ(checkedSessions, expected);
  EXPECT_EQ(window.captions[LabelId::ID], "S2");
  EXPECT_EQ(window.navigated, (Strings{kPage + "S1", kPage + "S2"}));
  // The nested payment times out first, then the button's box appears, and the outer loop's
  // time-out comes last.
  EXPECT_EQ(window.messages, (Strings{kTimeOut, "Not complete yet...", kTimeOut}));
}

TEST_F(FlowTest, ClosingTheWindowEndsTheLoopWithNothingMoreSentOrShown) {
  // Each script is a function so that it can be run after ResetFlow, which would otherwise wipe
  // the hooks it sets.
  struct Case {
    const char* name;
    DeliveryMode mode;
    std::function<void()> script;
    std::size_t checks;
  } cases[] = {
      {.name = "in a pause",
       .mode = DeliveryMode::EmbeddedBrowser,
       .script = [this] { window.AtWait(3, [this] { window.Close(); }); },
       .checks = 3},
      {.name = "in a nested loop",
       .mode = DeliveryMode::EmbeddedBrowser,
       .script =
           [this] {
             // The outer check, then two nested checks, make three before the close in pause 3.
             // Both loops must then end: the outer one makes no further check when control returns
             // to it.
             window.AtWait(1, [this] { events.StartPayment(DeliveryMode::EmbeddedBrowser); });
             window.AtWait(3, [this] { window.Close(); });
           },
       .checks = 3},
      {.name = "on the external-browser box",
       .mode = DeliveryMode::ExternalBrowser,
       .script = [this] { window.AtMessage(1, [this] { window.Close(); }); },
       .checks = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFlow();
    c.script();
    events.StartPayment(c.mode);
    EXPECT_EQ(CallsTo("/soft/checksession.asp").size(), c.checks);
    EXPECT_TRUE(window.messages.empty());
    // On the external-browser box the close comes before the launch, so the page must not be
    // opened afterwards.
    EXPECT_TRUE(window.opened.empty());
  }
}

// A state key of the scripted window that names no control of its kind would be read by
// nothing, and the flow would run as if the test had not set it. A control of another kind, or a
// name, does not compile as a key; a value outside its enum stops the flow at the first read.
template <class Map, class Key>
concept KeyedBy = requires(Map map, Key key) {
  // Tested for validity and never run: a key type that does not fit makes the concept false
  // instead of breaking the build.
  map[key];
};
using Window = paydemo::testing::ScriptedWindow;
// The positive case gives the negative ones their meaning: a concept that was false for every key
// would satisfy them too.
static_assert(KeyedBy<decltype(Window::texts), TextBoxId>);
static_assert(!KeyedBy<decltype(Window::texts), LabelId>, "a label as a text box");
static_assert(!KeyedBy<decltype(Window::texts), const char*>, "a name as a key");
static_assert(!KeyedBy<decltype(Window::captions), TextBoxId>, "a text box as a label");
static_assert(!KeyedBy<decltype(Window::comboSelected), CheckBoxId>, "a check box as a combo");
static_assert(!KeyedBy<decltype(Window::checked), ComboId>, "a combo box as a check box");

TEST(ScriptedWindowTest, AKeyThatNamesNoControlOfItsKindThrowsAtTheFirstRead) {
  const struct {
    const char* what;
    std::function<void(Window&)> misspell;
    const char* message;
  } cases[] = {
      {"text box", [](auto& w) { w.texts[static_cast<TextBoxId>(4)] = "9"; },
       "ScriptedWindow: Form1 has no text box 4"},
      {"label", [](auto& w) { w.captions[static_cast<LabelId>(7)] = ""; },
       "ScriptedWindow: Form1 has no label 7"},
      {"combo box", [](auto& w) { w.comboSelected[static_cast<ComboId>(2)] = "No"; },
       "ScriptedWindow: Form1 has no combo box 2"},
      {"check box", [](auto& w) { w.checked[static_cast<CheckBoxId>(1)] = false; },
       "ScriptedWindow: Form1 has no check box 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so a bad key cannot reach the next one.
    DirectFixture f;
    c.misspell(f.window);
    try {
      // The exception has to pass out of StartPayment unchanged; if the flow swallowed it, the
      // line below would report the failure.
      f.events.StartPayment(DeliveryMode::EmbeddedBrowser);
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The bad key is met before createsession is posted, so a misspelt test stops without a single
    // request.
    EXPECT_TRUE(f.poster.calls.empty());
  }
}

}  // namespace
}  // namespace paydemo::direct::testing
