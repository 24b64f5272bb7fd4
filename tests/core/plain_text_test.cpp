#include "core/plain_text.h"

#include <gtest/gtest.h>

namespace paydemo {
namespace {

TEST(PlainText, ReplaceAllReplacesEachOccurrenceOnceLeftToRight) {
  struct Case {
    std::string text, what, by, expected;
    std::size_t count;
  };
  const Case cases[] = {
      {"$P and $P", "$P", "123456", "123456 and 123456", 2},
      {"a\nb\n", "\n", "\r\n", "a\r\nb\r\n", 2},  // the replacement holds what it replaces
      {"aaa", "aa", "b", "ba", 1},                // overlapping occurrences: the first wins
      {"abc", "", "x", "abc", 0},
      {"abc", "d", "x", "abc", 0},
      {"abcabc", "abc", "", "", 2},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ReplaceAll(text, c.what, c.by), c.count) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

// Only ASCII letters change case: the bytes of UTF-8 text stay as they are.
TEST(PlainText, CaseChangesAsciiLettersOnly) {
  EXPECT_EQ(AsciiLowered("Content-Type: TEXT/XML; Charset=\xC3\x89T\xC3\xA9"),
            "content-type: text/xml; charset=\xC3\x89t\xC3\xA9");
  EXPECT_EQ(AsciiUppered("success \xC3\xA9@[`{"), "SUCCESS \xC3\xA9@[`{");
  EXPECT_TRUE(AsciiEqualsIgnoringCase("WaitForCompleted", "waitforcompleted"));
  EXPECT_FALSE(AsciiEqualsIgnoringCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(AsciiEqualsIgnoringCase("yes", "yes "));
  EXPECT_FALSE(AsciiEqualsIgnoringCase("@", "`"));  // 0x40 and 0x60 differ by the case bit alone
}

}  // namespace
}  // namespace paydemo
