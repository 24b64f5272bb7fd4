// Form1's payment flow against the scripted window and the recording seam: delivery, the
// operator's messages, and the monitor loop on a virtual clock.

#include "object/form1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/recording_poster.h"
#include "tests/support/reply_text.h"
#include "tests/support/scripted_window.h"

namespace paydemo::object {
namespace {

using paydemo::testing::Failure;
using paydemo::testing::PostCall;
using paydemo::testing::RecordingPoster;
using paydemo::testing::Reply;
using paydemo::testing::Scripted;
using paydemo::testing::ScriptedWindow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the form through whole payments in one thread and checks what it posted, showed and left
// on its labels. A test builds a ProgramRun, sets the window's texts and the service's answers,
// calls StartPayment or a button handler, then reads the recorder and the window. The monitor loop
// runs inside StartPayment, so anything that must happen midway is hooked in beforehand through
// AtWait, AtMessage, atBrowserWait or the responder. Tests that want no loop clear Check1 first,
// since otherwise the loop adds its own checks and messages to the counts.
constexpr const char* kPage = "https://pay.test/soft/showsession.asp?sessionid=";
// Compared as a whole string, so the two blanks after "response." count. A loop that spends its
// wait shows it once; one ended by completion or by a closed window does not.
constexpr const char* kTimeout =
    "The system reached the end of the wait time without a response.  Use CheckSession "
    "manually, if you like...";

// The ID goes into the XML as it is, so it must hold no markup characters. In request bodies the
// form escapes the hyphen, so "S-1" is expected there as "S%2D1", but plain in the label and the
// page address.
std::string Created(const std::string& id) {
  return Reply("Success", "", "<datablock><sessionid>" + id + "</sessionid></datablock>");
}
// Carries no datablock, so a check answered with it changes nothing the session object already
// holds about completion. The tests on a "yes" that is carried over depend on that.
const std::string kPending = Reply("Success", "Waiting for the payer");
std::string Completed(const std::string& approved, const std::string& declinestr) {
  return Reply("Success", "",
               "<datablock><completed>yes</completed><approved>" + approved +
                   "</approved><declinestr>" + declinestr + "</declinestr></datablock>");
}

// The service as the recorder plays it: one answer per operation, checks answered by number.
struct Service {
  std::deque<Scripted> creates;  // in turn; the last one repeats
  Scripted send = Reply("Success", "Link sent");
  Scripted cancel = Reply("Cancel", "Session cancelled");
  // Takes the number of the check, from 1, counted over the whole run: checks by the loop and by
  // the button share the one count. A test picks the check that completes by comparing n.
  std::function<Scripted(int n)> check = [](int) { return kPending; };
  int checks = 0;

  // Picks the answer by the end of the address, so the base address plays no part. An operation
  // not listed gets a failed exchange, which shows up in the form's messages.
  PostResult Answer(const PostCall& call) {
    if (call.url.ends_with("/createsession.asp")) {
      // The queue must not be empty, as front() on an empty deque is undefined. ProgramRun puts
      // one reply in it, and tests that replace the queue give at least one.
      PostResult reply = creates.front().result;
      // Keeps the last reply in place: with S-1 and S-2 queued, the first create gets S-1 and
      // later ones get S-2.
      if (creates.size() > 1) creates.pop_front();
      return reply;
    }
    if (call.url.ends_with("/sendsession.asp")) return send.result;
    if (call.url.ends_with("/cancelsession.asp")) return cancel.result;
    if (call.url.ends_with("/checksession.asp")) return check(++checks).result;
    return Failure("E*Error:404:unexpected address");
  }
};

// One program run: the window, the recorder, the service behind it and the loaded Form1.
struct ProgramRun {
  ScriptedWindow window;
  RecordingPoster server;
  Service service;
  // Declared last because its initialiser uses the window and the recorder, which must exist by
  // then. It is also destroyed first, before the things it was built on.
  Form1 form{window,
             server.poster(),
             "https://pay.test",
             {1032, 228226448, 74, "123456"},
             AnsiCodePage::Default()};

