/*
 * Asks the state database why it can't save; the reason starts empty, so the answer stays 200
 * unless the callback fills it.
 */
#include "sandbox/service/ops/health.h"

#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

HttpAnswer HealthAnswer(SessionStore& store) {
  std::string reason;
  store.WithDatabase([&](StateDb& db) { reason = db.Health(); });
  HttpAnswer answer{200, "text/plain; charset=utf-8", "ok\n", {}};
  if (!reason.empty()) {
    answer.status = 503;
    answer.body = "cannot save changes: " + reason + "\n";
  }
  return answer;
}

}  // namespace paydemo::sandbox
