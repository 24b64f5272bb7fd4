#include "core/form_encode.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace paydemo {
namespace {

struct EncodeCase {
  int codePage;
  std::string value;  // UTF-8
  std::string encoded;
};

class FormEncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncodeTable, EncodesAsTheServiceExpects) {
  const auto& c = GetParam();
  const auto page = AnsiCodePage::Open(c.codePage);
  ASSERT_TRUE(page) << c.codePage;
  EXPECT_EQ(FormEncode(c.value, *page), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormEncodeTable,
    ::testing::Values(
        EncodeCase{1252, "", ""}, EncodeCase{1252, " ", "+"},
        EncodeCase{1252, "Click to Pay", "Click+to+Pay"}, EncodeCase{1252, "Bob", "Bob"},
        EncodeCase{1252, "CustomValue", "CustomValue"}, EncodeCase{1252, "1.00", "1%2E00"},
        EncodeCase{1252, "a-b_c.d~e*f", "a%2Db%5Fc%2Ed%7Ee%2Af"},
        EncodeCase{1252, "x+y%z", "x%2By%25z"}, EncodeCase{1252, "a&b=c", "a%26b%3Dc"},
        EncodeCase{1252, "\t\r\n", "%09%0D%0A"}, EncodeCase{1252, std::string(1, '\0'), "%00"},
        EncodeCase{1252, "\xC3\xA9", "%E9"},             // e acute
        EncodeCase{1252, "\xE2\x82\xAC", "%80"},         // euro sign
        EncodeCase{1252, "\xE3\x81\x82", "%3F"},         // hiragana a: not in 1252
        EncodeCase{1252, "\xF0\x9F\x98\x80", "%3F%3F"},  // above U+FFFF: one escape per half
        EncodeCase{1252,
                   "\xFF"
                   "a\xC3",
                   "%3Fa%3F"},  // invalid UTF-8 reads as U+FFFD
        EncodeCase{932, "A b", "A+b"}, EncodeCase{1251, "\xD0\x96", "%C6"},  // Cyrillic Zhe
        // Double-byte code pages: both bytes of a double-byte character, lead byte first.
        EncodeCase{932, "\xE3\x81\x82", "%82%A0"},  // hiragana a
        EncodeCase{932, "\xE6\x97\xA5\xE6\x9C\xAC",
                   "%93%FA%96%7B"},  // Japan; the last byte, 0x7B, is "{"
        EncodeCase{932, "a\xE3\x81\x82 1", "a%82%A0+1"},
        EncodeCase{932, "\xEF\xBD\xB1", "%B1"},  // half-width katakana a: one byte in 932
        EncodeCase{932, "\xED\x95\x9C", "%3F"},  // hangul han: not in 932
        EncodeCase{932, "\xE2\x82\xAC", "%3F"},  // euro sign: not in 932
        EncodeCase{936, "\xE6\x97\xA5\xE6\x9C\xAC", "%C8%D5%B1%BE"},
        EncodeCase{936, "\xE3\x81\x82", "%A4%A2"},  // hiragana a
        EncodeCase{936, "\xE2\x82\xAC", "%80"},     // euro sign: one byte in 936
        EncodeCase{936, "\xEF\xBD\xB1", "%3F"}));   // half-width katakana a: not in 936

TEST(FormEncode, OutputShapeHoldsForRandomText) {
  const auto page = AnsiCodePage::Open(932);
  ASSERT_TRUE(page);
  // Code points from every region that matters: ASCII, Latin-1, CJK, surrogate pairs.
  const char32_t pool[] = {U' ',      U'a',      U'Z',      U'5',          U'~',
                           U'%',      U'+',      U'\0',     U'\u00E9',     U'\u20AC',
                           U'\u3042', U'\u4E00', U'\uFFFD', U'\U0001F600', U'\U00010000'};
  const std::regex shape("^([A-Za-z0-9+]|%[0-9A-F]{2})*$");
  std::mt19937 rng(20240601);
  for (int round = 0; round < 500; ++round) {
    std::string utf8;
    std::size_t units = 0;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) {
      const char32_t cp = pool[rng() % std::size(pool)];
      units += cp > 0xFFFF ? 2 : 1;
      if (cp < 0x80) {
        utf8 += static_cast<char>(cp);
      } else if (cp < 0x800) {
        utf8 += static_cast<char>(0xC0 | cp >> 6);
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        utf8 += static_cast<char>(0xE0 | cp >> 12);
        utf8 += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        utf8 += static_cast<char>(0xF0 | cp >> 18);
        utf8 += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    const std::string encoded = FormEncode(utf8, *page);
    EXPECT_TRUE(std::regex_match(encoded, shape)) << encoded;
    EXPECT_GE(encoded.size(), units) << encoded;
    EXPECT_LE(encoded.size(), 6 * units) << encoded;
  }
}

TEST(AnsiCodePage, UnknownCodePageIsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(AnsiCodePage::Open(99999, &error));
  EXPECT_NE(error.find("99999"), std::string::npos);
  EXPECT_FALSE(AnsiCodePage::Open(-1));
  EXPECT_EQ(AnsiCodePage::Default().number(), 1252);
}

TEST(FormDecode, ReadsWhatTheProgramsSend) {
  const auto& page = AnsiCodePage::Default();
  EXPECT_EQ(FormDecode("Click+to+Pay", page), "Click to Pay");
  // In code page 1252 the byte E9 is U+00E9 and 80 is the euro sign, so single bytes come back as
  // two and three bytes of UTF-8.
  EXPECT_EQ(FormDecode("%E9t%E9+%80", page), "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
  // Lower-case hex digits are accepted, though FormEncode writes upper-case ones.
  EXPECT_EQ(FormDecode("a%2eb", page), "a.b");
  // A "%" without two hex digits after it is kept as it stands.
  EXPECT_EQ(FormDecode("100%", page), "100%");
  EXPECT_EQ(FormDecode("%4", page), "%4");
  EXPECT_EQ(FormDecode("%zz", page), "%zz");
  // A byte the code page leaves undefined is replaced, not dropped.
  EXPECT_EQ(FormDecode("%81", page), "\xEF\xBF\xBD");
  // Every character here exists in code page 1252; one that did not would come back as "?" and
  // break the round trip. The "+" and "%" show that literal ones are escaped and not mistaken for
  // encoding.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e & 1+1=2 ~ 100%";
  EXPECT_EQ(FormDecode(FormEncode(text, page), page), text);
}

TEST(FormDecode, ReadsDoubleByteTextBackInItsCodePage) {
  // A service that reads the form in the code page it was encoded in gets every character.
  const std::string text = "\xE6\x97\xA5\xE6\x9C\xAC \xE3\x81\x82\xE3\x81\x84 pw&1";
  for (const int number : {932, 936}) {
    const auto page = AnsiCodePage::Open(number);
    ASSERT_TRUE(page) << number;
    EXPECT_EQ(FormDecode(FormEncode(text, *page), *page), text) << number;
  }
}

}  // namespace
}  // namespace paydemo
