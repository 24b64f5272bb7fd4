// SessionClass against the recording seam: the wire bytes of every request and the members that
// every kind of reply leaves behind.

#include "object/session_class.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/recording_poster.h"
#include "tests/support/reply_text.h"

namespace paydemo::object {
namespace {

using testing::Body;
using testing::Failure;
using testing::RecordingPoster;
using testing::Reply;
using testing::Scripted;

// Drives a SessionClass whose posts go to a recording poster instead of a network. A call on the
// session builds its request, the poster logs address, body and time limit in server.calls and
// hands back the next scripted reply, and the test then reads the session's public members or the
// texts it showed. The tests run from amount text through request bytes to what replies,
// construction and a second SessionInitialize leave behind. One session serves all rows of a
// table, so rows clear the log and refill the members they depend on.
constexpr const char* kBase = "https://pay.test";

class SessionClassTest : public ::testing::Test {
 protected:
  // The body runs once the members below are built, so a fixture test starts with this account and
  // its service addresses in place. A test that wants another account calls SessionInitialize
  // again.
  SessionClassTest() { session.SessionInitialize(1032, 228226448, 74, "123456"); }

  // Declared before the session, as are the shown texts: members are built in this order and
  // destroyed in reverse, so what the session's poster and callback refer to exists for as long as
  // the session does.
  RecordingPoster server;
  std::vector<std::string> shown;
  SessionClass session{server.poster(), kBase, AnsiCodePage::Default(),
                       [this](const std::string& text) { shown.push_back(text); }};
};

// --- amount text ---

struct AmountCase {
  // Holds the double nearest to the decimal written in the row, which for values such as 2.675 is
  // not that decimal itself.
  double amount;
  // A magnitude below one has no zero before the point, so 0.5 is expected as ".50" and -0.5 as
  // "-.50".
  const char* text;
};

// Shown in the test's name instead of the case's bytes.
void PrintTo(const AmountCase& c, std::ostream* os) {
  *os << c.amount << " as \"" << c.text << "\"";
}

class AmountTextTest : public ::testing::TestWithParam<AmountCase> {};

TEST_P(AmountTextTest, WritesTwoDecimalsOfTheTypedValue) {
  EXPECT_EQ(AmountText(GetParam().amount), GetParam().text) << GetParam().amount;
}

// The rounding works on the shortest decimal that reads back as the same double. For 1.005 the
// stored double is slightly less than 1.005, so rounding its binary value would give 1.00, while
// the third decimal of the text is 5 and gives 1.01. It happens in one step: 0.994999 has a 4 in
// third place and stays ".99", where rounding digit by digit from the right would carry up to
// 1.00. The 1e20 row has more whole digits than a 64-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(
    Amounts, AmountTextTest,
    ::testing::Values(
        AmountCase{1, "1.00"}, AmountCase{0.5, ".50"}, AmountCase{0, ".00"},
        AmountCase{1234.5, "1234.50"}, AmountCase{-5, "-5.00"}, AmountCase{-0.5, "-.50"},
        AmountCase{1234567.891, "1234567.89"},
        // Exact halves of the decimal typed, away from zero, although the double lies below.
        AmountCase{0.125, ".13"}, AmountCase{2.675, "2.68"}, AmountCase{1.005, "1.01"},
        AmountCase{-2.675, "-2.68"}, AmountCase{0.994999, ".99"},
        // A longer entry that reads as the same double rounds as its shortest decimal does.
        AmountCase{2.6749999999999999, "2.68"},
        // Carries through every digit.
        AmountCase{0.995, "1.00"}, AmountCase{999.999, "1000.00"},
        // Nothing left after rounding carries no sign.
        AmountCase{-0.004, ".00"}, AmountCase{-0.0, ".00"}, AmountCase{5e-324, ".00"},
        AmountCase{1e20, "100000000000000000000.00"}));

// A locale that writes "1.234,5" must not reach the wire: the service reads a point.
TEST(AmountTextLocaleTest, IgnoresTheGlobalLocale) {
  // Overrides the three hooks that shape a number, so text made through the global locale would
  // come out as "-1.234,50" and fail the comparison.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Each byte of the grouping string is a count, not a digit character: the octal escape is the
    // value 3, while a plain "3" would ask for groups of 51 digits.
    std::string do_grouping() const override { return "\3"; }
  };
  // Setting the global locale returns the one in force before, which is kept for the way back. The
  // new locale owns the facet and deletes it with its last reference.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  const std::string text = AmountText(-1234.5);
  // Put back before the comparison, so neither the test framework's own output nor a later test
  // runs under the comma locale.
  std::locale::global(previous);
  EXPECT_EQ(text, "-1234.50");
}

