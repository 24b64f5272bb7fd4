// The payer's card form and the merchant's amount, as the sandbox checks them.

#include <gtest/gtest.h>

#include "sandbox/pages/pages.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/sandbox_service.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every form is checked as of June 2030, passed in as year and month, so the outcome doesn't
// depend on the day the test runs.
TEST(PayerCardTest, FormChecks) {
  struct Case {
    PayerCardForm form;
    const char* error;  // a piece of the message; "" for a card that passes
  };
  // Each row gives number, month, year, security code and name. Spaces and hyphens in the number
  // are accepted, as are a one-digit month and a two-digit year. Changing the last digit of
  // 4111111111111111 from 1 to 2 takes its Luhn sum from 30 to 31, no longer a multiple of 10.
  const Case cases[] = {
      {{"4111 1111 1111 1111", "12", "2031", "123", "A Payer"}, ""},
      {{"4111-1111-1111-1111", "1", "31", "123", " A Payer "}, ""},
      {{"4000000000000002", "06", "2030", "999", "A Payer"}, ""},  // valid: declined later
      {{"378282246310005", "12", "2031", "1234", "A Payer"}, ""},  // American Express
      {{"4111111111111112", "12", "2031", "123", "A Payer"}, "not a valid card number"},
      {{"4111 1111 1111 111x", "12", "2031", "123", "A Payer"}, "only digits"},
      {{"41111111111", "12", "2031", "123", "A Payer"}, "12 to 19 digits"},
      {{"", "12", "2031", "123", "A Payer"}, "12 to 19 digits"},
      {{"4111111111111111", "13", "2031", "123", "A Payer"}, "expiry"},
      {{"4111111111111111", "12", "203", "123", "A Payer"}, "expiry"},
      {{"4111111111111111", "5", "2030", "123", "A Payer"}, "expired"},  // before June 2030
      {{"4111111111111111", "12", "2099", "123", "A Payer"}, "too far"},
      {{"4111111111111111", "12", "2031", "12", "A Payer"}, "3 digits"},
      {{"378282246310005", "12", "2031", "123", "A Payer"}, "4 digits"},
      {{"4111111111111111", "12", "2031", "123", "  "}, "name"},
      {{"4111111111111111", "12", "2031", "123", "A\x01Payer"}, "name"},
      {{"4111111111111111", "12", "2031", "123", "A \xFF Payer"}, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.number + " " + c.form.expMonth + "/" + c.form.expYear + " " + c.form.cvv);
    const auto check = CheckPayerCard(c.form, 2030, 6);
    if (std::string_view(c.error).empty()) {
      // An assertion rather than an expectation, because the next lines dereference the card.
      ASSERT_TRUE(check.card) << check.error;
      EXPECT_EQ(check.card->digits.find_first_not_of("0123456789"), std::string::npos);
      // One name serves all passing rows, so the row with spaces around it shows that they are
      // trimmed.
      EXPECT_EQ(check.card->name, "A Payer");
    } else {
      EXPECT_FALSE(check.card);
      EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
    }
  }
}

TEST(AmountTest, PositiveWithAtMostTwoDecimals) {
  // Amounts are expected in whole cents, so "1.5" gives 150, and an empty optional means the text
  // is refused. Twelve digits before the point are accepted, and 1000000000000, with thirteen, is
  // not.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1.00", 100},
      {"1", 100},
      {"1.5", 150},
      {".50", 50},
      {"0.01", 1},
      {"12.", 1200},
      {"999999999999.99", 99999999999999},
      {"0", {}},
      {"0.00", {}},
      {"-1.00", {}},
      {"+1", {}},
      {"1.001", {}},
      {"1,00", {}},
      {" 1.00", {}},
      {"1e2", {}},
      {"", {}},
      {".", {}},
      {"1.2.3", {}},
      {"1000000000000", {}},
  };
  for (const auto& [text, cents] : cases) {
    // Optionals compare equal when both are empty, so this one check covers accepted and refused
    // texts alike.
    EXPECT_EQ(ParseAmount(text), cents) << '"' << text << '"';
  }
  // Fifty cents keep a leading zero, though ParseAmount also takes ".50".
  EXPECT_EQ(FormatAmount(50), "0.50");
  EXPECT_EQ(FormatAmount(123456), "1234.56");
}

}  // namespace
}  // namespace paydemo::sandbox
