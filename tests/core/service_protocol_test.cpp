/*
 * Compares request bodies, service addresses and drawn references with the exact text expected.
 * Bodies are checked as whole strings, so the order of pairs, the encoding and the presence of
 * empty pairs are all fixed, and a change to any of them fails here. The two ways of creating and
 * checking a session have different layouts, and each is tested on its own. The page address
 * follows other encoding rules than the bodies do.
 */
#include "core/service_protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace paydemo {
namespace {

const AnsiCodePage& Cp1252() { return AnsiCodePage::Default(); }

// Returned by value, so a test can alter its copy. The names Bob and Smith and the custom value
// are not set here; DirectCreateSessionBody supplies them.
DirectCreateSessionRequest DemoDirectCreate() {
  return {.clientid = "1032",
          .siteid = "228226448",
          .priceid = "74",
          .password = "123456",
          .formname = "Simple",
          .transtype = "SALE",
          .Amount = "1.00",
          .client_transref = "7"};
}

TEST(RequestBodies, DirectCreateSession) {
  EXPECT_EQ(DirectCreateSessionBody(DemoDirectCreate(), Cp1252()),
            "clientid=1032&siteid=228226448&priceid=74&password=123456&transtype=SALE"
            "&amount=1%2E00&formname=Simple&first_name=Bob&last_name=Smith&client_transref=7"
            "&MyCustomField=CustomValue");
  // Without a form name the pair is left out altogether; values are encoded, keys are not.
  auto r = DemoDirectCreate();
  r.formname = "";
  r.password = "p&ss word";
  // The amount is carried as text and not parsed, so the comma survives as %2C.
  r.Amount = "1,5";
  EXPECT_EQ(DirectCreateSessionBody(r, Cp1252()),
            "clientid=1032&siteid=228226448&priceid=74&password=p%26ss+word&transtype=SALE"
            "&amount=1%2C5&first_name=Bob&last_name=Smith&client_transref=7"
            "&MyCustomField=CustomValue");
}

// Unlike the direct body, this one sends empty fields as empty pairs, formname included, and puts
// formname before transtype. The credentials are numbers, and the minus sign of -74 is encoded as
// %2D. The amount ".50" gets no leading zero.
TEST(RequestBodies, ObjectCreateSession) {
  ObjectCreateSessionRequest r;
  r.credentials = {1032, 228226448, -74, "123456"};
  r.formname = "";
  r.transtype = "SALE";
  r.amountText = ".50";
  r.first_name = "Bob";
  r.last_name = "Smith";
  r.client_transref = "1000";
  r.MyCustomField = "CustomValue";
  EXPECT_EQ(ObjectCreateSessionBody(r, Cp1252()),
            "clientid=1032&siteid=228226448&priceid=%2D74&password=123456&formname=&transtype=SALE"
            "&amount=%2E50&first_name=Bob&last_name=Smith&address=&city=&state=&zip=&phone="
            "&email=&client_transref=1000&MyCustomField=CustomValue");
  // The UTF-8 bytes C3 B6 are converted to the code page before encoding, which gives the single
  // byte %F6. In the phone number the plus sign becomes %2B and the space becomes a plus.
  r.formname = "POS_demo_form1";
  r.Phone = "+1 555";
  r.Email = "bob@example.com";
  r.city = "K\xC3\xB6ln";
  EXPECT_EQ(ObjectCreateSessionBody(r, Cp1252()),
            "clientid=1032&siteid=228226448&priceid=%2D74&password=123456"
            "&formname=POS%5Fdemo%5Fform1&transtype=SALE&amount=%2E50&first_name=Bob"
            "&last_name=Smith&address=&city=K%F6ln&state=&zip=&phone=%2B1+555"
            "&email=bob%40example%2Ecom&client_transref=1000&MyCustomField=CustomValue");
}

// A send_ switch goes out only with a non-empty address. With both given, the email pairs come
// first, although the phone is the earlier argument.
TEST(RequestBodies, SendSession) {
  struct Case {
    std::string phone, email, tail;
  };
  const Case cases[] = {
      {"", "", ""},
      {"5551234", "", "&send_sms=1&phone=5551234"},
      {"", "a@b.c", "&send_email=1&email=a%40b%2Ec"},
      {"5551234", "a@b.c", "&send_email=1&email=a%40b%2Ec&send_sms=1&phone=5551234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendSessionBody("1032", "123456", "A1B2", "Click to Pay", c.phone, c.email, Cp1252()),
              "clientid=1032&password=123456&sessionid=A1B2&message=Click+to+Pay" + c.tail);
  }
}

// The direct form starts with clientid and the object form with sessionid, in their arguments as
// in their bodies. Both end with an empty MyCustomField, which the cancel body lacks. The wait and
// the yes or no are passed on as text, so "2.5" and the capital in "Yes" are kept.
TEST(RequestBodies, CheckAndCancelSession) {
  EXPECT_EQ(DirectCheckSessionBody("1032", "123456", "A1B2", "30", "Yes", Cp1252()),
            "clientid=1032&password=123456&sessionid=A1B2&wait=30&waitforcompleted=Yes"
            "&MyCustomField=");
  EXPECT_EQ(DirectCheckSessionBody("1032", "123456", "A1B2", "2.5", "no", Cp1252()),
            "clientid=1032&password=123456&sessionid=A1B2&wait=2%2E5&waitforcompleted=no"
            "&MyCustomField=");
  EXPECT_EQ(ObjectCheckSessionBody("A1B2", "1032", "123456", "0", "no", Cp1252()),
            "sessionid=A1B2&clientid=1032&password=123456&wait=0&waitforcompleted=no"
            "&MyCustomField=");
  EXPECT_EQ(CancelSessionBody("1032", "123456", "A1-B2", Cp1252()),
            "clientid=1032&password=123456&sessionid=A1%2DB2");
}

// The paths are appended to the base as it stands, port included; the base here has no trailing
// slash.
TEST(ServiceEndpoints, AllFormedFromTheBase) {
  const auto e = ServiceEndpoints::FromBaseURL("https://pay.example.com:8443");
  EXPECT_EQ(e.BaseURL, "https://pay.example.com:8443");
  EXPECT_EQ(e.CreateSessionURL, "https://pay.example.com:8443/soft/createsession.asp");
  EXPECT_EQ(e.SendSessionURL, "https://pay.example.com:8443/soft/sendsession.asp");
  EXPECT_EQ(e.CheckSessionURL, "https://pay.example.com:8443/soft/checksession.asp");
  EXPECT_EQ(e.CancelSessionURL, "https://pay.example.com:8443/soft/cancelsession.asp");
  EXPECT_EQ(e.ShowSessionURL, "https://pay.example.com:8443/soft/showsession.asp");
}

// Here a space becomes %20 instead of a plus, the signs - _ . ~ stay plain, and the id's UTF-8
// bytes are encoded without conversion to a code page. An id holding & and = stays one value and
// cannot add a second parameter.
TEST(SessionPageAddress, OnlyCharactersThatWouldChangeTheAddressAreEncoded) {
  const std::string show = "https://h/soft/showsession.asp";
  const std::pair<std::string, std::string> cases[] = {
      {"A1B2", "A1B2"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"", ""},
      {"x&sessionid=evil", "x%26sessionid%3Devil"},
      {"a b#c?d/e%f+", "a%20b%23c%3Fd%2Fe%25f%2B"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [id, encoded] : cases) {
    EXPECT_EQ(SessionPageAddress(show, id), std::string(show).append("?sessionid=").append(encoded))
        << id;
  }
}

TEST(DrawClientTransref, StaysWithinOneToAThousand) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = DrawClientTransref();
    ASSERT_FALSE(text.empty());
    // Checked before std::stoi, which would accept a sign, leading spaces or trailing text and
    // throw when there is no number at all.
    ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    const int value = std::stoi(text);
    ASSERT_GE(value, 1);
    ASSERT_LE(value, 1000);
    seen.insert(value);
  }
  // A generator stuck on one value would pass the range checks in all 200 rounds; only the count
  // of distinct values shows it.
  EXPECT_GT(seen.size(), 1u);  // re-seeded from a moving clock, not from a constant
}

}  // namespace
}  // namespace paydemo
