#include "sandbox/service/payer_card.h"

#include <libxml/xmlstring.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/random_text.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {
namespace {

// Counted in bytes of UTF-8, so a name with accented letters reaches the limit with fewer
// characters.
constexpr std::size_t kMaxNameBytes = 200;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four digits at most, so the conversion cannot overflow and its result needs no check. Leading
// zeros are fine: "07" gives 7.
std::optional<int> SmallNumber(std::string_view text) {
  if (!AllDigits(text) || text.size() > 4) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Needs at least four digits, since prefix() reads that far without looking at the length;
// CheckPayerCard() has made sure of 12 before it calls.
std::string BrandOf(std::string_view digits) {
  auto prefix = [&](std::size_t n) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + n, value);
    return value;
  };
  if (digits[0] == '4') return "VISA";
  if ((prefix(2) >= 51 && prefix(2) <= 55) || (prefix(4) >= 2221 && prefix(4) <= 2720)) {
    return "MASTERCARD";
  }
  if (prefix(2) == 34 || prefix(2) == 37) return "AMEX";
  if (prefix(4) == 6011 || prefix(2) == 65) return "DISCOVER";
  return "CARD";
}

}  // namespace

// Works from the right and doubles every second digit, taking 9 off a result above 9, which equals
// adding its two digits. For 4111111111111111 the plain digits give 8 and the doubled ones 14 + 8,
// in all 30, which passes.
bool PassesLuhn(std::string_view digits) {
  if (!AllDigits(digits)) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// The C library counts years from 1900 and months from 0, hence the two additions.
std::pair<int, int> CurrentYearAndMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1};
}

// The date comes in as parameters, so the result depends on the arguments alone. `card` moves into
// the result only at the very end; an early return leaves it empty.
PayerCardCheck CheckPayerCard(const PayerCardForm& form, int currentYear, int currentMonth) {
  PayerCardCheck result;
  PayerCard card;
  for (char c : Trimmed(form.number)) {
    if (c >= '0' && c <= '9') {
      card.digits += c;
    } else if (c != ' ' && c != '-') {
      result.error = "The card number may hold only digits, blanks and hyphens.";
      return result;
    }
  }
  if (card.digits.size() < 12 || card.digits.size() > 19) {
    result.error = "The card number must have 12 to 19 digits.";
    return result;
  }
  if (!PassesLuhn(card.digits)) {
    result.error = "This is not a valid card number: please check it.";
    return result;
  }
  card.brand = BrandOf(card.digits);

  const auto month = SmallNumber(Trimmed(form.expMonth));
  auto year = SmallNumber(Trimmed(form.expYear));
  const auto yearText = Trimmed(form.expYear);
  // "27" becomes 2027. The length of the text decides, not the value, so "027" is not taken for a
  // short year and is refused below.
  if (year && yearText.size() == 2) *year += 2000;
  if (!month || *month < 1 || *month > 12 || !year ||
      (yearText.size() != 2 && yearText.size() != 4)) {
    result.error = "Give the expiry date as month (1 to 12) and year.";
    return result;
  }
  // A card stays good through its expiry month: 6/2030 passes in June 2030 and fails in July.
  if (*year < currentYear || (*year == currentYear && *month < currentMonth)) {
    result.error = "This card has expired.";
    return result;
  }
  if (*year > currentYear + 20) {
    result.error = "The expiry year is too far in the future.";
    return result;
  }
  card.expMonth = *month;
  card.expYear = *year;

  const auto cvv = Trimmed(form.cvv);
  // The code's length hangs on the exact text "AMEX" from BrandOf(); renaming the brand there
  // would make these cards ask for 3 digits.
  const std::size_t cvvDigits = card.brand == "AMEX" ? 4 : 3;
  if (!AllDigits(cvv) || cvv.size() != cvvDigits) {
    result.error = card.brand == "AMEX" ? "The security code (CVV) has 4 digits."
                                        : "The security code (CVV) has 3 digits.";
    return result;
  }

  const auto name = Trimmed(form.name);
  if (name.empty()) {
    result.error = "Give the name on the card.";
    return result;
  }
  bool control = false;
  // Read as unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and
  // count as control characters. A NUL is caught here too, before xmlCheckUTF8, which would stop
  // at it and miss the rest.
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7F;
  if (control || name.size() > kMaxNameBytes ||
      !xmlCheckUTF8(reinterpret_cast<const xmlChar*>(std::string(name).c_str()))) {
    result.error = "The name on the card is not valid.";
    return result;
  }
  card.name = std::string(name);
  result.card = std::move(card);
  return result;
}

// Each number must itself pass the length and Luhn checks, or the form would refuse it before its
// decline reason could be seen.
const std::vector<DecliningCard> kDecliningCards = {
    {kDecliningTestCard, "DECLINED: the issuer declined this test card"},
    {"4000000000000119", "DECLINED: insufficient funds"},
    {"4000000000000127", "DECLINED: expired card"},
    {"4000000000000135", "DECLINED: card reported lost or stolen"},
    {"4000000000000143", "DECLINED: do not honour"},
    {"4000000000000150", "DECLINED: security code (CVV2) mismatch"},
    {"4000000000000168", "DECLINED: card not allowed for this merchant"},
};

std::optional<std::string_view> DeclineFor(std::string_view digits) {
  for (const auto& c : kDecliningCards)
    if (c.number == digits) return c.declinestr;
  return std::nullopt;
}

// Needs a card from CheckPayerCard(): taking the last four digits would throw on an empty number.
// The attempt carries only those four, not the full number or the security code.
Attempt ChargeCard(const PayerCard& card) {
  Attempt attempt;
  const auto decline = DeclineFor(card.digits);
  attempt.approved = !decline;
  attempt.cardtype = card.brand;
  attempt.cardname = card.name;
  attempt.last4 = card.digits.substr(card.digits.size() - 4);
  char month[8];
  std::snprintf(month, sizeof month, "%02d", card.expMonth);
  attempt.expmonth = month;
  attempt.expyear = std::to_string(card.expYear);
  if (attempt.approved) {
    // An approval still gets a code when RandomText() yields none.
    attempt.authcode = RandomText(6, kUpperLettersAndDigits).value_or("000000");
  } else {
    attempt.declinestr = std::string(*decline);
  }
  return attempt;
}

}  // namespace paydemo::sandbox
