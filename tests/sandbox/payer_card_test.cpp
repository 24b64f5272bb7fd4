// The payer's card form and the merchant's amount, as the sandbox checks them.

#include <gtest/gtest.h>

#include "sandbox/pages/pages.h"
#include "sandbox/service/payer_card.h"
#include "sandbox/service/sandbox_service.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs each row through CheckPayerCard with the date fixed at June 2030, so the expected results
// don't change as real time passes.
TEST(PayerCardTest, FormChecks) {
  // A card that passes, which each row changes where it says.
  struct Case {
    // Rows name their fields in this order, as designated initializers must; a field left out
    // keeps its default here.
    std::string number = "4111111111111111", expMonth = "12", expYear = "2031", cvv = "123",
                name = "A Payer";
    const char* error = "";  // a piece of the message; "" for a card that passes
  };
  // Changing the last digit of 4111111111111111 to 2 raises its Luhn sum from 30 to 31, no longer
  // a multiple of ten. In the name rows, the hex escapes end at "P" and at the space, which aren't
  // hex digits.
  const Case cases[] = {
      {.number = "4111 1111 1111 1111"},
      {.number = "4111-1111-1111-1111", .expMonth = "1", .expYear = "31", .name = " A Payer "},
      // Valid here; the service declines it later.
      {.number = "4000000000000002", .expMonth = "06", .expYear = "2030", .cvv = "999"},
      {.number = "378282246310005", .cvv = "1234"},  // American Express
      {.number = "4111111111111112", .error = "not a valid card number"},
      {.number = "4111 1111 1111 111x", .error = "only digits"},
      {.number = "41111111111", .error = "12 to 19 digits"},
      {.number = "", .error = "12 to 19 digits"},
      {.expMonth = "13", .error = "expiry"},
      {.expYear = "203", .error = "expiry"},
      {.expMonth = "5", .expYear = "2030", .error = "expired"},  // before June 2030
      {.expYear = "2099", .error = "too far"},
      {.cvv = "12", .error = "3 digits"},
      {.number = "378282246310005", .error = "4 digits"},
      {.name = "  ", .error = "name"},
      {.name = "A\x01Payer", .error = "name"},
      {.name = "A \xFF Payer", .error = "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + " " + c.expMonth + "/" + c.expYear + " " + c.cvv);
    // With 2030 and 6 as today, 06/2030 still passes, since a card is good through its expiry
    // month, while 5/2030 has expired.
    const auto check = CheckPayerCard({.number = c.number,
                                       .expMonth = c.expMonth,
                                       .expYear = c.expYear,
                                       .cvv = c.cvv,
                                       .name = c.name},
                                      2030, 6);
    // The view compares characters; == on the bare pointer would compare addresses.
    if (std::string_view(c.error).empty()) {
      // ASSERT leaves the test here, before the lines below dereference an empty card.
      ASSERT_TRUE(check.card) << check.error;
      // Spaces and hyphens typed in the number must be gone, and the name trimmed.
      EXPECT_EQ(check.card->digits.find_first_not_of("0123456789"), std::string::npos);
      EXPECT_EQ(check.card->name, "A Payer");
    } else {
      EXPECT_FALSE(check.card);
      EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
    }
  }
}

TEST(AmountTest, PositiveWithAtMostTwoDecimals) {
  // Amounts are in cents: "1.5" gives 150. An empty optional means refused, which differs from 0.
  // Twelve whole digits pass, thirteen don't.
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
    EXPECT_EQ(ParseAmount(text), cents) << '"' << text << '"';
  }
  // The whole part is written even when zero, and cents take two digits.
  EXPECT_EQ(FormatAmount(50), "0.50");
  EXPECT_EQ(FormatAmount(123456), "1234.56");
}

}  // namespace
}  // namespace paydemo::sandbox