  ProgramRun() {
    service.creates = {Created("S-1")};
    // Captures this, so a ProgramRun must stay where it was built: a copy's recorder would go on
    // answering from the first object's service. The tests create it as a local and pass it by
    // reference.
    server.responder = [this](const PostCall& call) { return service.Answer(call); };
    form.Form_Load();
  }

  // Returns copies in the order posted. The result is a snapshot, so a call made afterwards
  // appears only when this is asked again.
  std::vector<PostCall> CallsTo(const std::string& operation) const {
    std::vector<PostCall> found;
    for (const PostCall& call : server.calls) {
      if (call.url.ends_with("/" + operation + ".asp")) found.push_back(call);
    }
    return found;
  }
  // The session each check asked about.
  std::vector<std::string> CheckedSessions() const {
    std::vector<std::string> ids;
    for (const PostCall& call : CallsTo("checksession")) {
      // "sessionid=" is 10 characters long, so the value starts at 10 and runs up to the first
      // '&'. In "sessionid=S%2D1&clientid=..." the '&' is at 15, which gives 5 characters,
      // "S%2D1". The value stays percent-encoded, and expectations must be written that way.
      ids.push_back(call.body.substr(10, call.body.find('&') - 10));
    }
    return ids;
  }
};

// Loading only fills in the session object: the service addresses are built from the base address,
// and nothing is posted or shown until a payment starts.
TEST(Form1LoadTest, SetsUpTheSessionObjectWithTheAccount) {
  ProgramRun run;
  const SessionClass& s = *run.form.session();
  EXPECT_EQ(s.SessionClientid, 1032);
  EXPECT_EQ(s.SessionSiteid, 228226448);
  EXPECT_EQ(s.SessionPriceid, 74);
  EXPECT_EQ(s.SessionPassword, "123456");
  EXPECT_EQ(s.CreateSessionURL, "https://pay.test/soft/createsession.asp");
  EXPECT_TRUE(run.server.calls.empty());
  EXPECT_TRUE(run.window.messages.empty());
}

// --- delivery ---

struct DeliveryCase {
  const char* name;
  DeliveryMode mode;
  // Whether a sendsession request must follow the create; the two link modes set it.
  bool sends;
  // The complete list in order, so an extra box fails the case as well as a missing one.
  std::vector<std::string> messages;
  std::vector<std::string> navigated, opened;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class DeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryTest, DeliversAndArmsTheButtons) {
  const DeliveryCase& c = GetParam();
  ProgramRun run;
  // Keeps the monitor loop out, so the messages and captions seen below come from delivery alone
  // and no checksession call is expected.
  run.window.checked[CheckBoxId::Check1] = false;
  // The trailing blank survives into the boxes: "45 " followed by " seconds" gives the two blanks
  // in the expected texts.
  run.window.texts[TextBoxId::WaitSeconds] = "45 ";  // quoted as typed
  run.window.texts[TextBoxId::Phone] = "555";
  run.window.texts[TextBoxId::Email] = "a@b.ch";

  run.form.StartPayment(c.mode);

  const auto creates = run.CallsTo("createsession");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].limit, 30);
  // regex_match needs the whole body to fit, so an added, dropped or reordered field fails. The
  // phone and email typed above do not belong here: the create sends both fields empty, and only
  // sendsession carries the values.
  static const std::regex kCreateBody(
      "clientid=1032&siteid=228226448&priceid=74&password=123456&formname=POS%5Fdemo%5Fform1"
      "&transtype=SALE&amount=1%2E00&first_name=Bob&last_name=Smith&address=&city=&state=&zip="
      "&phone=&email=&client_transref=([0-9]+)&MyCustomField=CustomValue");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(creates[0].body, match, kCreateBody)) << creates[0].body;
  // The reference has no fixed value, so the pattern takes any digits and the bounds are checked
  // here, with 1 and 1000 both allowed.
  const int transref = std::stoi(match[1]);
  EXPECT_GE(transref, 1);
  EXPECT_LE(transref, 1000);

  const auto sends = run.CallsTo("sendsession");
  if (c.sends) {
    ASSERT_EQ(sends.size(), 1u);
    // Both link modes expect this same body: e-mail and SMS are both switched on whichever of the
    // two was chosen, each with its address from the window.
    EXPECT_EQ(sends[0].body,
              "clientid=1032&password=123456&sessionid=S%2D1&message=Click+to+Pay"
              "&send_email=1&email=a%40b%2Ech&send_sms=1&phone=555");
  } else {
    EXPECT_TRUE(sends.empty());
  }
  EXPECT_TRUE(run.CallsTo("checksession").empty());
  EXPECT_EQ(run.window.messages, c.messages);
  EXPECT_EQ(run.window.navigated, c.navigated);
  EXPECT_EQ(run.window.opened, c.opened);
  if (!c.opened.empty()) {  // the browser opens only once the box is closed
    const auto& log = run.window.log;
    const auto shown = std::find(log.begin(), log.end(), "message:" + c.messages[0]);
    const auto opened = std::find(log.begin(), log.end(), "open:" + c.opened[0]);
    // find gives end() for an entry that is not there. If the box is missing, shown is end() and
    // cannot be less than opened; if the browser entry is missing, the next line fails. The two
    // together prove that both happened, in this order.
    EXPECT_LT(shown, opened);
    EXPECT_NE(opened, log.end());
  }
  EXPECT_EQ(run.window.captions[LabelId::ID], "S-1");
  EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "Sent");
  EXPECT_EQ(run.window.captions[LabelId::CompletedText], "no");
  // Compares the whole set, so no other button may be enabled. The failure cases below expect it
  // empty, which means that the buttons come on only after a successful delivery.
  EXPECT_EQ(run.window.enabledButtons,
            (std::set<ButtonId>{ButtonId::CheckSession_Button, ButtonId::CancelSession_Button}));
}

