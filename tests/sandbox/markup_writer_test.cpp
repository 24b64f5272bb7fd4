// Markup written through libxml2: text XML cannot carry is replaced, never passed on.

#include <gtest/gtest.h>

#include "sandbox/pages/markup_writer.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MarkupTest, TextThatXmlCannotCarryIsReplaced) {
  EXPECT_EQ(XmlSafeText("caf\xC3\xA9 \t\r\n<&>"), "caf\xC3\xA9 \t\r\n<&>");
  // The explicit length of 3 keeps the NUL inside the string, where a plain literal would end at
  // it. The expected text is split before "b" because b is a hex digit and would otherwise join
  // the \xBD escape.
  EXPECT_EQ(XmlSafeText(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(XmlSafeText("a\x01\xFF"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // Two bytes of a three-byte sequence give two replacement characters, one for each stray byte.
  EXPECT_EQ(XmlSafeText("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short

  MarkupWriter w(true, false);
  w.Start("reply");
  w.Element("response", "a<b>&\"c\"\x02");
  w.Start("empty");
  w.End();
  w.End();
  const auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<response>a&lt;b&gt;&amp;&quot;c&quot;\xEF\xBF\xBD</response>"),
            std::string::npos)
      << *text;
  // An element without content keeps separate start and end tags instead of collapsing to a
  // self-closing one.
  EXPECT_NE(text->find("<empty></empty>"), std::string::npos) << *text;
}

}  // namespace
}  // namespace paydemo::sandbox