// --- request bytes, addresses and time limits ---

TEST_F(SessionClassTest, CreateSessionSendsAllSeventeenPairsInOrder) {
  // The rows share one session and nothing empties the payer members between them. The two rows
  // without payer fields therefore have to come before the one that fills them, or their empty
  // address and city pairs would not match.
  struct Case {
    const char* formname;
    double amount;
    bool payerFields;
    // Empty members still send their name with nothing after the equals sign. In values, letters
    // and digits stand as they are, a space becomes a plus and the other characters here become a
    // percent sign and two hex digits: "_" is %5F, "." is %2E and "-" is %2D.
    const char* body;
  } cases[] = {
      {.formname = "POS_demo_form1",
       .amount = 1,
       .payerFields = false,
       .body =
           "clientid=1032&siteid=228226448&priceid=74&password=123456&formname=POS%5Fdemo%5Fform1"
           "&transtype=SALE&amount=1%2E00&first_name=Bob&last_name=Smith&address=&city=&state=&zip="
           "&phone=&email=&client_transref=7&MyCustomField=CustomValue"},
      {.formname = "",
       .amount = 0.5,
       .payerFields = false,
       .body =
           "clientid=1032&siteid=228226448&priceid=74&password=123456&formname=&transtype=SALE"
           "&amount=%2E50&first_name=Bob&last_name=Smith&address=&city=&state=&zip=&phone=&email="
           "&client_transref=7&MyCustomField=CustomValue"},
      {.formname = "Simple",
       .amount = -1234.5,
       .payerFields = true,
       .body = "clientid=1032&siteid=228226448&priceid=74&password=123456&formname=Simple&"
               "transtype=SALE"
               "&amount=%2D1234%2E50&first_name=Bob&last_name=Smith&address=1+Main+St&city=Z%FCrich"
               "&state=ZH&zip=8001&phone=%2B41+44&email=a%40b%2Ech&client_transref=7"
               "&MyCustomField=CustomValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the previous row's request, so the count of one and index 0 below refer to this row.
    server.calls.clear();
    session.first_name = "Bob";
    session.last_name = "Smith";
    session.client_transref = "7";
    session.MyCustomField = "CustomValue";
    if (c.payerFields) {
      session.address = "1 Main St";
      // The member holds UTF-8, where the u with two dots takes the two bytes C3 BC. The request
      // carries it in the ANSI code page as the single byte FC, hence Z%FCrich in the expected
      // body.
      session.city = "Z\xC3\xBCrich";
      session.state = "ZH";
      session.zip = "8001";
      session.Phone = "+41 44";
      session.Email = "a@b.ch";
    }
    session.CreateSession(c.formname, "SALE", c.amount);
    // An assertion that stops the test, because the next lines index the first call and would read
    // past an empty vector if nothing was posted.
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].url, "https://pay.test/soft/createsession.asp");
    EXPECT_EQ(server.calls[0].body, c.body);
    EXPECT_EQ(server.calls[0].limit, 30);
  }
}