// The reply's result word and description, then the wait as typed, joined by CRLF. A change to the
// service's default send reply has to be made here too.
const std::string kSentMessage =
    "sendsession result=Success\r\nLink sent\r\nThis application is now waiting 45  seconds for "
    "the payment to be made by the remote user. Click to begin waiting.";

// The external browser gets a box and then the page, the embedded one gets the page with no box,
// and the link modes post a request and show the service's answer. The lambda at the end names the
// tests, so case names must be unique and made only of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"ExternalBrowser",
                     DeliveryMode::ExternalBrowser,
                     false,
                     {"This application will now wait 45  seconds for the payment to be made "
                      "using Internet Explorer. Click to launch IE."},
                     {},
                     {std::string(kPage) + "S-1"}},
        DeliveryCase{"SmsLink", DeliveryMode::SmsLink, true, {kSentMessage}, {}, {}},
        DeliveryCase{"EmailLink", DeliveryMode::EmailLink, true, {kSentMessage}, {}, {}},
        DeliveryCase{"EmbeddedBrowser",
                     DeliveryMode::EmbeddedBrowser,
                     false,
                     {},
                     {std::string(kPage) + "S-1"},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Form1FailureTest, FailuresEndTheFlowWithTheirMessage) {
  // The point of failure decides what is left behind. A failed create stops after one post and
  // leaves the old ID on the label; a failed send comes after the new ID is shown, so two posts
  // and "S-1" are expected. In both, ApprovedText stays at "Posting". The result word is matched
  // by case, an empty description becomes "(unknown error)", and a failed exchange shows only the
  // text after its error number.
  struct Case {
    const char* name;
    DeliveryMode mode;
    Scripted create, send;
    std::string message, id, approvedText;
    std::size_t posts;
  } cases[] = {
      {.name = "service refuses",
       .mode = DeliveryMode::EmbeddedBrowser,
       .create = Reply("FAIL", "Unknown form"),
       .send = "",
       .message = "Could not create session: Unknown form",
       .id = "OLD",
       .approvedText = "Posting",
       .posts = 1},
      {.name = "word in another case",
       .mode = DeliveryMode::EmbeddedBrowser,
       .create = Reply("SUCCESS", "", "<datablock><sessionid>S-1</sessionid></datablock>"),
       .send = "",
       .message = "Could not create session: (unknown error)",
       .id = "OLD",
       .approvedText = "Posting",
       .posts = 1},
      {.name = "exchange fails",
       .mode = DeliveryMode::ExternalBrowser,
       .create = Failure("E*Error:7:Couldn't connect to server"),
       .send = "",
       .message = "Could not create session: Cannot Load XML Response:Couldn't connect to server",
       .id = "OLD",
       .approvedText = "Posting",
       .posts = 1},
      {.name = "link not sent",
       .mode = DeliveryMode::SmsLink,
       .create = Created("S-1"),
       .send = Reply("FAIL", "No phone number"),
       .message = "Could not send session: No phone number",
       .id = "S-1",
       .approvedText = "Posting",
       .posts = 2},
      {.name = "link reply unreadable",
       .mode = DeliveryMode::EmailLink,
       .create = Created("S-1"),
       .send = "<p>oops",
       .message = "Could not send session: Cannot Load XML Response:",
       .id = "S-1",
       .approvedText = "Posting",
       .posts = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    // A made-up earlier ID tells a label that was left alone from one that was cleared or
    // rewritten.
    run.window.captions[LabelId::ID] = "OLD";
    run.service.creates = {c.create};
    run.service.send = c.send;
    run.form.StartPayment(c.mode);
    EXPECT_EQ(run.window.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(run.window.captions[LabelId::ID], c.id);
    EXPECT_EQ(run.window.captions[LabelId::ApprovedText], c.approvedText);
    EXPECT_EQ(run.window.captions[LabelId::CompletedText], "no");
    // With Check1 left as the window has it, a flow that went on past the failure would also show
    // up here as extra posts, messages or a page.
    EXPECT_TRUE(run.window.enabledButtons.empty());
    EXPECT_TRUE(run.window.navigated.empty());
    EXPECT_TRUE(run.window.opened.empty());
    EXPECT_EQ(run.server.calls.size(), c.posts);
  }
}

TEST(Form1FailureTest, AmountThatIsNoNumberSendsNothing) {
  // "inf", "nan" and "0x10" are forms that C's strtod accepts, and "1e999" is well formed but
  // overflows a double. A plain strtod in the form's reading would let some of these through.
  for (const char* amount : {"abc", "1,00", "", " ", "1.00 EUR", "inf", "nan", "1e999", "0x10"}) {
    SCOPED_TRACE(amount);
    ProgramRun run;
    run.window.texts[TextBoxId::Amount] = amount;
    run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
    EXPECT_TRUE(run.server.calls.empty());
    ASSERT_EQ(run.window.messages.size(), 1u);
    EXPECT_THAT(run.window.messages[0], HasSubstr("\"" + std::string(amount) + "\""));
    // The amount is read before the label turns to "Posting", so a refused amount leaves it empty.
    EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "");
  }
}

// Past 999,999,999.99 either way a double no longer holds the amount as typed: refused, never
// sent as some other amount.
TEST(Form1FailureTest, AmountPastTheBoundSendsNothing) {
  // "999999999.995" is the near edge: rounded to cents it would be 1000000000.00. The test below
  // has -999999999.994, which rounds to -999999999.99 and is still accepted.
  for (const char* amount : {"1000000000", "999999999.995", "-1000000000.00",
                             "99999999999999999999", "1.7976931348623157e308"}) {
    SCOPED_TRACE(amount);
    ProgramRun run;
    run.window.texts[TextBoxId::Amount] = amount;
    run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
    EXPECT_TRUE(run.server.calls.empty());
    ASSERT_EQ(run.window.messages.size(), 1u);
    EXPECT_THAT(run.window.messages[0], HasSubstr("\"" + std::string(amount) + "\""));
    EXPECT_THAT(run.window.messages[0], HasSubstr("999,999,999.99"));
  }
}

TEST(Form1Test, AmountIsReadWithAPointAndRoundedOnTheTypedDecimal) {
  // 2.675 has no exact double and is stored slightly below, so rounding the double would give
  // 2.67; 2.68 shows that the typed digits are what is rounded. An amount below one goes out
  // without a leading zero, as ".50". The '&' that ends each expected text makes sure no further
  // digit follows.
  struct Case {
    const char* typed;
    const char* sent;
  } cases[] = {{"2.675", "amount=2%2E68&"},
               {" 0.5", "amount=%2E50&"},
               {"-5", "amount=%2D5%2E00&"},
               {"1e3", "amount=1000%2E00&"},
               {"999999999.99", "amount=999999999%2E99&"},
               {"-999999999.994", "amount=%2D999999999%2E99&"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ProgramRun run;
    run.window.checked[CheckBoxId::Check1] = false;
    run.window.texts[TextBoxId::Amount] = c.typed;
    run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
    ASSERT_EQ(run.server.calls.size(), 1u);
    EXPECT_THAT(run.server.calls[0].body, HasSubstr(c.sent));
  }
}

// --- the monitor loop ---

struct LoopCase {
  // Text as the operator would type it, including empty, fractional and exponent forms.
  const char* waitSeconds;
  std::uint32_t startTick;
  int checks;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << "WaitSeconds \"" << c.waitSeconds << "\" from tick " << c.startTick;
}

class MonitorLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(MonitorLoopTest, ChecksEveryThreeSecondsUntilTheWaitIsSpent) {
  const LoopCase& c = GetParam();
  ProgramRun run;
  run.window.texts[TextBoxId::WaitSeconds] = c.waitSeconds;
  // The clock is a 32-bit count in milliseconds. From 0xFFFFF000 there are 4096 ms left before it
  // wraps, so two pauses of 3000 end at 1904, and the unsigned subtraction below still gives 6000.
  run.window.tick = c.startTick;

  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);

  const auto checks = run.CallsTo("checksession");
  ASSERT_EQ(checks.size(), static_cast<std::size_t>(c.checks));
  for (const PostCall& check : checks) {
    EXPECT_EQ(check.body,
              "sessionid=S%2D1&clientid=1032&password=123456&wait=0&waitforcompleted=no"
              "&MyCustomField=");
    // The loop always asks with wait=0, so the limit is just the 23 seconds allowed for the
    // exchange.
    EXPECT_EQ(check.limit, 23);
  }
  // Every check is followed by a full pause, measured across a wrap of the tick count too.
  EXPECT_EQ(run.window.tick - c.startTick, static_cast<std::uint32_t>(c.checks) * 3000u);
  EXPECT_EQ(run.window.messages, std::vector<std::string>{kTimeout});
  EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "Sent");
  EXPECT_EQ(run.window.captions[LabelId::CompletedText], "no");
}

