// Form1's four procedures against the recording network seam: what goes on the wire, and what
// each reply makes of the labels, the message boxes and the returned text.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/direct/direct_test_support.h"

namespace paydemo::direct::testing {
namespace {

using Strings = std::vector<std::string>;
using paydemo::testing::Failure;
using paydemo::testing::Scripted;

// ---------------------------------------------------------------------------------------------
// Requests: address, body byte for byte, and time limit.

struct RequestCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores; GoogleTest rejects anything else.
  const char* name;
  // Runs one procedure on a fresh form. It must cause exactly one post, since the test stops if
  // there are none or several.
  std::function<void(Form1&)> call;
  // The path alone; the test puts kBaseUrl in front of it.
  const char* url;
  const char* body;  // CreateSession's random reference stands as "<ref>"
  // In seconds, like the wait it is derived from in the CheckSession rows.
  int limit;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

// Compares the body as one string, so the order of the pairs and the encoding of each character
// are fixed as well as the values. Only the random reference is cut out and judged by itself, by
// matching what stands before and after it.
TEST_P(RequestTest, PostsTheBodyWithItsTimeLimit) {
  const RequestCase& c = GetParam();
  DirectFixture f;
  c.call(f.form);
  // Stops the test here, because the next line reads the first call.
  ASSERT_EQ(f.poster.calls.size(), 1u);
  const auto& call = f.poster.calls[0];
  EXPECT_EQ(call.url, std::string(kBaseUrl) + c.url);
  EXPECT_EQ(call.limit, c.limit);

  std::string expected = c.body;
  const auto ref = expected.find("<ref>");
  // Without the placeholder the whole body is known in advance and one comparison settles it.
  if (ref == std::string::npos) {
    EXPECT_EQ(call.body, expected);
    return;
  }
  // The reference is drawn afresh: 1 to 1000, digits only, no leading zero.
  const std::string before = expected.substr(0, ref), after = expected.substr(ref + 5);
  // The body must be longer than both fixed parts together. This keeps the subtractions below from
  // going under zero, keeps the two parts from overlapping, and leaves at least one character for
  // the reference.
  ASSERT_GT(call.body.size(), before.size() + after.size()) << call.body;
  ASSERT_EQ(call.body.substr(0, before.size()), before) << call.body;
  ASSERT_EQ(call.body.substr(call.body.size() - after.size()), after) << call.body;
  const std::string drawn =
      call.body.substr(before.size(), call.body.size() - before.size() - after.size());
  // The pattern has to match the whole piece, so "0", "007" and an empty value fail. It lets
  // through 1 to 9999, which leaves the upper bound to the last line and means stoi has at most
  // four digits to convert.
  ASSERT_TRUE(std::regex_match(drawn, std::regex("[1-9][0-9]{0,3}"))) << drawn;
  EXPECT_LE(std::stoi(drawn), 1000);
}

// Letters and digits go out as they are, a space becomes "+", and the other characters used here
// are escaped, even ".", "-" and "(". The limit is fixed at 30 for creating and cancelling and 60
// for sending. For a check it is the wait rounded to a whole number plus 20, with halves going to
// the even number: 4.5 gives 24 and 5.5 gives 26. The yes or no choice is sent in the case it was
// given.
const RequestCase kRequests[] = {
    {.name = "CreateWithFormName",
     .call =
         [](Form1& f) {
           // The form name is the fifth argument, before the transaction type and the amount, but
           // its pair comes after both of them in the body.
           f.CreateSession("1032", "228226448", "74", "123456", "Simple", "SALE", "1.00");
         },
     .url = "/soft/createsession.asp",
     .body =
         "clientid=1032&siteid=228226448&priceid=74&password=123456&transtype=SALE&amount=1%2E00"
         "&formname=Simple&first_name=Bob&last_name=Smith&client_transref=<ref>"
         "&MyCustomField=CustomValue",
     .limit = 30},
    {.name = "CreateWithoutFormNameLeavesThePairOut",
     .call =
         [](Form1& f) { f.CreateSession("1032", "228226448", "74", "123456", "", "SALE", "12.5"); },
     .url = "/soft/createsession.asp",
     .body =
         "clientid=1032&siteid=228226448&priceid=74&password=123456&transtype=SALE&amount=12%2E5"
         "&first_name=Bob&last_name=Smith&client_transref=<ref>&MyCustomField=CustomValue",
     .limit = 30},
    {.name = "CreateSendsNoneAsAFormName",
     .call = [](Form1& f) { f.CreateSession("-7", "0", "74", "p w&d", "(none)", "SALE", "1,00"); },
     .url = "/soft/createsession.asp",
     .body = "clientid=%2D7&siteid=0&priceid=74&password=p+w%26d&transtype=SALE&amount=1%2C00"
             "&formname=%28none%29&first_name=Bob&last_name=Smith&client_transref=<ref>"
             "&MyCustomField=CustomValue",
     .limit = 30},
    {.name = "SendWithNeitherAddressEndsWithTheMessage",
     .call = [](Form1& f) { f.SendSession("1032", "123456", "S1", "Click to Pay", "", ""); },
     .url = "/soft/sendsession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1&message=Click+to+Pay",
     .limit = 60},
    {.name = "SendWithBothPutsEmailFirst",
     .call =
         [](Form1& f) {
           // The phone number is passed before the e-mail address, while the body has the e-mail
           // pairs first. Two swapped arguments would show up in the expected body.
           f.SendSession("1032", "123456", "S1", "Click to Pay", "+1 555-0100",
                         "payer@example.com");
         },
     .url = "/soft/sendsession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1&message=Click+to+Pay"
             "&send_email=1&email=payer%40example%2Ecom&send_sms=1&phone=%2B1+555%2D0100",
     .limit = 60},
    {.name = "SendSmsOnly",
     .call = [](Form1& f) { f.SendSession("1032", "123456", "S1", "Click to Pay", "5550100", ""); },
     .url = "/soft/sendsession.asp",
     .body =
         "clientid=1032&password=123456&sessionid=S1&message=Click+to+Pay&send_sms=1&phone=5550100",
     .limit = 60},
    {.name = "CheckWait30",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", "30", "Yes"); },
     .url = "/soft/checksession.asp",
     .body =
         "clientid=1032&password=123456&sessionid=S1&wait=30&waitforcompleted=Yes&MyCustomField=",
     .limit = 50},
    {.name = "CheckWait0",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", "0", "No"); },
     .url = "/soft/checksession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1&wait=0&waitforcompleted=No&MyCustomField=",
     .limit = 20},
    {.name = "CheckWait600GoesOverTheTransportsCeiling",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", "600", "Yes"); },
     .url = "/soft/checksession.asp",
     .body =
         "clientid=1032&password=123456&sessionid=S1&wait=600&waitforcompleted=Yes&MyCustomField=",
     .limit = 620},
    {.name = "CheckWaitHalfRoundsDownToEven",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", "4.5", "Yes"); },
     .url = "/soft/checksession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1&wait=4%2E5&waitforcompleted=Yes&"
             "MyCustomField=",
     .limit = 24},
    {.name = "CheckWaitHalfRoundsUpToEven",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", "5.5", "yes"); },
     .url = "/soft/checksession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1&wait=5%2E5&waitforcompleted=yes&"
             "MyCustomField=",
     .limit = 26},
    {.name = "CheckWaitAsANumber",
     .call = [](Form1& f) { f.CheckSession("1032", "123456", "S1", 30, "no"); },
     .url = "/soft/checksession.asp",
     .body =
         "clientid=1032&password=123456&sessionid=S1&wait=30&waitforcompleted=no&MyCustomField=",
     .limit = 50},
    {.name = "Cancel",
     .call = [](Form1& f) { f.CancelSession("1032", "123456", "S1"); },
     .url = "/soft/cancelsession.asp",
     .body = "clientid=1032&password=123456&sessionid=S1",
     .limit = 30},
};

// Each row becomes a test of its own, such as
// Procedures/RequestTest.PostsTheBodyWithItsTimeLimit/Cancel, so one row can be run by its name
// and a failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(Procedures, RequestTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait the time limit cannot be worked out from is refused before anything is sent.
TEST(CheckSessionWait, UnusableWaitSendsNothingAndSaysSoOnce) {
  // The limit is the wait plus 20 and must fit in an int: 2147483628 + 20 is 2147483648, one more
  // than the largest. "30s" fails because text follows the number. The empty string is refused
  // here too; the 330 seconds for a blank box are put in by the button and the monitor before they
  // get this far.
  for (const char* wait : {"abc", "", "30s", "2147483628", "1e12", "-1e12"}) {
    SCOPED_TRACE(wait);
    DirectFixture f;
    // A marker to show that a refused check leaves the status alone. CompletedText is not set, so
    // the "no" expected below is what a new window shows.
    f.window.captions[LabelId::ApprovedText] = "Sent";
    // The empty result differs from "yes", so a caller cannot take a refused check for a completed
    // payment.
    EXPECT_EQ(f.form.CheckSession("1032", "123456", "S1", wait, "Yes"), "");
    EXPECT_TRUE(f.poster.calls.empty());
    ASSERT_EQ(f.window.messages.size(), 1u);
    // The message has to quote the wait as it was given; for the empty string that means a pair of
    // quotes with nothing between them.
    EXPECT_NE(f.window.messages[0].find(std::string("\"") + wait + "\""), std::string::npos)
        << f.window.messages[0];
    EXPECT_EQ(f.window.captions[LabelId::ApprovedText], "Sent");
    EXPECT_EQ(f.window.captions[LabelId::CompletedText], "no");
  }
  // The largest wait whose limit still fits is sent.
  DirectFixture f;
  // 2147483627 + 20 is 2147483647, the largest int, so this wait is just accepted. Together with
  // 2147483628 above it pins the bound from both sides.
  f.form.CheckSession("1032", "123456", "S1", "2147483627", "Yes");
  ASSERT_EQ(f.poster.calls.size(), 1u);
  EXPECT_EQ(f.poster.calls[0].limit, 2147483647);
}

// ---------------------------------------------------------------------------------------------
// CreateSession's outcomes.

struct CreateCase {
  const char* name;
  // Holds either a reply body or a transport failure. The poster is given its result member, which
  // keeps the two apart even where their texts look alike.
  Scripted reply;
  // The session id, or an empty string for each kind of failure.
  const char* result;
  // Empty on success; a failure shows exactly one box.
  Strings messages;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CreateSessionOutcome : public ::testing::TestWithParam<CreateCase> {};

// Runs CreateSession against one scripted reply and checks the returned id, the boxes and the
// status label together, because a failure is told to the caller only by the empty id and to the
// operator only by the box.
TEST_P(CreateSessionOutcome, ReturnsTheIdOrExplainsWhyNot) {
  const CreateCase& c = GetParam();
  DirectFixture f;
  f.poster.replies = {c.reply.result};
  // Starts from the status that a payment shows while posting, so that "Waiting" can only have
  // been set by CreateSession. It is expected in each row, the failures included.
  f.window.captions[LabelId::ApprovedText] = "Posting";
  EXPECT_EQ(f.form.CreateSession("1032", "228226448", "74", "123456", "Simple", "SALE", "1.00"),
            c.result);
  EXPECT_EQ(f.window.messages, c.messages);
  EXPECT_EQ(f.window.captions[LabelId::ApprovedText], "Waiting");
}

// An id is returned only if the response is exactly "Success", case included, and the sessionid
// node is not empty. A failing response shows its description, or "(unknown error)" if there is
// none. A "Success" without an id also shows "(unknown error)", even when a description came with
// it. For a transport failure the box shows what follows the second colon, so "E*Error:7:Couldn't
// connect to server" loses its first two parts. A body that does not parse as XML leaves nothing
// after "Cannot Load XML Response:".
const CreateCase kCreateCases[] = {
    {.name = "Success", .reply = CreatedReply("S-42"), .result = "S-42", .messages = {}},
    {.name = "SuccessDiscardsTheDescription",
     .reply = Reply("Success", "Session created", Datablock("<sessionid>S-42</sessionid>")),
     .result = "S-42",
     .messages = {}},
    {.name = "UpperCaseSuccessIsAFailure",
     .reply = Reply("SUCCESS", "", Datablock("<sessionid>S-42</sessionid>")),
     .result = "",
     .messages = {"Cannot create session:(unknown error)"}},
    {.name = "SuccessWithAnEmptyId",
     .reply = Reply("Success", "", Datablock("<sessionid></sessionid>")),
     .result = "",
     .messages = {"Cannot create session:(unknown error)"}},
    {.name = "SuccessWithoutADatablock",
     .reply = Reply("Success", "Session created"),
     .result = "",
     .messages = {"Cannot create session:(unknown error)"}},
    {.name = "FailWithADescription",
     .reply = Reply("FAIL", "Invalid password", Datablock("<sessionid>S-42</sessionid>")),
     .result = "",
     .messages = {"Cannot create session:Invalid password"}},
    {.name = "FailWithoutADescription",
     .reply = Reply("FAIL", ""),
     .result = "",
     .messages = {"Cannot create session:(unknown error)"}},
    {.name = "ReplyWithoutAnyNodes",
     .reply = "<reply/>",
     .result = "",
     .messages = {"Cannot create session:(unknown error)"}},
    {.name = "TransportFailure",
     .reply = Failure("E*Error:7:Couldn't connect to server"),
     .result = "",
     .messages = {"Cannot create session:Cannot Load XML Response:Couldn't connect to server"}},
    {.name = "ErrorPage",
     .reply = "<html><body><h1>500 Internal Server Error</h1><br></body></html>",
     .result = "",
     .messages = {"Cannot create session:Cannot Load XML Response:"}},
    {.name = "EmptyReply",
     .reply = "",
     .result = "",
     .messages = {"Cannot create session:Cannot Load XML Response:"}},
    // Only the transport says an exchange failed; a body shaped like its text is just a body.
    {.name = "BodyShapedLikeAFailureText",
     .reply = "E*Error:500:Internal error",
     .result = "",
     .messages = {"Cannot create session:Cannot Load XML Response:"}},
};

// The names come from the rows, so a failure report says which outcome broke and not just its
// index.
INSTANTIATE_TEST_SUITE_P(Procedures, CreateSessionOutcome, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// SendSession: one box always, the response word returned unjudged.

TEST(SendSession, ShowsEveryOutcomeInOneBoxAndReturnsTheWord) {
  // In the box the wait appears as typed and is not read as a number, so a blank box leaves two
  // spaces in "waiting  seconds" and " 4.5 min" is shown unchanged. The returned word is empty if
  // the reply has no response node or the transport failed; the box still appears, with the
  // failure text in the place of the description.
  struct Case {
    Scripted reply;
    std::string waitSeconds;
    const char* result;
    const char* box;
  } cases[] = {
      {Reply("Success", "Link sent"), "30", "Success",
       "sendsession result=Success\r\nLink sent\r\nThis application is now waiting 30 seconds "
       "for the payment to be made. Click to begin waiting."},
      {Reply("FAIL", "No address given"), "", "FAIL",
       "sendsession result=FAIL\r\nNo address given\r\nThis application is now waiting  seconds "
       "for the payment to be made. Click to begin waiting."},
      {"<reply><description>odd</description></reply>", " 4.5 min", "",
       "sendsession result=\r\nodd\r\nThis application is now waiting  4.5 min seconds "
       "for the payment to be made. Click to begin waiting."},
      {Failure("E*Error:28:Operation timed out"), "30", "",
       "sendsession result=\r\nCannot Load XML Response:Operation timed out\r\nThis application "
       "is now waiting 30 seconds for the payment to be made. Click to begin waiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.text());
    DirectFixture f;
    f.poster.replies = {c.reply.result};
    f.window.texts[TextBoxId::WaitSeconds] = c.waitSeconds;
    // The result is the bare word. SendSession does not decide whether it means success; the
    // payment flow does that afterwards by comparing it with "Success".
    EXPECT_EQ(f.form.SendSession("1032", "123456", "S1", "Click to Pay", "", "a@b.c"), c.result);
    // Comparing the whole list also shows that no second box appears. The one saying that the
    // session could not be sent belongs to the payment flow and not to this procedure.
    EXPECT_EQ(f.window.messages, Strings{c.box});
  }
}

// ---------------------------------------------------------------------------------------------
// CheckSession: the reply decides both labels, the "ret=" box and the completed flag.

struct CheckCase {
  // The rows give their values by position, so the order of these fields must stay as it is or the
  // rows must change with it. Three neighbours are strings, and swapping two of those would still
  // compile.
  const char* name;
  Scripted reply;
  const char* approved;   // ApprovedText afterwards; it was "Sent" before
  const char* completed;  // CompletedText afterwards, and the result
  // True only where completed is exactly "yes"; the approval plays no part, as the row with FAIL
  // and "yes" shows.
  bool retBox;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckSessionOutcome : public ::testing::TestWithParam<CheckCase> {};

// Sets both labels to known values, makes one check and compares what is left. The returned flag
// and CompletedText must be the same text, which is why both are compared with c.completed.
TEST_P(CheckSessionOutcome, SetsTheLabelsAndReturnsTheCompletedFlag) {
  const CheckCase& c = GetParam();
  DirectFixture f;
  f.poster.replies = {c.reply.result};
  // "Sent" is none of the words a reply can set, so the timeout row can tell a status that was
  // kept from one that was written.
  f.window.captions[LabelId::ApprovedText] = "Sent";
  f.window.captions[LabelId::CompletedText] = "no";
  EXPECT_EQ(f.form.CheckSession("1032", "123456", "S1", "0", "no"), c.completed);
  EXPECT_EQ(f.window.captions[LabelId::ApprovedText], c.approved);
  EXPECT_EQ(f.window.captions[LabelId::CompletedText], c.completed);
  // The box holds the entire reply text behind "ret=", not just selected nodes. In the other rows
  // the list must be empty, so CheckSession itself never says "Not complete yet..."; the button
  // adds that.
  EXPECT_EQ(f.window.messages, c.retBox ? Strings{"ret=" + c.reply.text()} : Strings{});
}

// The response word is upper-cased before it is compared, so "fail" and "FAIL" both give
// "Declined". The completed node counts only for success and fail; for any other word the label
// and the result become empty, even if the reply says "yes". That value keeps its case: "YES" is
// shown but does not count as completion and brings no box. An empty or missing word, a transport
// failure and a body that does not parse all give "Error", while a word outside the known ones
// gives "Unknown".
const CheckCase kCheckCases[] = {
    {"SuccessCompleted", CheckReply("Success", "yes"), "Approved", "yes", true},
    {"SuccessNotYetCompleted", CheckReply("SUCCESS", "no"), "Approved", "no", false},
    {"LowerCaseWordsCountAfterUpperCasing", CheckReply("success", "yes"), "Approved", "yes", true},
    {"FailCompletedStillShowsTheReply", CheckReply("FAIL", "yes"), "Declined", "yes", true},
    {"FailNotCompleted", CheckReply("fail", "no"), "Declined", "no", false},
    {"CapitalYesIsShownButIsNotCompletion", CheckReply("Success", "YES"), "Approved", "YES", false},
    {"SuccessWithoutACompletedNode", Reply("Success", ""), "Approved", "", false},
    {"TimeoutKeepsTheStatusAndIgnoresCompleted", CheckReply("timeout", "yes"), "Sent", "", false},
    {"Error", CheckReply("Error", "yes"), "Error", "", false},
    {"Cancel", CheckReply("Cancel", "yes"), "Cancelled", "", false},
    {"UnknownWord", CheckReply("Pending", "yes"), "Unknown", "", false},
    {"EmptyWord", CheckReply("", "yes"), "Error", "", false},
    {"NoResponseNode", "<reply><datablock><completed>yes</completed></datablock></reply>", "Error",
     "", false},
    {"TransportFailure", Failure("E*Error:7:Couldn't connect to server"), "Error", "", false},
    {"ErrorPage", "<html><body>Service Unavailable<br></body></html>", "Error", "", false},
};

// The names lead back to the rows of kCheckCases, so they have to stay unique within that table.
INSTANTIATE_TEST_SUITE_P(Procedures, CheckSessionOutcome, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// CancelSession: the word as it came, the description, always one box, no label touched.

TEST(CancelSession, ShowsTheWordAndDescriptionWhateverTheOutcome) {
  // The line break after the word is there even if no description follows, so the box for "cancel"
  // ends in "\r\n". The word is neither judged nor changed in case, and it stays empty when the
  // reply could not be had or parsed. Of a transport failure only the text after the second colon
  // is shown.
  struct Case {
    Scripted reply;
    const char* box;
  } cases[] = {
      {Reply("Success", "Session cancelled"), "CancelSession result=Success\r\nSession cancelled"},
      {Reply("cancel", ""), "CancelSession result=cancel\r\n"},
      {"<reply><response>FAIL</response></reply>", "CancelSession result=FAIL\r\n"},
      {Failure("E*Cannot_create_xmlhttp:12:out of memory"),
       "CancelSession result=\r\nCannot Load XML Response:out of memory"},
      {"not xml", "CancelSession result=\r\nCannot Load XML Response:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.text());
    DirectFixture f;
    f.poster.replies = {c.reply.result};
    // A status that cancelling must leave alone, even when the service answers "Success". The "no"
    // expected in CompletedText is the value a new window starts with.
    f.window.captions[LabelId::ApprovedText] = "Declined";
    f.form.CancelSession("1032", "123456", "S1");
    EXPECT_EQ(f.window.messages, Strings{c.box});
    EXPECT_EQ(f.window.captions[LabelId::ApprovedText], "Declined");
    EXPECT_EQ(f.window.captions[LabelId::CompletedText], "no");
  }
}

}  // namespace
}  // namespace paydemo::direct::testing
