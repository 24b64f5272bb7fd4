// docs/protocol.md gives each request body as the programs send it, for curl's --data-raw. The
// bodies must be the programs' own, byte for byte: this builds each with the code that the
// programs use and compares it with the document's, in the document's order.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/plain_text.h"
#include "core/service_protocol.h"

namespace paydemo {
namespace {

constexpr const char* kPassword = "123456";
constexpr const char* kId = "W83dQxXBQcGCAhqUThTsQAuba";

// The --data-raw "..." bodies of the document's examples that go to one of the four operations,
// with the shell's $P and $ID filled in.
std::vector<std::string> DocumentBodies() {
  std::ifstream in(PAYDEMO_PROTOCOL_DOCUMENT);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> bodies;
  std::string line;
  while (std::getline(text, line)) {
    const std::string flag = "--data-raw \"";
    const auto at = line.find(flag);
    if (at == std::string::npos || line.find("session.asp") == std::string::npos ||
        line.find("showsession.asp") != std::string::npos) {
      continue;
    }
    std::string body = line.substr(at + flag.size());
    body = body.substr(0, body.find('"'));
    ReplaceAll(body, "$P", kPassword);
    ReplaceAll(body, "$ID", kId);
    bodies.push_back(body);
  }
  return bodies;
}

TEST(ProtocolDocument, BodiesAreWhatTheProgramsSend) {
  const auto& cp = AnsiCodePage::Default();
  ObjectCreateSessionRequest object;
  object.credentials = {1032, 228226448, 74, kPassword};
  object.formname = "POS_demo_form1";
  object.transtype = "SALE";
  object.amountText = "12.34";
  object.first_name = "Bob";
  object.last_name = "Smith";
  object.client_transref = "418";
  object.MyCustomField = "CustomValue";
  const std::vector<std::string> expected = {
      DirectCreateSessionBody(
          {"1032", "228226448", "74", kPassword, "POS_demo_form1", "SALE", "1.00", "417"}, cp),
      ObjectCreateSessionBody(object, cp),
      SendSessionBody("1032", kPassword, kId, "Click to Pay", "+15550100", "payer@example.com", cp),
      DirectCheckSessionBody("1032", kPassword, kId, "0", "no", cp),
      DirectCheckSessionBody("1032", kPassword, kId, "10", "yes", cp),
      CancelSessionBody("1032", kPassword, kId, cp),
      CancelSessionBody("1032", "wrong", kId, cp),
  };
  EXPECT_EQ(DocumentBodies(), expected);
}

}  // namespace
}  // namespace paydemo