// The number of checks is the wait divided by 3, rounded up: 30 gives 10, 31 gives 11, and "1e1 "
// is 10 and gives 4. An empty box, "0" and "0.4", which rounds to 0, stand for 330 seconds and
// give 110. Halves go to the even neighbour.
INSTANTIATE_TEST_SUITE_P(Waits, MonitorLoopTest,
                         ::testing::Values(LoopCase{"1", 1000, 1}, LoopCase{"30", 1000, 10},
                                           LoopCase{"", 1000, 110}, LoopCase{"0", 1000, 110},
                                           LoopCase{"31", 1000, 11},
                                           LoopCase{"2.5", 1000, 1},  // 2, the even neighbour
                                           LoopCase{"3.5", 1000, 2},  // 4
                                           LoopCase{"0.4", 1000, 110},
                                           LoopCase{"6", 0xFFFFF000u, 2},
                                           LoopCase{"1e1 ", 1000, 4}));

TEST(Form1MonitorTest, WaitSecondsThatIsNoNumberMakesNoCheck) {
  // A leading blank is refused here, although the loop cases accept a trailing one. "2147483648"
  // is one past the largest signed 32-bit value.
  for (const char* wait : {"-5", "abc", " 5", "1 0", "+3", "2147483648", "1e10"}) {
    SCOPED_TRACE(wait);
    ProgramRun run;
    run.window.texts[TextBoxId::WaitSeconds] = wait;
    run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
    run.form.CheckSession_Button_Click();
    EXPECT_TRUE(run.CallsTo("checksession").empty());
    ASSERT_EQ(run.window.messages.size(), 2u);  // once from the loop, once from the button
    EXPECT_THAT(run.window.messages[0], HasSubstr("WaitSeconds \"" + std::string(wait) + "\""));
    // The wait is read only after delivery, so a bad one does not undo the payment: the session is
    // created and its page shown.
    EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "Sent");
  }
}

