#pragma once
// /dashboard.json: one page of the sessions and the newest of the outbox, as data.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

// `page` counts from 1, newest first; `pages` is at least 1.
struct DashboardPaging {
  std::size_t page = 1;
  std::size_t pages = 1;
  std::size_t totalSessions = 0;
};

// `more` adds members of its own to the document (what a replaying sandbox replays).
std::string DashboardJson(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, const DashboardPaging& paging,
                          const std::function<void(nlohmann::json&)>& more = {});

}  // namespace paydemo::sandbox