// The phone argument comes before the email argument, yet the email pairs come first on the wire.
// An empty argument drops both its flag and its value, so with neither given the body ends after
// the message.
TEST_F(SessionClassTest, SendSessionAddsEmailThenSmsOnlyWhenGiven) {
  struct Case {
    const char* phone;
    const char* email;
    const char* tail;
  } cases[] = {
      {"", "", ""},
      {"", "a@b.ch", "&send_email=1&email=a%40b%2Ech"},
      {"555-1234", "", "&send_sms=1&phone=555%2D1234"},
      {"555-1234", "a@b.ch", "&send_email=1&email=a%40b%2Ech&send_sms=1&phone=555%2D1234"},
  };
  // Set once for all rows. The two contact members get values no row uses, so a body built from
  // them instead of the arguments would differ from the expected tail.
  session.SessionID = "S-1";
  session.Phone = "member phone";  // the arguments travel, not the members
  session.Email = "member@mail";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    server.calls.clear();
    // Named locals rather than temporaries, so the checks after the call can compare them with the
    // row and show that sending left them unchanged.
    const std::string message = "Click to Pay", phone = c.phone, email = c.email;
    session.SendSession(message, phone, email);
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].url, "https://pay.test/soft/sendsession.asp");
    // The part common to all rows has the client id and password but no site or price id, unlike
    // the body that creates a session.
    EXPECT_EQ(
        server.calls[0].body,
        std::string("clientid=1032&password=123456&sessionid=S%2D1&message=Click+to+Pay") + c.tail);
    // Sending is given twice the 30 that creating and cancelling get.
    EXPECT_EQ(server.calls[0].limit, 60);
    EXPECT_EQ(phone, c.phone);
    EXPECT_EQ(email, c.email);
  }
}

TEST_F(SessionClassTest, CheckSessionPutsTheSessionFirstAndAllowsTheWaitAnd23Seconds) {
  struct Case {
    std::int16_t wait;
    const char* choice;
    const char* body;
    std::int32_t limit;  // before PostForm's own ceiling of 600
  } cases[] = {
      {30, "Yes",
       "sessionid=S%2D1&clientid=1032&password=123456&wait=30&waitforcompleted=Yes"
       "&MyCustomField=",
       53},
      {0, "no",
       "sessionid=S%2D1&clientid=1032&password=123456&wait=0&waitforcompleted=no"
       "&MyCustomField=",
       23},
      {32767, "",
       "sessionid=S%2D1&clientid=1032&password=123456&wait=32767&waitforcompleted="
       "&MyCustomField=",
       32790},
      {-1, "No",
       "sessionid=S%2D1&clientid=1032&password=123456&wait=%2D1&waitforcompleted=No"
       "&MyCustomField=",
       23},  // no wait: the margin alone
  };
  session.SessionID = "S-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.calls.clear();
    session.CheckSession(c.wait, c.choice);
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].url, "https://pay.test/soft/checksession.asp");
    EXPECT_EQ(server.calls[0].body, c.body);
    EXPECT_EQ(server.calls[0].limit, c.limit);
  }
}

TEST_F(SessionClassTest, CancelSessionPostsTheAccountAndSessionAndShowsTheAnswer) {
  session.SessionID = "S-1";
  // The replies are used in order, one for each post. The first is complete; the second never
  // closes its tag, so it cannot be read as XML.
  server.replies = {
      Body(
          "<reply><response>Cancel</response><description>Session cancelled</description></reply>"),
      Body("<html>busy")};
  session.CancelSession();
  session.CancelSession();

  ASSERT_EQ(server.calls.size(), 2u);
  EXPECT_EQ(server.calls[0].url, "https://pay.test/soft/cancelsession.asp");
  EXPECT_EQ(server.calls[0].body, "clientid=1032&password=123456&sessionid=S%2D1");
  EXPECT_EQ(server.calls[0].limit, 30);
  // Each cancel shows one text: the reply's word, a line break of carriage return and line feed,
  // then the description. For the unreadable reply the word is Error and nothing follows the
  // colon, because the transport reported no failure text to put there.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"CancelSession result=Cancel\r\nSession cancelled",
                                      "CancelSession result=Error\r\nCannot Load XML Response:"}));
  // Comes from the second cancel, whose Error replaced the first one's Cancel.
  EXPECT_EQ(session.replytext, "Error");
  EXPECT_EQ(session.SessionID, "S-1");  // a cancelled session is still the current one
}

