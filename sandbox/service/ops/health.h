#pragma once
// GET /healthz, for a service manager or a container runtime: whether the sandbox can serve and
// save what it is asked to. No secret, nothing logged, and no more work than two stat calls.

#include "sandbox/exchange/exchange.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

// 200 "ok"; 503 with the reason while the state database refuses writes (its file deleted or
// replaced, the last commit refused). A sandbox without a database is always able to.
HttpAnswer HealthAnswer(SessionStore& store);

}  // namespace paydemo::sandbox
