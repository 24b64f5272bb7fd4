#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

std::span<const StandardHeader> StandardHeaders() {
  static constexpr StandardHeader kHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      // No address (the payer page's holds a session ID) goes to another site, while the
      // sandbox's own forms still carry their real Origin: with "no-referrer" a browser sends
      // "Origin: null" even for a same-origin POST, and the control forms refuse that.
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  return kHeaders;
}

void AddStandardHeaders(HttpAnswer& answer) {
  for (const auto& [name, value] : StandardHeaders()) answer.headers.emplace(name, value);
}

}  // namespace paydemo::sandbox