TEST_F(SessionClassTest, NegativeAccountIdsTravelWithAMinusSign) {
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
  // so the plain negated literal would have a wider type. The space in the password shows the
  // encoding on an account text as well.
  session.SessionInitialize(-1032, -1, -2147483647 - 1, "p w");
  session.CreateSession("", "SALE", 1);
  ASSERT_EQ(server.calls.size(), 1u);
  EXPECT_THAT(server.calls[0].body,
              ::testing::StartsWith(
                  "clientid=%2D1032&siteid=%2D1&priceid=%2D2147483648&password=p+w&formname=&"));
}

// --- outcomes ---

TEST_F(SessionClassTest, CreateSessionOutcomes) {
  // SessionID is filled only when the word is exactly Success and the id is not empty. The
  // lower-case "success" row loses its S-9 and keeps the service's description, while the good row
  // loses the description "created". Success with an empty id counts as an unknown error, and the
  // text "odd" is not used.
  struct Case {
    // Either reply text or a transport failure. From a failure such as "E*Error:7:Couldn't connect
    // to server", only the part after the second colon reaches the description.
    Scripted reply;
    const char* replytext;
    const char* SessionID;
    const char* description;
  } cases[] = {
      {"<reply><response>Success</response><description>created</description>"
       "<datablock><sessionid>S-9</sessionid></datablock></reply>",
       "Success", "S-9", ""},
      {"<reply><response>success</response><description>no such form</description>"
       "<datablock><sessionid>S-9</sessionid></datablock></reply>",
       "success", "", "no such form"},
      {"<reply><response>FAIL</response><description></description></reply>", "FAIL", "",
       "(unknown error)"},
      {"<reply><response>Success</response><description>odd</description>"
       "<datablock><sessionid></sessionid></datablock></reply>",
       "Success", "", "(unknown error)"},
      {Failure("E*Error:7:Couldn't connect to server"), "Error", "",
       "Cannot Load XML Response:Couldn't connect to server"},
      {"<html><body>Service Unavailable</body>", "Error", "", "Cannot Load XML Response:"},
      {"", "Error", "", "Cannot Load XML Response:"},
      // Only the transport says an exchange failed; a body shaped like its text is just a body.
      {"E*Error:500:Internal error", "Error", "", "Cannot Load XML Response:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.text());
    // Seeded with values no row expects, so a member the call forgot to write is told apart from
    // one it cleared.
    session.SessionID = "OLD";
    session.description = "stale";
    server.replies = {c.reply.result};
    session.CreateSession("Simple", "SALE", 1);
    EXPECT_EQ(session.replytext, c.replytext);
    EXPECT_EQ(session.SessionID, c.SessionID);
    EXPECT_EQ(session.description, c.description);
  }
}

TEST_F(SessionClassTest, SendSessionKeepsTheWordAndDescriptionAsSent) {
  // Sending does not judge the word: Bogus is stored as it came. An empty or absent description
  // stays empty here, where creating a session would put "(unknown error)" in its place. Only a
  // failed exchange makes up its own word and text.
  struct Case {
    Scripted reply;
    const char* replytext;
    const char* description;
  } cases[] = {
      {"<reply><response>Success</response><description>Sent to 555</description></reply>",
       "Success", "Sent to 555"},
      {"<reply><response>Success</response><description/></reply>", "Success", ""},
      {"<reply><response>Bogus</response><description></description></reply>", "Bogus", ""},
      {"<reply><response></response></reply>", "", ""},
      {Failure("E*Cannot_create_xmlhttp:12:out of memory"), "Error",
       "Cannot Load XML Response:out of memory"},
  };
  // Set before the loop and not again, so the check at the end of each row also shows that no
  // earlier reply, good or bad, changed it.
  session.SessionID = "S-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.text());
    session.description = "stale";
    server.replies = {c.reply.result};
    session.SendSession("Click to Pay", "555", "");
    EXPECT_EQ(session.replytext, c.replytext);
    EXPECT_EQ(session.description, c.description);
    EXPECT_EQ(session.SessionID, "S-1");
  }
}

// The members a check touches, gathered so one table row can state them all.
// A member a row leaves out is empty.
struct CheckOutcome {
  std::string replytext{}, description{}, completed{}, approved{}, gateid{}, authcode{},
      declinestr{}, avsreply{}, cvv2reply{}, approvedamt{}, tip{}, transtype{}, keyed{}, last4{},
      MyCustomField{};
  bool operator==(const CheckOutcome&) const = default;
};