TEST(Form1MonitorTest, CompletionEndsTheLoopSilently) {
  ProgramRun run;
  run.service.check = [](int n) { return n < 3 ? kPending : Completed("Y", ""); };
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);

  EXPECT_EQ(run.CallsTo("checksession").size(), 3u);
  // The check that completes is not followed by a pause: check, pause, check, pause, check. The
  // wait that remains is dropped.
  EXPECT_EQ(run.window.waits, 2);
  EXPECT_TRUE(run.window.messages.empty());
  EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "Sent");
  EXPECT_EQ(run.window.captions[LabelId::CompletedText], "no");

  // The button makes a fourth check, which is answered as completed too. The result reaches the
  // operator here, since the loop showed nothing. An approved payment has no decline text, so the
  // last line ends at its equals sign.
  run.form.CheckSession_Button_Click();
  EXPECT_THAT(
      run.window.messages,
      ElementsAre("Session Complete\r\nreplytext=Success\r\nApproved=Y\r\nDecline Reason="));
}

// A check answered without a datablock leaves `completed` as it was, so the loop itself sets
// it to "no" first: a "yes" left by an earlier payment must not end the new loop after one
// check.
TEST(Form1MonitorTest, EachLoopStartsFromNotCompleted) {
  ProgramRun run;
  // Only the first check completes. The checks of the second payment carry no datablock, so they
  // cannot overwrite a "yes" left in the session object.
  run.service.check = [](int n) { return n == 1 ? Completed("Y", "") : kPending; };
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
  // Makes sure the old "yes" is really there; without it the rest would pass and prove nothing.
  ASSERT_EQ(run.form.session()->completed, "yes");

  run.window.texts[TextBoxId::WaitSeconds] = "6";
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
  EXPECT_EQ(run.CallsTo("checksession").size(), 3u);  // one, then two for the new payment
  EXPECT_EQ(run.window.messages, std::vector<std::string>{kTimeout});
}

