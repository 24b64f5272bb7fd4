#pragma once
// The payer page's card form, which the page fills in again and the service checks.

#include <string>

namespace paydemo::sandbox {

// The card form's fields as the browser posted them.
struct PayerCardForm {
  std::string number, expMonth, expYear, cvv, name;
};

}  // namespace paydemo::sandbox