// Used by the test framework to print a mismatch. The avs and cvv values stand in quotes because a
// filled one can be a single blank, which could not be seen otherwise.
std::ostream& operator<<(std::ostream& os, const CheckOutcome& o) {
  return os << "{replytext=" << o.replytext << " description=" << o.description
            << " completed=" << o.completed << " approved=" << o.approved << " gateid=" << o.gateid
            << " authcode=" << o.authcode << " declinestr=" << o.declinestr << " avsreply='"
            << o.avsreply << "' cvv2reply='" << o.cvv2reply << "' approvedamt=" << o.approvedamt
            << " tip=" << o.tip << " transtype=" << o.transtype << " keyed=" << o.keyed
            << " last4=" << o.last4 << " MyCustomField=" << o.MyCustomField << "}";
}

// Copies the members in the field order of CheckOutcome, so a field added there needs its place
// here too.
CheckOutcome Outcome(const SessionClass& s) {
  return {s.replytext, s.description, s.completed, s.approved,  s.gateid,
          s.authcode,  s.declinestr,  s.avsreply,  s.cvv2reply, s.approvedamt,
          s.tip,       s.transtype,   s.keyed,     s.last4,     s.MyCustomField};
}

// Holds more elements than CheckOutcome compares, such as bal and cardtype. The empty avsreply and
// cvv2reply are there on purpose: a datablock that is read turns them into one blank.
const std::string kFullDatablock =
    "<datablock><sessionid>S-1</sessionid><gateid>77</gateid><completed>yes</completed>"
    "<approved>Y</approved><authcode>A1</authcode><declinestr></declinestr>"
    "<avsreply></avsreply><cvv2reply></cvv2reply><corporatecardindicator>N"
    "</corporatecardindicator><invoiceno>42</invoiceno><approvedamt>1.00</approvedamt>"
    "<bal>0</bal><transtype>SALE</transtype><cardtype>VISA</cardtype><cardname>Bob Smith"
    "</cardname><last4>1111</last4><tip>0.10</tip><keyed>1</keyed><expmonth>12</expmonth>"
    "<expyear>30</expyear><MyCustomField>CustomValue</MyCustomField></datablock>";

// Leaves out gateid, authcode, tip and others, which shows what a datablock that is read does to
// members it does not name.
const std::string kDeclineDatablock =
    "<datablock><completed>yes</completed><approved>N</approved>"
    "<declinestr>Card declined</declinestr></datablock>";

