#include "core/secret_mask.h"

#include <gtest/gtest.h>

#include "tests/support/secret_spellings.h"

namespace paydemo {
namespace {

using testing::AwkwardPasswordSpellings;
using testing::KanaPasswordSpellings;
using testing::kAwkwardPassword;
using testing::kKanaPassword;

// Each spelling is masked whole, in the middle of other text, and nothing around it is touched.
TEST(SecretMaskTest, EverySpellingOfThePasswordIsMaskedWholeAndNothingElse) {
  const SecretMask mask({kAwkwardPassword}, AnsiCodePage::Default());
  for (const auto& [how, text] : AwkwardPasswordSpellings()) {
    EXPECT_EQ(mask.Masked("<d>for " + text + ".</d>"), "<d>for ********.</d>") << how;
    EXPECT_EQ(mask.Masked(text + text), "****************") << how;
  }

  std::string error;
  const auto cp932 = AnsiCodePage::Open(932, &error);
  ASSERT_TRUE(cp932) << error;
  const SecretMask kana({kKanaPassword}, *cp932);
  for (const auto& [how, text] : KanaPasswordSpellings(*cp932)) {
    EXPECT_EQ(kana.Masked("[" + text + "]"), "[********]") << how;
  }

  // Near misses and pieces stay as they are.
  for (const std::string text :
       {"p@ss word+\xC3\xA9&<y", "p@ss word", "ss word+\xC3\xA9&<x", "p%40ss+word%2B%E9%26%3C",
        "&amp;&lt;x", "P@SS WORD+\xC3\xA9&<X"}) {
    EXPECT_EQ(mask.Masked(text), text) << text;
  }
  EXPECT_EQ(SecretMask().Masked("p@ss"), "p@ss");
  EXPECT_EQ(SecretMask({""}, AnsiCodePage::Default()).Masked("text"), "text");
  // Two secrets at once, as the sandbox has its password and its control token.
  const SecretMask both({"123456", "tok-EN"}, AnsiCodePage::Default());
  EXPECT_EQ(both.Masked("a=123456;b=tok%2DEN"), "a=********;b=********");
}

// A form is masked by its fields' names: the password's value goes, an equal value elsewhere
// stays, and the other pairs are kept byte for byte.
TEST(SecretMaskTest, AFormIsMaskedByFieldNotBySubstring) {
  const auto password = [](const std::string& name,
                           std::string_view) -> std::optional<std::string> {
    if (!IsField(name, "password")) return std::nullopt;
    return std::string(kSecretMask);
  };
  const std::pair<const char*, const char*> cases[] = {
      {"clientid=1032&password=1032&siteid=1", "clientid=1032&password=********&siteid=1"},
      {"PassWord=x%2By&a=%2b+b", "PassWord=********&a=%2b+b"},
      {"%70assword=1", "%70assword=********"},
      {"password&password=&=1&&x", "password&password=********&=1&&x"},
      {"", ""},
  };
  for (const auto& [form, masked] : cases) {
    EXPECT_EQ(MaskFormFields(form, &AnsiCodePage::Default(), password), masked) << form;
  }
}

TEST(SecretMaskTest, CardNumbersKeepTheirLastFourDigitsAndTheirShape) {
  const std::pair<const char*, const char*> numbers[] = {
      {"4111111111111111", "************1111"},
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"4111+1111+1111+1111", "****+****+****+1111"},
      {"4111%2E1111%2E1111%2E1111", "****%2E****%2E****%2E1111"},
      {"12ab3456", "****3456"},
      {"123", "123"},
      {"", ""},
  };
  for (const auto& [number, masked] : numbers) EXPECT_EQ(MaskCardNumber(number), masked) << number;

  const std::pair<std::string, std::string> texts[] = {
      {"card 4111.1111.1111.1111 refused", "card ****.****.****.1111 refused"},
      {"4111/1111/1111/1111", "****/****/****/1111"},
      {"4111_1111_1111_1111", "****_****_****_1111"},
      {"4111,1111,1111,1111", "****,****,****,1111"},
      {"4111*1111*1111*1111", "***************1111"},
      {"4111-1111 - 1111-1111", "****-**** - ****-1111"},
      {"4111\xC2\xA0"
       "1111\xC2\xA0"
       "1111\xC2\xA0"
       "1111",
       "****\xC2\xA0****\xC2\xA0****\xC2\xA0"
       "1111"},
      {"4111\xA0"
       "1111\xA0"
       "1111\xA0"
       "1111",
       "****\xA0****\xA0****\xA0"
       "1111"},
      {"value=\"4111&nbsp;1111&#160;1111&#xa0;1111\"",
       "value=\"****&nbsp;****&#160;****&#xa0;1111\""},
      {"n=4111%C2%A01111%C2%A01111%C2%A01111", "n=****%C2%A0****%C2%A0****%C2%A01111"},
      {"378282246310005", "***********0005"},
      {"4111 1111 1111 1111 12/28", "**** **** **** **** 12/28"},
      // Not card numbers: too short, too long without separators, or broken by other signs.
      {"12345678901", "12345678901"},
      {"123456789012345678901234", "123456789012345678901234"},
      {"2026-12-24 20:29:47.123", "2026-12-24 20:29:47.123"},
      {"4111    1111    1111    1111", "4111    1111    1111    1111"},
      {"id 41x1111x1111x1111", "id 41x1111x1111x1111"},
  };
  for (const auto& [text, masked] : texts) EXPECT_EQ(MaskCardNumbersIn(text), masked) << text;
}

}  // namespace
}  // namespace paydemo
