#pragma once
// What the sandbox's in-process tests build their sessions from: a card that passes the form's
// checks, an order, and a store clock that the test moves.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/service/payer_card.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

inline PayerCard Card(std::string_view digits) {
  PayerCard card;
  card.digits = std::string(digits);
  card.expMonth = 12;
  card.expYear = 2040;
  card.name = "Test Payer";
  card.brand = "VISA";
  return card;
}

inline NewSession Order(std::int64_t cents = 100) {
  NewSession order;
  order.amountCents = cents;
  order.transtype = "SALE";
  return order;
}

// A store whose clock the test moves.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SessionStore::Options Options(std::size_t maxSessions = 10000) {
    SessionStore::Options options;
    options.maxSessions = maxSessions;
    options.steadyNow = [this] { return now; };
    return options;
  }
};

}  // namespace paydemo::sandbox
