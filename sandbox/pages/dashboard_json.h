#pragma once
// /dashboard.json: one page of the sessions and the newest of the outbox, as data.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sandbox/pages/pages.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

// `more` adds members of its own to the document (what a replaying sandbox replays).
std::string DashboardJson(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, const DashboardPaging& paging,
                          const std::function<void(nlohmann::json&)>& more = {});

}  // namespace paydemo::sandbox
