#include "core/secret_mask.h"

#include <gtest/gtest.h>

#include "tests/support/secret_spellings.h"

namespace paydemo {
namespace {

using testing::AwkwardPasswordSpellings;
using testing::CodePagePasswords;
using testing::CodePagePasswordSpellings;
using testing::kAwkwardPassword;

// Each spelling is masked whole, in the middle of other text, and nothing around it is touched.
TEST(SecretMaskTest, EverySpellingOfThePasswordIsMaskedWholeAndNothingElse) {
  const SecretMask mask({kAwkwardPassword}, AnsiCodePage::Default());
  for (const auto& [how, text] : AwkwardPasswordSpellings()) {
    EXPECT_EQ(mask.Masked("<d>for " + text + ".</d>"), "<d>for ********.</d>") << how;
    EXPECT_EQ(mask.Masked(text + text), "****************") << how;
  }

  for (const auto& p : CodePagePasswords()) {
    std::string error;
    const auto codePage = AnsiCodePage::Open(p.codePage, &error);
    ASSERT_TRUE(codePage) << error;
    const SecretMask mask({p.password}, *codePage);
    for (const auto& [how, text] : CodePagePasswordSpellings(p, *codePage)) {
      EXPECT_EQ(mask.Masked("[" + text + "]"), "[********]") << p.codePage << ": " << how;
    }
  }

  // Near misses and pieces stay as they are.
  for (const std::string text :
       {"p@ss word+\xC3\xA9&<y", "p@ss word", "ss word+\xC3\xA9&<x", "p%40ss+word%2B%E9%26%3C",
        "&amp;&lt;x", "P@SS WORD+\xC3\xA9&<X", "p&#64;ss word+&#233;&#38;&#x3C;y",
        "p%2540ss+word%252B%25E9%2526%253C", "&#x3C;&#60;&lt;&#x0000003c;%3C%253C"}) {
    EXPECT_EQ(mask.Masked(text), text) << text;
  }
  // A secret's "%XY" taken for what it says would hide the secret as typed: both are found.
  const SecretMask percent({"50%41z"}, AnsiCodePage::Default());
  EXPECT_EQ(percent.Masked("a 50%41z b 50%2541z c 50Az"), "a ******** b ******** c ********");
  // However long the secret, and however much the text repeats it, each place is masked once.
  const std::string longSecret(4096, 'a');
  const SecretMask repetitive({longSecret + "b"}, AnsiCodePage::Default());
  const std::string text = std::string(256 * 1024, 'a') + "b";
  EXPECT_EQ(repetitive.Masked(text), std::string(256 * 1024 - 4096, 'a') + "********");
  EXPECT_EQ(SecretMask().Masked("p@ss"), "p@ss");
  EXPECT_EQ(SecretMask({""}, AnsiCodePage::Default()).Masked("text"), "text");
  // Two secrets at once, as the sandbox has its password and its control token.
  const SecretMask both({"123456", "tok-EN"}, AnsiCodePage::Default());
  EXPECT_EQ(both.Masked("a=123456;b=tok%2DEN"), "a=********;b=********");
  // A text with nothing to decode reads as it stands, so it is masked where it reads as the
  // secret, whether or not something else in it needs decoding.
  EXPECT_EQ(percent.Masked("c 50Az"), "c ********");
}

// Most texts are cleared by one quick pass over them, block by block; a secret is found there
// wherever it stands: at either end, across a block or a piece of the pass, at any alignment of
// the text in memory, and however far apart the bytes are that the pass looks for first.
TEST(SecretMaskTest, ASecretIsFoundWhereverItStandsInALongText) {
  const std::string secrets[] = {"Kx9Lp4Vz", "Z", std::string(600, 'q') + "Y", "p@ss word"};
  for (const std::string& secret : secrets) {
    const SecretMask mask({secret, "Qm7d2Kx9Lp4Vz8Rt1Wy6Hn3Bc5Fj0GsA"}, AnsiCodePage::Default());
    for (const std::size_t size :
         {std::size_t{12}, std::size_t{70}, std::size_t{1000}, std::size_t{40000}}) {
      if (size < secret.size() + 2) continue;
      EXPECT_EQ(mask.Masked(std::string(size, 'q')), std::string(size, 'q'));
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{16383}, size / 2, size - secret.size()}) {
        if (at + secret.size() > size) continue;
        std::string text(size, 'q');
        text.replace(at, secret.size(), secret);
        const std::string expected =
            text.substr(0, at) + std::string(kSecretMask) + text.substr(at + secret.size());
        // The same text at each place in a cache line, with as many spaces before it.
        const std::string buffer = std::string(64, ' ') + text;
        for (std::size_t shift = 0; shift < 64; shift += 13) {
          const std::string masked = mask.Masked(std::string_view(buffer).substr(64 - shift));
          ASSERT_EQ(masked, std::string(shift, ' ') + expected)
              << secret.substr(0, 12) << " at " << at << " of " << size << ", shift " << shift;
        }
      }
    }
  }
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
      {"4111\t1111\t1111\t1111", "****\t****\t****\t1111"},
      {"4111:1111:1111:1111; 4111|1111|1111|1111", "****:****:****:1111; ****|****|****|1111"},
      {"4111    1111    1111    1111", "****    ****    ****    1111"},
      // Full-width and Arabic-Indic digits, a digit as a reference or percent-encoded twice.
      {"\xEF\xBC\x94\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91 1111 1111 1111", "**** **** **** 1111"},
      {"\xD9\xA4\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1"
       "\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1",
       "************\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1"},
      {"n=&#52;111111111111111 m=%26%2352%3B111111111111111 o=%2534111111111111111",
       "n=************1111 m=************1111 o=************1111"},
      {"\\u0034111111111111111", "************1111"},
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
      {"24.12.2026 20:29:47 | 12:00", "24.12.2026 20:29:47 | 12:00"},
      {"4111         1111 1111", "4111         1111 1111"},
      {"id 41x1111x1111x1111", "id 41x1111x1111x1111"},
  };
  for (const auto& [text, masked] : texts) EXPECT_EQ(MaskCardNumbersIn(text), masked) << text;
}

// Masking more than the password is the safe side, but it hides text that is no password: the
// program says so once, when the password is short or a word the replies are made of.
TEST(SecretMaskTest, APasswordThatMasksMoreThanItselfIsToldOfInOneLine) {
  for (const char* weak : {"e", "123", "\xC3\xA9t\xC3\xA9", "Success", "reply", "yes"}) {
    const std::string line = WeakMaskWarning("paydemo_sandbox", weak, "the request log");
    EXPECT_TRUE(line.starts_with("paydemo_sandbox: the password ")) << weak << ": " << line;
    EXPECT_NE(line.find("the request log masks"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  for (const char* fine : {"1234", "Successes", "p@ss word", ""}) {
    EXPECT_EQ(WeakMaskWarning("paydemo", fine, "the HAR file"), "") << fine;
  }
}

}  // namespace
}  // namespace paydemo
