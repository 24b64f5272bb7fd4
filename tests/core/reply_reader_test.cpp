/*
 * Checks how ReplyReader turns a service reply into text. Each test loads a document or a
 * PostResult and then queries that same reader, since NodeText and FailureText answer for the
 * latest Load. A successful load gives node text by path and an empty failure text; a failed one
 * gives empty nodes and a message with a fixed prefix. The later tests feed it hostile documents:
 * nested entities, an external entity and tags crowded with attributes.
 */
#include "core/reply_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/service_protocol.h"

namespace paydemo {
namespace {

// The line breaks around Success are deliberate: NodeText must trim them for the comparison with
// "Success" to hold.
constexpr const char* kCheckReply = R"(<?xml version="1.0"?>
<reply>
  <response>
    Success
  </response>
  <description>Session found</description>
  <datablock>
    <sessionid>A1B2</sessionid>
    <completed>yes</completed>
    <approved>YES</approved>
    <avsreply></avsreply>
  </datablock>
</reply>)";

TEST(ReplyReader, ReadsAPrettyPrintedReply) {
  ReplyReader reader;
  ASSERT_TRUE(reader.Load(kCheckReply));
  EXPECT_EQ(reader.FailureText(), "");
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "Success");
  EXPECT_EQ(reader.NodeText(ServiceReply::description), "Session found");
  EXPECT_EQ(reader.NodeText(ServiceReply::sessionid), "A1B2");
  EXPECT_EQ(reader.NodeText(ServiceReply::completed), "yes");
  // Present but empty, and absent, both read as "".
  EXPECT_EQ(reader.NodeText(ServiceReply::avsreply), "");
  EXPECT_EQ(reader.NodeText(ServiceReply::declinestr), "");
  EXPECT_EQ(reader.NodeText("/reply/Response"), "");  // names are case-sensitive
  // A malformed path reads like an absent node, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(reader.NodeText("not a path ]["), "");
}

TEST(ReplyReader, FirstMatchInDocumentOrderWithNestedText) {
  ReplyReader reader;
  ASSERT_TRUE(reader.Load(
      "<reply><datablock><gateid>g</gateid></datablock>"
      "<datablock><sessionid>first</sessionid></datablock>"
      "<datablock><sessionid>second</sessionid></datablock>"
      "<description>Card <b>declined</b> &amp; kept<![CDATA[ <raw> ]]></description></reply>"));
  // The first datablock holds no sessionid, so the search has to go on to the second and stop
  // there.
  EXPECT_EQ(reader.NodeText(ServiceReply::sessionid), "first");
  // Text of the element and its descendants is joined in order: "Card ", "declined", " & kept", "
  // <raw> ". Only the outer ends are trimmed, so the final space goes while the one before <raw>
  // stays.
  EXPECT_EQ(reader.NodeText(ServiceReply::description), "Card declined & kept <raw>");
}

TEST(ReplyReader, AnotherRootReachesNothing) {
  ReplyReader reader;
  ASSERT_TRUE(reader.Load("<answer><response>Success</response></answer>"));
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "");
  // A plain name is an element in no namespace, however the path is read.
  ASSERT_TRUE(reader.Load("<reply xmlns=\"urn:x\"><response>Success</response></reply>"));
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "");
  ASSERT_TRUE(
      reader.Load("<reply><x:response xmlns:x=\"urn:x\">A</x:response>"
                  "<response>B</response></reply>"));
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "B");
  // The wildcard matches elements of any namespace, so the prefixed x:response, first in the
  // document, wins here although the plain name above skipped it.
  EXPECT_EQ(reader.NodeText("/reply/*"), "A");  // anything else is XPath's
}

TEST(ReplyReader, TextIsUtf8WhateverTheDeclarationSays) {
  ReplyReader reader;
  // C3 A9 is one accented letter in UTF-8 but would be two characters in ISO-8859-1, so obeying
  // the declaration would change the result. The last e is written \x65 because a plain e would be
  // read as another digit of the \xA9 escape.
  ASSERT_TRUE(
      reader.Load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                  "<reply><description>Carte refus\xC3\xA9\x65</description></reply>"));
  EXPECT_EQ(reader.NodeText(ServiceReply::description), "Carte refus\xC3\xA9\x65");
}

// One row of the table below; failure is the whole text expected from FailureText, prefix
// included.
struct FailureCase {
  const char* name;
  PostResult reply;
  std::string failure;
};

// Failed and Body differ only in the flag, so the same kind of text can be tried both as a failed
// exchange and as a body received.
PostResult Failed(std::string text) { return {std::move(text), true}; }
PostResult Body(std::string text) { return {std::move(text), false}; }