TEST(Form1MonitorTest, StartPaymentInsideAPauseRunsToItsEndFirst) {
  ProgramRun run;
  run.window.texts[TextBoxId::WaitSeconds] = "6";
  run.service.creates = {Created("S-1"), Created("S-2")};
  // Fires in the outer loop's first pause and runs a whole payment on the same call stack: create
  // S-2, two checks, timeout. Only then does the outer pause return and the outer loop make its
  // second check.
  run.window.AtWait(1, [&] { run.form.StartPayment(DeliveryMode::EmbeddedBrowser); });

  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);

  // The outer loop goes on with the object's current session, which the nested run replaced.
  EXPECT_THAT(run.CheckedSessions(), ElementsAre("S%2D1", "S%2D2", "S%2D2", "S%2D2"));
  // The nested run's timeout comes first and the outer loop's second. Finishing the inner payment
  // does not end the outer one.
  EXPECT_EQ(run.window.messages, (std::vector<std::string>{kTimeout, kTimeout}));
  EXPECT_EQ(run.window.captions[LabelId::ID], "S-2");
  EXPECT_EQ(run.window.navigated,
            (std::vector<std::string>{std::string(kPage) + "S-1", std::string(kPage) + "S-2"}));
}

TEST(Form1MonitorTest, ButtonsInsideAPauseActOnTheSameObject) {
  ProgramRun run;
  // 9 seconds allow three loop checks, enough to put the cancel in the first pause and the
  // button's check in the second.
  run.window.texts[TextBoxId::WaitSeconds] = "9";
  run.window.AtWait(1, [&] { run.form.CancelSession_Button_Click(); });
  run.window.AtWait(2, [&] { run.form.CheckSession_Button_Click(); });
  // n is 3 for the button's check, because the loop has made two by then. The loop's own third
  // check is therefore n = 4.
  run.service.check = [](int n) { return n == 3 ? Completed("N", "Card declined") : kPending; };

  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);

  // Loop check, cancel, loop check, button check (completes), and the loop's third check finds
  // no datablock, so the "yes" the button's check left stands and the loop ends silently.
  EXPECT_EQ(run.CallsTo("checksession").size(), 4u);
  EXPECT_EQ(run.CallsTo("cancelsession").size(), 1u);
  // Cancelling does not stop the loop, which goes on to its next check. No timeout text is
  // expected, as the session counts as completed when the loop ends.
  EXPECT_THAT(run.window.messages,
              ElementsAre("CancelSession result=Cancel\r\nSession cancelled",
                          "Session Complete\r\nreplytext=Success\r\nApproved=N\r\n"
                          "Decline Reason=Card declined"));
}

