#pragma once
// POST /control/reset: the sandbox back to a fresh start without a restart, for a test suite
// that wants a known state before each test.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "sandbox/service/ops/clock_control.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/request_log.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

// `body` is {} for everything, or {"keep": ["log", "outbox", "scenarios", "report"]} to leave those
// as they are. Sessions (their held checks are answered that the sandbox was reset), the outbox,
// the request log and the clock's offset go in one transaction; the armed scenarios with it.
// The answer says how much of each went.
// `clearReport` empties the integration report (unless "report" is kept) and says how many
// findings went, or in its `error` why the database kept them.
JsonReply ResetSandbox(SessionStore& store, RequestLog& log, ScenarioBook& scenarios,
                       const nlohmann::json& body,
                       const std::function<std::size_t(std::string* error)>& clearReport);

}  // namespace paydemo::sandbox