TEST(ReplyReader, TextsThatDoNotLoad) {
  // For a failed exchange the description is what follows the second colon, later colons included:
  // "E*Error:28:a:b:c" gives "a:b:c". The inner NUL row passes its length, 7 + 1 + 8 = 16, because
  // a string built from the bare literal would end at the NUL.
  const FailureCase cases[] = {
      {"error text", Failed("E*Error:7:Failed to connect to 127.0.0.1 port 1: Connection refused"),
       "Cannot Load XML Response:Failed to connect to 127.0.0.1 port 1: Connection refused"},
      {"no client", Failed("E*Cannot_create_xmlhttp:-5:out of memory"),
       "Cannot Load XML Response:out of memory"},
      {"description with colons", Failed("E*Error:28:a:b:c"), "Cannot Load XML Response:a:b:c"},
      {"error text without description", Failed("E*Error"), "Cannot Load XML Response:"},
      // A failed exchange never loads, whatever its text.
      {"failed with a document", Failed("<reply/>"), "Cannot Load XML Response:"},
      // A service body shaped like a failure text is a body that does not load: no description.
      {"body shaped like a failure", Body("E*Error:500:Internal error"),
       "Cannot Load XML Response:"},
      {"empty body", Body(""), "Cannot Load XML Response:"},
      {"html page", Body("<html><body><h1>500 Internal Server Error</h1><br></body></html>"),
       "Cannot Load XML Response:"},
      {"truncated", Body("<reply><response>Success</response>"), "Cannot Load XML Response:"},
      {"plain text", Body("Success"), "Cannot Load XML Response:"},
      {"two roots", Body("<reply/><reply/>"), "Cannot Load XML Response:"},
      {"inner NUL", Body(std::string("<reply>\0</reply>", 16)), "Cannot Load XML Response:"},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    EXPECT_FALSE(reader.Load(c.reply)) << c.name;
    EXPECT_EQ(reader.FailureText(), c.failure) << c.name;
    EXPECT_EQ(reader.NodeText(ServiceReply::response), "") << c.name;
  }
}

// One reader is reused on purpose: neither the old nodes nor the old failure text may survive the
// next Load.
TEST(ReplyReader, ALoadFailureForgetsTheEarlierDocument) {
  ReplyReader reader;
  ASSERT_TRUE(reader.Load(kCheckReply));
  EXPECT_FALSE(reader.Load("oops"));
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "");
  ASSERT_TRUE(reader.Load(kCheckReply));
  EXPECT_EQ(reader.FailureText(), "");
}

TEST(ReplyReader, EntityBombFailsQuickly) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE reply [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"";
    // Each level refers ten times to the one below, so l10 would expand to 3 * 10^10 characters
    // from a document of very modest size.
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]><reply><response>&l10;</response></reply>";
  const auto start = std::chrono::steady_clock::now();
  ReplyReader reader;
  EXPECT_FALSE(reader.Load(doc));
  EXPECT_EQ(reader.NodeText(ServiceReply::response), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ReplyReader, ExternalEntityIsNeverRead) {
  const std::string path = ::testing::TempDir() + "reply_reader_secret.txt";
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // Load runs. The file has to exist, or the test would pass merely because there was nothing to
  // read.
  std::ofstream(path) << "SECRET-MARKER";
  ReplyReader reader;
  const bool loaded =
      reader.Load("<?xml version=\"1.0\"?><!DOCTYPE reply [<!ENTITY x SYSTEM \"file://" + path +
                  "\">]><reply><response>&x;</response></reply>");
  // EXPECT rather than ASSERT lets the test go on to remove the file.
  EXPECT_FALSE(loaded);
  EXPECT_EQ(reader.NodeText(ServiceReply::response).find("SECRET"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace paydemo

namespace paydemo {
namespace {

// Attribute names are numbered because a repeated name is malformed XML and would fail the load
// for a different reason. WithAttributes(2, "=") puts a0='=' a1='=' on the response tag.
std::string WithAttributes(std::size_t count, const std::string& value = "") {
  std::string tag = "<response";
  for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "='" + value + "'";
  return "<reply>" + tag + ">Success</response></reply>";
}

// The parser's duplicate-attribute check is quadratic, so a tag crowded with attributes is
// refused before parsing; everything else that merely holds many "=" still loads.
TEST(ReplyReader, RefusesOnlyTagsCrowdedWithAttributes) {
  const std::string manyEquals(200, '=');
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // The quoted row has 402 equals signs but just two attributes. The comment, CDATA and processing
  // instruction rows include "<a " so that a check which takes every "<" for the start of a tag
  // would wrongly refuse them.
  const Case cases[] = {
      {"at the limit", WithAttributes(kMaxAttributesPerElement), true},
      {"one past the limit", WithAttributes(kMaxAttributesPerElement + 1), false},
      {"tens of thousands", WithAttributes(30000), false},
      {"= inside quoted values", WithAttributes(2, manyEquals), true},
      {"= in text", "<reply><response>" + manyEquals + "</response></reply>", true},
      {"= in a comment", "<reply><!-- <a " + manyEquals + " --><response/></reply>", true},
      {"= in CDATA", "<reply><response><![CDATA[<a " + manyEquals + ">]]></response></reply>",
       true},
      {"= in a processing instruction", "<?pi <a " + manyEquals + "?><reply/>", true},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    EXPECT_EQ(reader.Load(c.text), c.loads) << c.name;
    if (!c.loads) {
      // A refused tag reports the same bare prefix as a body that does not parse.
      EXPECT_EQ(reader.FailureText(), "Cannot Load XML Response:") << c.name;
    }
  }
}

}  // namespace
}  // namespace paydemo