// The wait for the payer starts once the desktop's browser has the page, or once the operator
// has closed the box that says it could not be opened; a close meanwhile ends the flow.
TEST(Form1MonitorTest, TheMonitorStartsOnlyOnceTheDefaultBrowserHasThePage) {
  for (const bool closeMeanwhile : {false, true}) {
    SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "box closed");
    ProgramRun run;
    // Starts at a count that cannot occur, so the 0 expected below also proves that the hook ran.
    std::size_t checksMeanwhile = 99;
    run.window.atBrowserWait = [&] {
      checksMeanwhile = run.CallsTo("checksession").size();
      if (closeMeanwhile) run.window.Close();
    };
    run.form.StartPayment(DeliveryMode::ExternalBrowser);
    EXPECT_EQ(run.window.browserWaits, 1);
    EXPECT_EQ(checksMeanwhile, 0u);
    EXPECT_EQ(run.window.opened.size(), 1u);
    // Checks must follow when the wait for the browser ends normally, and none at all when the
    // window was closed during it.
    EXPECT_EQ(run.CallsTo("checksession").empty(), closeMeanwhile);
  }
  // With Check1 cleared there is no monitor to hold back, so neither payment waits for the
  // browser, not even the one that opens it.
  ProgramRun run;
  run.window.checked[CheckBoxId::Check1] = false;
  run.service.creates = {Created("S-1"), Created("S-2")};
  run.form.StartPayment(DeliveryMode::ExternalBrowser);
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
  EXPECT_EQ(run.window.browserWaits, 0);
}