TEST_F(SessionClassTest, CheckSessionRepliesToMembers) {
  // What the object holds before each check: the kept members must survive a reply without a
  // datablock, the reset ones must not.
  const CheckOutcome before{.replytext = "old",
                            .description = "old",
                            .completed = "before",
                            .approved = "old",
                            .gateid = "old",
                            .authcode = "kept-auth",
                            .declinestr = "old",
                            .avsreply = "old",
                            .cvv2reply = "old",
                            .approvedamt = "old",
                            .tip = "old",
                            .transtype = "kept-type",
                            .keyed = "kept-keyed",
                            .last4 = "old",
                            .MyCustomField = "old"};
  // Kept members as they stand, the rest as the reset leaves them, for a reply read without its
  // datablock.
  auto withoutDatablock = [&](std::string replytext, std::string description) {
    return CheckOutcome{.replytext = std::move(replytext),
                        .description = std::move(description),
                        .completed = "before",
                        .gateid = "0",
                        .authcode = "kept-auth",
                        .approvedamt = "0",
                        .tip = "0",
                        .transtype = "kept-type",
                        .keyed = "kept-keyed"};
  };
  // A reply that could not be read: Error as for a reply without its datablock, but Approved "E"
  // and no gate ID.
  auto failed = [&](std::string description) {
    CheckOutcome outcome = withoutDatablock("Error", std::move(description));
    outcome.approved = "E";
    outcome.gateid = "";
    return outcome;
  };
  auto declined = [&](std::string replytext, std::string description) {
    return CheckOutcome{.replytext = std::move(replytext),
                        .description = std::move(description),
                        .completed = "yes",
                        .approved = "N",
                        .declinestr = "Card declined",
                        .avsreply = " ",
                        .cvv2reply = " "};
  };

  struct Case {
    const char* name;
    Scripted reply;
    CheckOutcome expected;
  } cases[] = {
      {"no datablock", Reply("Success", "pending"), withoutDatablock("Success", "pending")},
      {"datablock without approved",
       Reply("Success", "pending",
             "<datablock><completed>yes</completed><gateid>9</gateid>"
             "</datablock>"),
       withoutDatablock("Success", "pending")},
      {"datablock tag in another case",
       Reply("Success", "x",
             "<DataBlock><approved>Y</approved><completed>yes</completed>"
             "</DataBlock>"),
       withoutDatablock("Success", "x")},
      {"full datablock, empty avs and cvv",
       Reply("Success", "done", kFullDatablock),
       {.replytext = "Success",
        .description = "done",
        .completed = "yes",
        .approved = "Y",
        .gateid = "77",
        .authcode = "A1",
        .avsreply = " ",
        .cvv2reply = " ",
        .approvedamt = "1.00",
        .tip = "0.10",
        .transtype = "SALE",
        .keyed = "1",
        .last4 = "1111",
        .MyCustomField = "CustomValue"}},
      {"FAIL with empty description", Reply("FAIL", "", kDeclineDatablock), declined("FAIL", "")},
      {"Error", Reply("Error", ""), withoutDatablock("Error", "")},
      {"TIMEOUT", Reply("TIMEOUT", ""), withoutDatablock("TIMEOUT", "")},
      {"Cancel", Reply("Cancel", "by operator"), withoutDatablock("Cancel", "by operator")},
      {"empty word", Reply("", ""), withoutDatablock("Error", "(unknown error)")},
      {"unknown word takes declinestr", Reply("success", "", kDeclineDatablock),
       declined("success", "Card declined")},
      {"unknown word without declinestr", Reply("DECLINED", ""),
       withoutDatablock("DECLINED", "(unknown error)")},
      {"unknown word keeps its description", Reply("Pending", "later", kDeclineDatablock),
       declined("Pending", "later")},
      {"failed exchange", Failure("E*Error:28:Operation timed out"),
       failed("Cannot Load XML Response:Operation timed out")},
      {"not XML", "<reply><response>Success</response>", failed("Cannot Load XML Response:")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.replytext = before.replytext;
    session.description = before.description;
    session.completed = before.completed;
    session.approved = session.gateid = session.declinestr = session.avsreply = session.cvv2reply =
        session.approvedamt = session.tip = session.last4 = session.MyCustomField = "old";
    session.authcode = before.authcode;
    session.transtype = before.transtype;
    session.keyed = before.keyed;
    server.replies = {c.reply.result};
    session.CheckSession(0, "no");
    EXPECT_EQ(Outcome(session), c.expected);
  }
}

// Before SessionInitialize every member is empty or 0. The object is built on memory full of
// 0xFF bytes, so a member left without its default shows up instead of reading 0 by chance.
TEST(SessionClassDefaultsTest, AFreshObjectIsEmptyBeforeSessionInitialize) {
  int posts = 0;
  // Raw bytes with the alignment of the class, since constructing an object in a plain char array
  // that is not aligned for it is undefined.
  alignas(SessionClass) unsigned char storage[sizeof(SessionClass)];
  std::memset(storage, 0xFF, sizeof storage);
  // Placement new builds the object in the prepared bytes and allocates nothing for the object
  // itself. An integer member without a default would then most likely read as -1, four bytes of
  // 0xFF.
  auto* fresh = new (storage) SessionClass(
      [&](const std::string&, const std::string&, std::int32_t) {
        ++posts;
        return PostResult{};
      },
      kBase, AnsiCodePage::Default(), [](const std::string&) {});

  // Pointers to members let one loop read each id; a new integer member has to be added to the
  // list to be covered.
  for (std::int32_t SessionClass::*member :
       {&SessionClass::SessionClientid, &SessionClass::SessionSiteid,
        &SessionClass::SessionPriceid}) {
    EXPECT_EQ(fresh->*member, 0);
  }
  using S = SessionClass;
  // Pairs each text member with its name, because a pointer to member cannot be printed in a
  // useful way. The service addresses are in the list too: they stay empty until SessionInitialize
  // builds them from the base address.
  const struct {
    const char* name;
    std::string SessionClass::*member;
  } texts[] = {
      {"SessionPassword", &S::SessionPassword},
      {"CreateSessionURL", &S::CreateSessionURL},
      {"CheckSessionURL", &S::CheckSessionURL},
      {"ShowSessionURL", &S::ShowSessionURL},
      {"CancelSessionURL", &S::CancelSessionURL},
      {"SendSessionURL", &S::SendSessionURL},
      {"SessionID", &S::SessionID},
      {"replytext", &S::replytext},
      {"description", &S::description},
      {"first_name", &S::first_name},
      {"last_name", &S::last_name},
      {"address", &S::address},
      {"city", &S::city},
      {"state", &S::state},
      {"zip", &S::zip},
      {"Phone", &S::Phone},
      {"Email", &S::Email},
      {"client_transref", &S::client_transref},
      {"MyCustomField", &S::MyCustomField},
      {"completed", &S::completed},
      {"approved", &S::approved},
      {"gateid", &S::gateid},
      {"avsreply", &S::avsreply},
      {"cvv2reply", &S::cvv2reply},
      {"transtype", &S::transtype},
      {"authcode", &S::authcode},
      {"approvedamt", &S::approvedamt},
      {"tip", &S::tip},
      {"declinestr", &S::declinestr},
      {"bal", &S::bal},
      {"last4", &S::last4},
      {"expmonth", &S::expmonth},
      {"expyear", &S::expyear},
      {"cardtype", &S::cardtype},
      {"cardname", &S::cardname},
      {"keyed", &S::keyed},
      {"corporatecardindicator", &S::corporatecardindicator},
      {"invoiceno", &S::invoiceno},
  };
  for (const auto& text : texts) EXPECT_EQ(fresh->*text.member, "") << text.name;
  EXPECT_EQ(posts, 0);
  // The storage is only an array of bytes, so nothing else would run the destructor, and what the
  // strings and callbacks own would leak. Delete would be wrong here, as the memory did not come
  // from the heap.
  fresh->~SessionClass();
}

TEST_F(SessionClassTest, SecondInitializeReplacesTheAccountAndKeepsTheRest) {
  session.SessionID = "S-1";
  session.first_name = "Bob";
  session.approved = "Y";
  session.completed = "yes";
  session.replytext = "Success";
  session.description = "done";

  // All four values differ from those the fixture set, so an id or password left over from the
  // first call would show.
  session.SessionInitialize(7, 8, 9, "other");

  EXPECT_EQ(session.SessionClientid, 7);
  EXPECT_EQ(session.SessionSiteid, 8);
  EXPECT_EQ(session.SessionPriceid, 9);
  EXPECT_EQ(session.SessionPassword, "other");
  EXPECT_EQ(session.CreateSessionURL, "https://pay.test/soft/createsession.asp");
  EXPECT_EQ(session.CheckSessionURL, "https://pay.test/soft/checksession.asp");
  EXPECT_EQ(session.ShowSessionURL, "https://pay.test/soft/showsession.asp");
  EXPECT_EQ(session.CancelSessionURL, "https://pay.test/soft/cancelsession.asp");
  EXPECT_EQ(session.SendSessionURL, "https://pay.test/soft/sendsession.asp");
  // The result of the last call is cleared, while the session id, the payer's name and the
  // approval state below outlive the change of account.
  EXPECT_EQ(session.replytext, "");
  EXPECT_EQ(session.description, "");
  EXPECT_EQ(session.SessionID, "S-1");
  EXPECT_EQ(session.first_name, "Bob");
  EXPECT_EQ(session.approved, "Y");
  EXPECT_EQ(session.completed, "yes");
  // Neither this call nor the one in the fixture's constructor contacts the service.
  EXPECT_TRUE(server.calls.empty());
}

}  // namespace
}  // namespace paydemo::object
