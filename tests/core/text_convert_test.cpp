#include "core/text_convert.h"

#include <gtest/gtest.h>

#include "core/reply_reader.h"
#include "core/service_protocol.h"

namespace paydemo::detail {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string Repeat(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

// One U+FFFD per maximal ill-formed subpart (the bytes that could still have begun a
// character), the practice of Unicode and of every browser.
TEST(ValidUtf8, EveryIllFormedSequenceAndNoncharacterBecomesTheReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"well-formed, one of each length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
      {"stray continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + Repeat(2) + "b"},
      {"lead bytes C0 and C1 (overlong ASCII)", "\xC0\xAF\xC1\xBF", Repeat(4)},
      {"overlong 3-byte form", "\xE0\x80\xAF", Repeat(3)},
      {"overlong 4-byte form", "\xF0\x80\x80\xAF", Repeat(4)},
      {"encoded surrogate",
       "\xED\xA0\x80"
       "x",
       Repeat(3) + "x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Repeat(4)},
      {"lead bytes F5 to FF", "\xF5\x80\xFE\xFF", Repeat(4)},
      {"old 5-byte form", "\xF8\x88\x80\x80\x80", Repeat(5)},
      {"old 6-byte form", "\xFC\x84\x80\x80\x80\x80", Repeat(6)},
      {"truncated 2-byte form",
       "\xC3"
       "a",
       std::string(R) + "a"},
      {"truncated 3-byte form",
       "\xE2\x82"
       "a",
       std::string(R) + "a"},
      {"truncated 4-byte form",
       "\xF0\x9F\x98"
       "a",
       std::string(R) + "a"},
      {"truncated at the end", "a\xF0\x9F\x98", std::string("a") + R},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", R},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF", R},
      {"noncharacter U+FDD0", "\xEF\xB7\x90", R},
      {"noncharacter U+10FFFF", "\xF4\x8F\xBF\xBF", R},
      {"noncharacter U+1FFFE", "\xF0\x9F\xBF\xBE", R},
      {"just outside the noncharacters", "\xEF\xB7\xB0\xEF\xB7\x8F", "\xEF\xB7\xB0\xEF\xB7\x8F"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValidUtf8(c.bytes, out);
    EXPECT_EQ(out, c.text) << c.name;
    // Whatever the charset label says UTF-8 with, the same rules apply.
    std::string converted;
    ASSERT_TRUE(ConvertToUtf8(c.bytes, "utf-8", converted));
    EXPECT_EQ(converted, c.text) << c.name;
    // And the reply around them loads, the replacement in its place.
    std::string reply;
    ConvertToUtf8("<reply><description>" + c.bytes + "</description></reply>", "UTF-8", reply);
    ReplyReader reader;
    ASSERT_TRUE(reader.Load(reply)) << c.name;
    EXPECT_EQ(reader.NodeText(ServiceReply::description), c.text) << c.name;
  }
}

TEST(ValidUtf8, OtherCharsetsComeOutWellFormedToo) {
  std::string out;
  ASSERT_TRUE(ConvertToUtf8("caf\xE9", "ISO-8859-1", out));
  EXPECT_EQ(out, "caf\xC3\xA9");
  out.clear();
  // UTF-16 carrying U+FFFF, which iconv passes through.
  ASSERT_TRUE(ConvertToUtf8(std::string("\xFF\xFF\x41\x00", 4), "UTF-16LE", out));
  EXPECT_EQ(out, std::string(R) + "A");
}

// A descriptor serves every conversion of its thread: one left in the middle of a stateful
// encoding, or on a bad byte, does not change how the next text reads.
TEST(ValidUtf8, EachConversionStartsFromTheInitialState) {
  for (int round = 0; round < 2; ++round) {
    std::string out;
    // ISO-2022-JP switched to JIS X 0208 and never switched back.
    ASSERT_TRUE(ConvertToUtf8("\x1B$B\x30\x21", "ISO-2022-JP", out));
    EXPECT_EQ(out, "\xE4\xBA\x9C");
    out.clear();
    ASSERT_TRUE(ConvertToUtf8("AB", "ISO-2022-JP", out));
    EXPECT_EQ(out, "AB");
    out.clear();
    // A lead byte with nothing after it.
    ASSERT_TRUE(ConvertToUtf8("A\x81", "CP932", out));
    EXPECT_EQ(out, "A\xEF\xBF\xBD");
    out.clear();
    ASSERT_TRUE(ConvertToUtf8("A", "CP932", out));
    EXPECT_EQ(out, "A");
  }
  std::string out;
  EXPECT_FALSE(ConvertToUtf8("A", "NO-SUCH-CHARSET", out));
  EXPECT_FALSE(ConvertToUtf8("A", "NO-SUCH-CHARSET", out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace paydemo::detail