TEST(Form1MonitorTest, ClosingTheWindowEndsTheFlowAtOnce) {
  struct Case {
    const char* name;
    DeliveryMode mode;
    // Sets the hook for the moment of closing. The hooks keep a reference to run, so they must not
    // be used after that run ends.
    std::function<void(ProgramRun&)> arrange;
    std::size_t checks;
  } cases[] = {
      {.name = "inside a pause",
       .mode = DeliveryMode::EmbeddedBrowser,
       .arrange = [](ProgramRun& run) { run.window.AtWait(2, [&run] { run.window.Close(); }); },
       .checks = 2},
      {.name = "during a check",
       .mode = DeliveryMode::EmbeddedBrowser,
       .arrange =
           [](ProgramRun& run) {
             // Closes while the third request is being answered. The reply still comes back, but
             // no pause and no fourth check may follow.
             run.service.check = [&run](int n) {
               if (n == 3) run.window.Close();
               return kPending;
             };
           },
       .checks = 3},
      {.name = "in the box before the browser opens",
       .mode = DeliveryMode::ExternalBrowser,
       .arrange = [](ProgramRun& run) { run.window.AtMessage(1, [&run] { run.window.Close(); }); },
       .checks = 0},
      {.name = "during the link request",
       .mode = DeliveryMode::SmsLink,
       .arrange =
           [](ProgramRun& run) {
             // Replaces the responder set up by ProgramRun, so it has to pass each call on to the
             // service itself. The window is already closed when the successful send reply
             // arrives, and its text must not be shown.
             run.server.responder = [&run](const PostCall& call) {
               if (call.url.ends_with("/sendsession.asp")) run.window.Close();
               return run.service.Answer(call);
             };
           },
       .checks = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    c.arrange(run);
    run.form.StartPayment(c.mode);
    EXPECT_EQ(run.CallsTo("checksession").size(), c.checks);
    EXPECT_TRUE(run.window.messages.empty());
    EXPECT_TRUE(run.window.opened.empty());
    // Taken after the flow has ended. The three calls that follow must leave it unchanged: once
    // the window is closed, neither the buttons nor a new payment may post.
    const std::size_t posts = run.server.calls.size();
    run.form.CheckSession_Button_Click();
    run.form.CancelSession_Button_Click();
    run.form.StartPayment(DeliveryMode::SmsLink);
    EXPECT_EQ(run.server.calls.size(), posts);
  }
}

// --- the two buttons ---

TEST(Form1ButtonTest, CheckSessionButtonSendsTheWaitAndChoiceAndReports) {
  // Unlike the loop, the button sends the typed wait and the combo's word with its case unchanged.
  // An empty box becomes 330, with a limit of 330 + 23 = 353; "40000" is held at 32767, with a
  // limit of 32790. A failed exchange reads the same to the operator as a pending payment.
  struct Case {
    const char* waitSeconds;
    const char* selected;
    Scripted reply;
    const char* body;
    const char* message;
    std::int32_t limit;  // the wait sent and 23 s for the exchange
  } cases[] = {
      {.waitSeconds = "30",
       .selected = "Yes",
       .reply = Reply("Success", "",
                      "<datablock><completed>no</completed><approved>"
                      "</approved></datablock>"),
       .body = "sessionid=S%2D1&clientid=1032&password=123456&wait=30&waitforcompleted=Yes"
               "&MyCustomField=",
       .message = "Not complete yet...",
       .limit = 53},
      {.waitSeconds = "",
       .selected = "No",
       .reply = Completed("N", "Card declined"),
       .body = "sessionid=S%2D1&clientid=1032&password=123456&wait=330&waitforcompleted=No"
               "&MyCustomField=",
       .message =
           "Session Complete\r\nreplytext=Success\r\nApproved=N\r\nDecline Reason=Card declined",
       .limit = 353},
      // A 16-bit wait: longer ones are held at the longest, never wrapped negative.
      {.waitSeconds = "40000",
       .selected = "Yes",
       .reply = kPending,
       .body = "sessionid=S%2D1&clientid=1032&password=123456&wait=32767&waitforcompleted=Yes"
               "&MyCustomField=",
       .message = "Not complete yet...",
       .limit = 32790},
      {.waitSeconds = "2.5",
       .selected = "Yes",
       .reply = Failure("E*Error:28:Operation timed out"),
       .body = "sessionid=S%2D1&clientid=1032&password=123456&wait=2&waitforcompleted=Yes"
               "&MyCustomField=",
       .message = "Not complete yet...",
       .limit = 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProgramRun run;
    run.window.checked[CheckBoxId::Check1] = false;
    run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
    // Set after the payment has started, which shows that the button reads the window at the
    // moment of the click and keeps nothing from StartPayment.
    run.window.texts[TextBoxId::WaitSeconds] = c.waitSeconds;
    run.window.comboSelected[ComboId::Combo2] = c.selected;
    run.service.check = [&c](int) { return c.reply; };

    run.form.CheckSession_Button_Click();

    const auto checks = run.CallsTo("checksession");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].body, c.body);
    EXPECT_EQ(checks[0].limit, c.limit);
    EXPECT_EQ(run.window.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(run.window.captions[LabelId::ApprovedText], "Sent");  // checks never touch the labels
  }
}

TEST(Form1ButtonTest, AfterAFailedCreateTheButtonsNameNoSession) {
  ProgramRun run;
  run.window.checked[CheckBoxId::Check1] = false;
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);
  // Replaces the whole queue, so the second payment's create is refused after the first one
  // succeeded.
  run.service.creates = {Reply("FAIL", "Over limit")};
  run.form.StartPayment(DeliveryMode::EmbeddedBrowser);

  run.form.CancelSession_Button_Click();
  run.form.CheckSession_Button_Click();

  // The label and the session object part ways here: the label still shows the first payment's ID,
  // while the object's ID is empty, and the buttons post what the object holds.
  EXPECT_EQ(run.window.captions[LabelId::ID], "S-1");
  // at(0) throws if no such call was made, so a missing request fails the test where operator[]
  // would be undefined.
  EXPECT_EQ(run.CallsTo("cancelsession").at(0).body, "clientid=1032&password=123456&sessionid=");
  EXPECT_THAT(run.CallsTo("checksession").at(0).body, ::testing::StartsWith("sessionid=&"));
  EXPECT_THAT(run.window.messages, ElementsAre("Could not create session: Over limit",
                                               "CancelSession result=Cancel\r\nSession cancelled",
                                               "Not complete yet..."));
}

}  // namespace
}  // namespace paydemo::object
