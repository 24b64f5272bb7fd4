#pragma once
// The test clock as scripts and the scenario page move it: advanced, set to an offset from real
// time, frozen and unfrozen. Each change is written before it is answered, like every other.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sandbox/pages/scenario_page.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

// What GET /control/clock says, and every change of it answers.
std::string ClockJson(const SessionStore::ClockState& clock);

// A JSON status and body.
struct JsonReply {
  int status = 200;
  std::string body;
};

// POST /control/clock: {"advance_minutes": N}, {"set_offset_minutes": N} (not both) and
// {"freeze": true|false}; the move first, then the freeze. The clock as it then stands, or 400
// with what is wrong (nothing changed), or 500 when it could not be saved.
JsonReply ChangeClock(SessionStore& store, const nlohmann::json& body);

// The scenario page's clock forms: "clock" (advance by `minutes`), "clock_set" (the offset in
// `minutes`), "clock_freeze", "clock_unfreeze". "" when done, else the reason for the page.
// `status` is 400 for a wrong value and 500 when the clock could not be saved.
[[nodiscard]] std::string ClockForm(SessionStore& store, const std::string& action,
                                    const std::string& minutes, int* status);

// For people: "16:37:27 UTC, 1 Jan 2027".
std::string ClockTimeText(std::int64_t nowMs);

// The clock as the scenario page and the dashboard show it.
TestClockView ClockShown(const SessionStore::ClockState& clock);

}  // namespace paydemo::sandbox
