#pragma once
// The checks of the payer's card form, done before an attempt reaches the (pretend) processor.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/pages/payer_card_form.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

struct PayerCardCheck {
  std::optional<PayerCard> card;
  std::string error;  // for the payer, when `card` is empty
};

// Checks the form against today's month: a number of 12 to 19 digits that passes the Luhn
// check (blanks and hyphens between digits are allowed, as people type them), an expiry that
// has not passed, a CVV of 3 digits (4 for American Express) and a name.
PayerCardCheck CheckPayerCard(const PayerCardForm& form, int currentYear, int currentMonth);

// The local year (four digits) and month (1 to 12) that expiry dates are checked against.
std::pair<int, int> CurrentYearAndMonth();

bool PassesLuhn(std::string_view digits);

struct Attempt;
// What the test processor makes of a card that passed the form's checks: declined with the
// card's own reason for a declining test card, else approved with an authorisation code. The
// store gives it its gate ID when it records it.
Attempt ChargeCard(const PayerCard& card);

// The test card that the processor always declines; every other valid number approves.
inline constexpr std::string_view kDecliningTestCard = "4000000000000002";
inline constexpr std::string_view kApprovingTestCard = "4111111111111111";

// Payer test cards that the processor declines, each with its own reason.
struct DecliningCard {
  std::string_view number;
  std::string_view declinestr;
};
extern const std::vector<DecliningCard> kDecliningCards;
// The decline reason of a test card that declines; nullopt when the card approves.
std::optional<std::string_view> DeclineFor(std::string_view digits);

}  // namespace paydemo::sandbox
